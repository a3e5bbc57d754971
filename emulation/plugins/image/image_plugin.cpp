// The image plug-in stand-in: records every call and answers as the test's
// hook says (0 without one).
#include "emulation/plugins/plugin_recorder.h"
#include "emulation/plugins/image/image_script.h"
#include "taskstatus/image_records.h"

#include <memory>

using namespace imgrec;

namespace {
// Shared by all recorded entry points and by the test, which gets it through
// vudImagePluginControl; its hook decides what the recorded calls return.
plugrec::Control control;
typedef int (*callback_t)(uint8_t *, uint8_t *);
// The messages to send and the answers received. The test holds a pointer to this object, so it
// can read the answers after the send.
imgscript::Script script;

// Copies the bytes in the machine's own order; memcpy is used because the offset need not be
// aligned for a 32-bit write.
void put32(uint8_t *rec, size_t off, uint32_t v) {
    memcpy(rec + off, &v, 4);
}
// Stores the high half first and each half in machine order, so 0x0000000100000002 is laid down as
// the words 1 and 2. On a little-endian machine this differs from a plain 64-bit copy.
void put64(uint8_t *rec, size_t off, uint64_t v) {
    put32(rec, off, static_cast<uint32_t>(v >> 32));
    put32(rec, off + 4, static_cast<uint32_t>(v));
}

// The backup messages of the script, sent as the real plug-in sends them.
int runScript(uint8_t *in, callback_t cb) {
    // Taken from the send input and repeated in every message, so that the callback can tell which
    // object it concerns.
    uint32_t object;
    memcpy(&object, in + SEND_OBJECT, 4);
    for (const imgscript::Message &m : script.messages) {
        // Cleared for every message. Without a callback the answer therefore reads as 0, and the
        // script goes on.
        uint8_t cbIn[CB_IN_SIZE] = {};
        uint8_t cbOut[CB_OUT_SIZE] = {};
        put32(cbIn, CB_CODE, m.code);
        put32(cbIn, CB_RESTORE, 0);
        put64(cbIn, CB_VALUE, m.value);
        put64(cbIn, CB_COUNTER1, m.counter1);
        put64(cbIn, CB_COUNTER2, m.counter2);
        put64(cbIn, CB_COUNTER3, m.counter3);
        put32(cbIn, CB_OBJECT, object);
        memcpy(cbIn + CB_RC, &m.rc, 2);
        memcpy(cbIn + CB_MSGNUM, &m.messageNumber, 2);
        if (cb)
            cb(cbIn, cbOut);
        uint32_t answer;
        memcpy(&answer, cbOut + CB_OUT_ANSWER, 4);
        // Recorded before it is judged, so the answer that stops the script is in the list as
        // well.
        script.answers.push_back(answer);
        // Any answer other than 0 ends the sending: the remaining messages are dropped and abortRc
        // is returned in place of sendRc.
        if (answer != 0)
            return script.abortRc;
    }
    return script.sendRc;
}

// For the entry points that have no callback; the recorder gets null in its place.
int16_t two(const char *entry, uint8_t *in, size_t inSize, uint8_t *out, size_t outSize) {
    return control.record(entry, in, inSize, out, outSize, nullptr);
}
} // namespace

extern "C" {

plugrec::Control *vudImagePluginControl() {
    return &control;
}

// Takes a copy of the given script, drops old answers and installs the hook. The pointer returned
// is to the live copy, which the next send fills. Entries other than "send" answer 0.
imgscript::Script *vudImagePluginScriptSend(const imgscript::Script *given) {
    script = *given;
    script.answers.clear();
    std::lock_guard<std::mutex> lock(control.mutex);
    control.hook = [](const std::string &entry, uint8_t *in, uint8_t *, void *callback) {
        return entry == "send" ? runScript(in, reinterpret_cast<callback_t>(callback)) : 0;
    };
    return &script;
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
    // Written before the call is recorded, so a hook finds the handle in the output and may
    // replace it.
    memcpy(out + OPEN_OUT_HANDLE, &handle, 4);
    return two("open", in, OPEN_IN_SIZE, out, OPEN_OUT_SIZE);
}
int16_t piImgSend(uint8_t *in, uint8_t *out, callback_t cb) {
    // The callback travels through the recorder as a plain pointer, and the hook casts it back to
    // callback_t before runScript calls it.
    return control.record("send", in, SEND_IN_SIZE, out, SEND_OUT_SIZE,
                          reinterpret_cast<void *>(cb));
}
int16_t piImgQueryDisk(uint8_t *in, uint8_t *out) {
    return two("queryDisk", in, QD_IN_SIZE, out, QD_OUT_SIZE);
}
}
