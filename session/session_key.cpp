// The table of session keys.
#include "session/session_key.h"

#include <array>
#include <cstring>
#include <map>
#include <mutex>

namespace {

using Key = std::array<uint8_t, SESS_KEY_SIZE>;

std::mutex &keyMutex() {
    static std::mutex m;
    return m;
}

std::map<const Sess_o *, Key> &keyTable() {
    static std::map<const Sess_o *, Key> table;
    return table;
}

} // namespace

void sessSetSessKey(Sess_o *session, const uint8_t *key) {
    std::lock_guard<std::mutex> lock(keyMutex());
    Key &slot = keyTable()[session];
    memcpy(slot.data(), key, SESS_KEY_SIZE);
}

int sessGetSessKey(Sess_o *session, uint8_t *key) {
    std::lock_guard<std::mutex> lock(keyMutex());
    auto it = keyTable().find(session);
    if (it == keyTable().end()) {
        memset(key, 0, SESS_KEY_SIZE);
        return -1;
    }
    memcpy(key, it->second.data(), SESS_KEY_SIZE);
    return 0;
}

void sessClearSessKey(Sess_o *session) {
    std::lock_guard<std::mutex> lock(keyMutex());
    auto it = keyTable().find(session);
    if (it == keyTable().end())
        return;
    explicit_bzero(it->second.data(), SESS_KEY_SIZE);
    keyTable().erase(it);
}
