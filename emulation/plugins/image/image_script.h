// What a test can make the recording image plug-in do within piImgSend: call
// ImageCallback with a list of backup messages (each with its value and
// counters; the image object's handle is taken from the send record), stop
// at the first message the callback answers with abort, and return a code.
// The library's entry vudImagePluginScriptSend installs the script as the
// recorder's hook (replacing any other hook) and returns the record the
// answers are kept in.
#pragma once

#include <cstdint>
#include <vector>

namespace imgscript {

struct Message {
    uint32_t code;
    uint64_t value = 0;
    uint64_t counter1 = 0;
    uint64_t counter2 = 0;
    uint64_t counter3 = 0;
    uint16_t rc = 0;
    uint16_t messageNumber = 0;
};

struct Script {
    std::vector<Message> messages;
    int sendRc = 0;       // returned when every message was answered with continue
    int abortRc = 4167;   // returned when the callback answered abort
    std::vector<uint32_t> answers; // the callback's answer word to each message sent
};

// The library's entry: installs a copy of script; the returned record holds
// the answers of the next send.
typedef Script *(*ScriptSendEntry)(const Script *script);

} // namespace imgscript
