// The partial-file-recall library of this platform: a recording stand-in.
// The real work of a partial recall is done by the recall engine; this
// library records what it is asked and answers as its controller says.
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

namespace {

std::mutex g_lock;
int g_calls = 0;
int32_t g_answer = 0;
std::string g_path;
int64_t g_offset = 0;
uint64_t g_length = 0;
int32_t g_mode = 0;

} // namespace

extern "C" {

#ifndef QUENDOR_WITHOUT_ENTRY
__attribute__((visibility("default"))) int32_t HsmSendPartialR(const char *path, int64_t offset,
                                                               uint64_t length, int32_t mode) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_calls++;
    g_path = path ? path : "";
    g_offset = offset;
    g_length = length;
    g_mode = mode;
    return g_answer;
}
#endif

__attribute__((visibility("default"))) void quendorSetAnswer(int32_t answer) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_answer = answer;
}

__attribute__((visibility("default"))) int quendorCallCount() {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_calls;
}

__attribute__((visibility("default"))) int quendorLastCall(char *path, unsigned size,
                                                           int64_t *offset, uint64_t *length,
                                                           int32_t *mode) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_calls == 0)
        return -1;
    if (path != nullptr && size > 0) {
        strncpy(path, g_path.c_str(), size - 1);
        path[size - 1] = '\0';
    }
    if (offset)
        *offset = g_offset;
    if (length)
        *length = g_length;
    if (mode)
        *mode = g_mode;
    return 0;
}

__attribute__((visibility("default"))) void quendorReset() {
    std::lock_guard<std::mutex> hold(g_lock);
    g_calls = 0;
    g_answer = 0;
    g_path.clear();
}
}
