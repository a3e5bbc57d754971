// The policy record the restore objects of one restore or retrieve task
// share: how existing files are treated and whether the server may wait for
// tape mounts.  The multi-session controller makes one per task; the recall
// path of space management keeps one of its own (replace 4, overwrite 2,
// mount wait 1).
//
// No lock: the fields are read for every object and changed only when a user
// answers a prompt for all further objects; each is atomic, as the consumers
// of a multi-session restore read and change them from their own threads.
#pragma once

#include <atomic>

#include <cstdint>

// replaceMode values.
constexpr uint8_t REST_REPLACE_PROMPT = 1; // ask before replacing an existing file
constexpr uint8_t REST_REPLACE_YES = 2;
constexpr uint8_t REST_REPLACE_NO = 3;
constexpr uint8_t REST_REPLACE_ALL = 4; // replace, also where a forced overwrite is needed

// overwriteMode values.
constexpr uint8_t REST_OVERWRITE_NEW_ONLY = 0; // create new files only
constexpr uint8_t REST_OVERWRITE_REPLACE = 1;  // replace an existing file
constexpr uint8_t REST_OVERWRITE_FORCE = 2;    // restore over an existing file

// mountWaitMode values.
constexpr uint8_t REST_MOUNT_WAIT = 1;    // wait for tape mounts
constexpr uint8_t REST_MOUNT_NO_WAIT = 2; // do not wait

class ZolRestoreGlobalData {
public:
    ZolRestoreGlobalData() = default;
    virtual ~ZolRestoreGlobalData();

    // The overwrite mode that goes with a replace policy: 2 gives 1, 4 gives
    // 2, every other value 0.
    static uint8_t overwriteModeFor(uint8_t replaceMode);

    std::atomic<uint8_t> replaceMode{REST_REPLACE_PROMPT};
    std::atomic<uint8_t> overwriteMode{REST_OVERWRITE_NEW_ONLY};
    std::atomic<uint8_t> mountWaitMode{REST_MOUNT_WAIT};
};
