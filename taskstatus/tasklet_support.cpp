// Small helpers of the restore and backup callbacks of a tasklet.
#include "taskstatus/tasklet_support.h"

#include <cstdio>
#include <cstring>

#include "foundation/guarded_memory.h"
#include "platform/thread_manager.h"
#include "platform/threads.h"
#include "taskstatus/tasklet_msg.h"

namespace tasklet {

// Helpers that move text and report data into storage of a known size or owner: the text helpers
// cut to the caller's buffer, and the report copy fills a message's own fields.
void copyBounded(char *out, size_t size, const char *text) {
    size_t n = strlen(S(text));
    // size must be at least 1, since 0 would wrap. With size 8, a text of 10 bytes keeps 7 and the
    // terminator.
    if (n > size - 1)
        n = size - 1;
    memcpy(out, S(text), n);
    out[n] = '\0';
}

void tidName(char *out, size_t size) {
    Thread_o *mgr = thrdAnchorManager();
    const char *name =
        mgr != nullptr && mgr->thrd_returnThreadName != nullptr ? S(mgr->thrd_returnThreadName(mgr)) : "";
    // The mask clears the top bit, so the id never prints as negative.
    snprintf(out, size, "(TID:%d) %s", static_cast<int>(psThreadSelf() & 0x7FFFFFFF), name);
}

int fillRemoteOperation(ZolTaskletMsgRemoteOperation *msg, const RemoteOp &op) {
    msg->substate = 7;
    msg->opCode = op.opCode;
    msg->opDate = op.opDate;
    msg->opFlag1 = op.flags[0];
    msg->opFlag2 = op.flags[1];
    msg->opFlag3 = op.flags[2];
    msg->opFlag4 = op.flags[3];
    msg->opFlag5 = op.flags[4];
    msg->opSize = op.opSize;
    char **fields[8] = {&msg->srcFileSpace,  &msg->srcHighLevel,  &msg->srcLowLevel,
                        &msg->destFileSpace, &msg->destHighLevel, &msg->destLowLevel,
                        &msg->opText1,       &msg->opText2};
    // fields and op.texts share one order. A failure returns at once, with the earlier fields
    // already set in msg.
    for (int i = 0; i < 8; i++)
        if (ZolTaskletMsg::ccSetString(op.texts[i], fields[i]) != 0)
            return 102;
    if (op.opRecord != nullptr) {
        msg->opRecord = static_cast<uint8_t *>(VUD_MALLOC(32));
        if (msg->opRecord == nullptr)
            return 102;
        memcpy(msg->opRecord, op.opRecord, 32);
    }
    return 0;
}

} // namespace tasklet
