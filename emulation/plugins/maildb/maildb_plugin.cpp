// The mail-server database plug-in stand-in: records every call and answers
// as the test's hook says.  Initialisation answers with session handle
// 0x5E55 unless a hook says otherwise.
#include "emulation/plugins/plugin_recorder.h"
#include "taskstatus/maildb_records.h"

using namespace velqrec;

namespace {
// One recorder serves the whole library: the entries below add to its list of calls, and a test
// sets its hook through vudMaildbPluginControl.
plugrec::Control control;
typedef int (*callback_t)(uint8_t *, uint8_t *);

// For entries without a callback, so a hook gets a null callback pointer. The input must be
// readable for inSize bytes, because record copies it before the hook runs; the output is copied
// after the hook has returned.
int16_t two(const char *entry, uint8_t *in, size_t inSize, uint8_t *out, size_t outSize) {
    return control.record(entry, in, inSize, out, outSize, nullptr);
}
} // namespace

extern "C" {

plugrec::Control *vudMaildbPluginControl() {
    return &control;
}

int piQueryApp(void *input, unsigned char *output) {
    return plugrec::answerQuery(control, input, output, "PiMaildb", 11, "Mail-server database plug-in (recording)");
}

// The handle is stored before the call is recorded, so a hook may still overwrite it; if the hook
// fails the call without touching the record, the handle stays in it.
int16_t piVelqInitUNX(uint8_t *in, uint8_t *out) {
    uint32_t session = 0x5E55;
    memcpy(out + INIT_OUT_SESSION, &session, 4);
    return two("init", in, INIT_IN_SIZE, out, INIT_OUT_SIZE);
}
// Not recorded, so a test finds no call for it, and the hook and the list of calls outlive it.
int piTerminateUNX() {
    return 0;
}
int16_t piVelqOpenUNX(uint8_t *in, uint8_t *out) {
    return two("open", in, OPEN_IN_SIZE, out, OPEN_OUT_SIZE);
}
int16_t piVelqCloseUNX(uint8_t *in, uint8_t *out) {
    return two("close", in, CLOSE_IN_SIZE, out, CLOSE_OUT_SIZE);
}
int16_t piVelqBeginQueryUNX(uint8_t *in, uint8_t *out) {
    return two("beginQuery", in, BQ_IN_SIZE, out, BQ_OUT_SIZE);
}
int16_t piVelqEndQueryUNX(uint8_t *in, uint8_t *out) {
    return two("endQuery", in, EQ_IN_SIZE, out, EQ_OUT_SIZE);
}
int16_t piVelqGetNextQObjUNX(uint8_t *in, uint8_t *out) {
    return two("getNext", in, GN_IN_SIZE, out, GN_OUT_SIZE);
}
// The callback reaches the hook as a plain pointer; the hook must cast it back to the callback_t
// signature before calling it.
int16_t piVelqSendUNX(uint8_t *in, uint8_t *out, callback_t cb) {
    return control.record("send", in, SEND_IN_SIZE, out, SEND_OUT_SIZE,
                          reinterpret_cast<void *>(cb));
}
int16_t piVelqRecvUNX(uint8_t *in, uint8_t *out, callback_t cb) {
    return control.record("recv", in, RECV_IN_SIZE, out, RECV_OUT_SIZE,
                          reinterpret_cast<void *>(cb));
}
int16_t piVelqTermUNX(uint8_t *in, uint8_t *out) {
    return two("terminate", in, TERM_IN_SIZE, out, TERM_OUT_SIZE);
}
}
