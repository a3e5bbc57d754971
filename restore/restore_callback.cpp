// The restore progress callback: calling convention and the private copy of
// the record for a stub restore.
#include "restore/restore_callback.h"

#include <cstring>

#include "foundation/guarded_memory.h"
#include "restore/rest_cb_setup.h"

// Passes restore events to the user's callback and builds the record that a stub restore keeps for
// itself. rcbCall spares its callers a test for a callback, as the fallback answer simply
// continues. rcbMakePrivateCopy gives the copy its own names through dupText and borrows the other
// pointers, so what those point to must outlive the copy.
int rcbCall(rCallBackFunc callback, int code, rCallBackData *data, void *userData, int rc,
            uint64_t value, double elapsed, int kind) {
    if (callback == nullptr)
        return RC_CB_CONTINUE;
    return callback(code, data, userData, rc, value, elapsed, kind);
}

// A null text gives null without raising failed; the flag is only ever set, so one check can cover
// a run of calls.
static char *dupText(const char *text, bool *failed) {
    if (text == nullptr)
        return nullptr;
    size_t len = strlen(text);
    char *copy = static_cast<char *>(VUD_MALLOC((unsigned)len + 1));
    if (copy == nullptr) {
        *failed = true;
        return nullptr;
    }
    memcpy(copy, text, len + 1);
    return copy;
}

int rcbMakePrivateCopy(rCallBackData *copy, const rCallBackData *shared, const char *hl,
                       const char *ll) {
    if (copy == nullptr || shared == nullptr)
        return 109;
    memset(copy, 0, sizeof *copy);
    bool failed = false;
    copy->srcHl = dupText(hl, &failed);
    copy->srcLl = dupText(ll, &failed);
    copy->destHl = dupText(hl, &failed);
    copy->destLl = dupText(ll, &failed);
    copy->destFs = dupText(shared->destFs, &failed);
    copy->waitText1 = dupText(shared->waitText1, &failed);
    copy->waitText2 = dupText(shared->waitText2, &failed);
    if (failed) {
        // Frees the duplicates that did succeed; clearing afterwards keeps the caller from holding
        // freed pointers.
        FreeRCBData(copy);
        memset(copy, 0, sizeof *copy);
        return 102;
    }
    // Pointers taken over here are shared, not duplicated; fields not listed, such as
    // encryptionKey, stay zero.
    copy->fsId = shared->fsId;
    copy->srcFsName = shared->srcFsName;
    copy->attrib = shared->attrib;
    copy->filesProcessed = shared->filesProcessed;
    copy->replaceMode = shared->replaceMode;
    copy->skipAllDenied = shared->skipAllDenied;
    copy->waitKind = shared->waitKind;
    copy->objectReady = shared->objectReady;
    copy->session = shared->session;
    copy->reopenText = shared->reopenText;
    copy->hasDest = shared->hasDest;
    copy->destSpec = shared->destSpec;
    copy->activeVersion = shared->activeVersion;
    copy->journalHandle = shared->journalHandle;
    copy->deltaFile = 0;
    copy->messageText = nullptr;
    return 0;
}
