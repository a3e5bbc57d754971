// The return-code map (return code to the message that explains it) and the
// return-code log (that message, for an object, as an event through the
// session).
#pragma once

#include <cstdint>

struct Sess_o;

// The message of a return code without a message of its own, and the
// message that logs such a code.
constexpr uint16_t RCMAP_FALLBACK_MESSAGE = 11574;
constexpr unsigned RCMAP_UNKNOWN_CODE_MESSAGE = 11573;

// Return codes whose log entry carries only the object's name.
bool ccLogNameOnly(int rc);

class ZolRCMap {
public:
    // The message number of rc.  A code without a message of its own logs
    // message 11573 with the code and gives 11574.  No state; any thread.
    static uint16_t ccMap(int rc);
    // Whether rc is in the map, and then its message (message may be null);
    // nothing is logged.
    static bool ccLookUp(int rc, uint16_t *message);
};

class ZolRCLog {
public:
    // Logs message number for object through the session's event log
    // (cuLogEvent) with destination mask kind; a non-zero cache flag adds
    // 0x10 (the event is cached instead of sent).  Inserts: the object's name
    // (at most 2303 characters; 185 with "/" logs an empty name) and the two
    // texts, plus the return code's low byte for messages 14014 and 14015;
    // the name-only codes pass the whole name (and that byte) alone.
    // Message 0 logs nothing.  The session lock is held around the call.
    // The result of releasing the session lock, or of the log call when
    // there is no session.
    static int ccLog(Sess_o *session, uint8_t kind, uint32_t number, int rc, const char *object,
                     const char *text2, const char *text3, int cacheFlag, uint16_t line);
};
