// Stanza files of any content: the readers take values and lists out of
// them, the writers replace an entry or a list, and a value written reads
// back as written.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/guarded_memory.h"
#include "foundation/stanza_file.h"
#include "testing/fuzz/fuzz_support.h"

namespace {

void freeText(char *text) {
    if (text != nullptr)
        VUD_FREE(text);
}

void readEverything(const char *path) {
    freeText(psGetStanzaStringValue("server_a", "NodeName", "none", path));
    freeText(psGetStanzaStringValue("SERVER_A", "Path", nullptr, path));
    char *values[9] = {};
    unsigned short count = 0;
    if (psGetStanzaStrings(path, "paths", values, &count, 8) == 0)
        for (unsigned i = 0; i < count; ++i)
            freeText(values[i]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 16)
        return 0;
    static const std::string path = vudfuzz::scratchPath("stanzas");
    const char *file = path.c_str();

    vudfuzz::writeFile(path, data, size);
    readEverything(file);

    // An entry put in reads back.
    if (psPutStanzaStringValue("server_a", "NodeName", "written-value", file) == 1) {
        char *back = psGetStanzaStringValue("server_a", "NodeName", nullptr, file);
        if (back == nullptr || strcmp(back, "written-value") != 0) {
            fprintf(stderr, "the entry written reads back as %s\n", back ? back : "(null)");
            abort();
        }
        freeText(back);
    }
    readEverything(file);

    // A list put in reads back.
    vudfuzz::writeFile(path, data, size);
    const char *const list[] = {"/first/path", "second", nullptr};
    if (psPutStanzaStrings(file, "paths", list) == 1) {
        char *values[9] = {};
        unsigned short count = 0;
        int rc = psGetStanzaStrings(file, "paths", values, &count, 8);
        if (rc != 0 || count != 2 || strcmp(values[0], list[0]) != 0 ||
            strcmp(values[1], list[1]) != 0) {
            fprintf(stderr, "the list written reads back as rc %d, %u values\n", rc, count);
            abort();
        }
        for (unsigned i = 0; i < count; ++i)
            freeText(values[i]);
    }

    // References in a value, into a buffer of each size up to a line.
    std::string text(reinterpret_cast<const char *>(data), size < 2000 ? size : 2000);
    text = text.c_str();
    char expanded[STANZA_EXPAND_BUFFER];
    for (unsigned room : {1u, 8u, 64u, STANZA_EXPAND_BUFFER})
        ExpandEnvironmentStrings(text.c_str(), expanded, room);
    return 0;
}
