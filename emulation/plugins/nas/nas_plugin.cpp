// The NAS plug-in stand-in: records every call and answers as the test's
// hook says (0 without one; piNasOpen and piNasSignOnAsAdmin hand out
// handle 0x0A5F).
#include "emulation/plugins/plugin_recorder.h"
#include "taskstatus/nas_records.h"

using namespace nasrec;

namespace {
// Shared by the entries below and by the test, which reaches it through vudNasPluginControl.
plugrec::Control control;
typedef int (*callback_t)(uint8_t *, uint8_t *);

// Passes a null callback; piNasGet and piNasSend take one and therefore call record themselves.
int16_t two(const char *entry, uint8_t *in, size_t inSize, uint8_t *out, size_t outSize) {
    return control.record(entry, in, inSize, out, outSize, nullptr);
}

// memcpy lets the handle lie at any offset of the byte record, aligned or not.
void giveHandle(uint8_t *out, size_t at) {
    uint32_t handle = 0x0A5F;
    memcpy(out + at, &handle, 4);
}
} // namespace

extern "C" {

plugrec::Control *vudNasPluginControl() {
    return &control;
}

// The client utility table is kept here and not in piNasInit; as long as the recorder has no
// table, its resolve answers null for any handle.
int piQueryApp(void *input, unsigned char *output) {
    return plugrec::answerQuery(control, input, output, "PiNasFiler", 8, "NAS plug-in (recording)");
}

int16_t piNasInit(uint8_t *in, uint8_t *out) {
    return two("init", in, INIT_IN_SIZE, out, INIT_OUT_SIZE);
}
// Leaves no record and keeps the hook, so calls made before it can still be examined afterwards.
int piTerminate() {
    return 0;
}
int16_t piNasBeginQuery(uint8_t *in, uint8_t *out) {
    return two("beginQuery", in, BQ_IN_SIZE, out, BQ_OUT_SIZE);
}
int16_t piNasClose(uint8_t *in, uint8_t *out) {
    return two("close", in, SMALL_IN_SIZE, out, SMALL_OUT_SIZE);
}
int16_t piNasEndQuery(uint8_t *in, uint8_t *out) {
    return two("endQuery", in, SMALL_IN_SIZE, out, SMALL_OUT_SIZE);
}
int16_t piNasGet(uint8_t *in, uint8_t *out, callback_t cb) {
    return control.record("get", in, GET_IN_SIZE, out, GET_OUT_SIZE, reinterpret_cast<void *>(cb));
}
// Without a hook the output stays as the caller left it and the code is 0 each time. A caller that
// loops until another code arrives therefore needs a hook that ends the query.
int16_t piNasGetQueryResp(uint8_t *in, uint8_t *out) {
    return two("getQueryResp", in, GQR_IN_SIZE, out, QR_SIZE);
}
// The handle must be stored before the hook runs: in the other order a hook could not replace it
// with one of its own.
int16_t piNasOpen(uint8_t *in, uint8_t *out) {
    giveHandle(out, OPEN_OUT_HANDLE);
    return two("open", in, OPEN_IN_SIZE, out, OPEN_OUT_SIZE);
}
int16_t piNasSend(uint8_t *in, uint8_t *out, callback_t cb) {
    return control.record("send", in, SEND_IN_SIZE, out, SEND_OUT_SIZE,
                          reinterpret_cast<void *>(cb));
}
// Same order as in piNasOpen, with the handle at this record's own offset. Both entries hand out
// the same value, so a test cannot tell from the handle which of them issued it.
int16_t piNasSignOnAsAdmin(uint8_t *in, uint8_t *out) {
    giveHandle(out, SOA_OUT_HANDLE);
    return two("signOnAsAdmin", in, SOA_IN_SIZE, out, SOA_OUT_SIZE);
}
int16_t piNasSignOnAuthEx(uint8_t *in, uint8_t *out) {
    return two("signOnAuthEx", in, AUTH_IN_SIZE, out, AUTHEX_OUT_SIZE);
}
int16_t piNasSoAuthResult(uint8_t *in, uint8_t *out) {
    return two("soAuthResult", in, AUTH_IN_SIZE, out, AUTHRES_OUT_SIZE);
}
int16_t piNasBeginVerifierUpdate(uint8_t *in, uint8_t *out) {
    return two("beginVerifierUpdate", in, BVU_IN_SIZE, out, GENERIC_OUT_SIZE);
}
int16_t piNasVerifierUpdate(uint8_t *in, uint8_t *out) {
    return two("verifierUpdate", in, VU_IN_SIZE, out, GENERIC_OUT_SIZE);
}
int16_t piNasDelete(uint8_t *in, uint8_t *out) {
    return two("delete", in, DEL_IN_SIZE, out, GENERIC_OUT_SIZE);
}
int16_t piNasLoadToc(uint8_t *in, uint8_t *out) {
    return two("loadToc", in, TOC_IN_SIZE, out, TOC_OUT_SIZE);
}
}
