// The option manager: the small front end through which a client program
// creates its option object, reads the system and user options files into it
// and opens the message catalogue with the language and formats the options
// name.  It calls back into the program after each read and on a read error.
//
// The same unit keeps the rule by which any layer finds the option object of
// the calling thread: a thread may own a private copy, held by the thread
// manager under its key index 1 (THRD_KEY_OPTIONS); otherwise the process-wide
// object optionsP applies.
#pragma once

#include <cstdint>

#include "messages/trace.h"
#include "options/option_sources.h"

class clientOptions;
struct optError;

// Called with the object after each read (may be null).
typedef void (*optmgrOptionsCallback_t)(clientOptions *options);
// Called with the error record of a failed read (may be null).  The record is
// freed by the manager afterwards.
typedef void (*optmgrErrorCallback_t)(optError *err);

// The manager does not own its option block: deleting the manager leaves the
// block alive (it is the global optionsP).
struct Optmgr_t {
    optmgrOptionsCallback_t optionsCallback;
    optmgrErrorCallback_t errorCallback;
    cliType_t clientType;
    clientOptions *optBlock;
    char *userOptFileName; // owned, or null
    char *sysOptFileName;  // owned, or null

    // A new option object for the manager's client type with its paths from
    // the environment; null without memory.
    clientOptions *optmgrInit_opts();
    // Replace the stored name by a copy; a null or empty name leaves none.
    void optmgrSetOptFileName(const char *name);
    void optmgrSetSysOptFileName(const char *name);
    // Reads one source; the result of optProcessOptions.  A result other than
    // 0 and 406 (file not found) goes to the error callback with the record.
    int optmgrReadoptions(clientOptions *options, optionStore_e source, int secondPass);
    // The system options file (always found by the default search) or the
    // user options file (the stored name once one was read), then the
    // options callback.
    int optmgrRead_sys(clientOptions *options, int secondPass);
    int optmgrRead_sys(clientOptions *options);
    int optmgrRead_opt(clientOptions *options, int secondPass);
    int optmgrRead_opt(clientOptions *options);
    // Opens the message catalogue for the global options with their
    // LANGUAGE, installation directory and formats (cache size 10); on
    // success LANGUAGE and the formats take what the catalogue reports.
    // outText is left as it is: the catalogue reports no further text here.
    // nlinit's result; 109 without global options.
    int optmgrNlinit(char *outText);

    clientOptions *optmgrReturnOptBlock() const { return optBlock; }
    const char *optmgrGetOptFileName() const { return userOptFileName; }
    const char *optmgrGetSysOptFileName() const { return sysOptFileName; }
};

// A manager with its option block, which becomes the global optionsP; null
// without memory (nothing is left allocated then).
Optmgr_t *new_OptionMgrObject(cliType_t type, optmgrOptionsCallback_t optionsCallback,
                              optmgrErrorCallback_t errorCallback);
// Frees the two names and the manager; null is ignored.
void delete_OptionMgrObject(Optmgr_t *mgr);

// The clean-up of a thread's own option object, kept under the thread
// manager's key index 1: destroys and frees it.  A null pointer, and the
// global optionsP itself, are ignored.
void optmgrCleanUpOpt(void *options);

// The calling thread's option object: its own copy or the nearest ancestor's
// (thread manager, key index 1) when a thread manager is in anchor slot 0;
// otherwise, and when none of them has one, the global optionsP.
clientOptions *optGetThreadOptionP();

// Records a hard-link hash on platforms that keep one: nothing here; 0.
int psSetObjHardLinkHash(void *dependentAttributes, uint64_t hash);
