// The image plug-in stand-in: records every call and answers as the test's
// hook says (0 without one).
#include "emulation/plugins/plugin_recorder.h"
#include "taskstatus/image_records.h"

using namespace imgrec;

namespace {
plugrec::Control control;
typedef int (*callback_t)(uint8_t *, uint8_t *);

int16_t two(const char *entry, uint8_t *in, size_t inSize, uint8_t *out, size_t outSize) {
    return control.record(entry, in, inSize, out, outSize, nullptr);
}
} // namespace

extern "C" {

plugrec::Control *vudImagePluginControl() {
    return &control;
}

int piQueryApp(void *input, unsigned char *output) {
    return plugrec::answerQuery(control, input, output, "PiImage", 5, "Image plug-in (recording)");
}

int16_t piImgInit(uint8_t *in, uint8_t *out) {
    return two("init", in, INIT_IN_SIZE, out, INIT_OUT_SIZE);
}
int piTerminate() {
    return 0;
}
int16_t piImgBeginQuery(uint8_t *in, uint8_t *out) {
    return two("beginQuery", in, BQ_IN_SIZE, out, BQ_OUT_SIZE);
}
int16_t piImgClose(uint8_t *in, uint8_t *out) {
    return two("close", in, SMALL_IN_SIZE, out, SMALL_OUT_SIZE);
}
int16_t piImgEndQuery(uint8_t *in, uint8_t *out) {
    return two("endQuery", in, SMALL_IN_SIZE, out, SMALL_OUT_SIZE);
}
int16_t piImgGet(uint8_t *in, uint8_t *out, callback_t cb) {
    return control.record("get", in, GET_IN_SIZE, out, GET_OUT_SIZE,
                          reinterpret_cast<void *>(cb));
}
int16_t piImgGetQueryResp(uint8_t *in, uint8_t *out) {
    return two("getQueryResp", in, SMALL_IN_SIZE, out, INFO_SIZE);
}
int16_t piImgOpen(uint8_t *in, uint8_t *out) {
    uint32_t handle = 0x1A6E;
    memcpy(out + OPEN_OUT_HANDLE, &handle, 4);
    return two("open", in, OPEN_IN_SIZE, out, OPEN_OUT_SIZE);
}
int16_t piImgSend(uint8_t *in, uint8_t *out, callback_t cb) {
    return control.record("send", in, 4, out, 4, reinterpret_cast<void *>(cb));
}
int16_t piImgQueryDisk(uint8_t *in, uint8_t *out) {
    return two("queryDisk", in, QD_IN_SIZE, out, QD_OUT_SIZE);
}
}
