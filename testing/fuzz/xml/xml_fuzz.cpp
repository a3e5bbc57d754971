// The XML reader on outside text, from a string and from a file, and the
// writer on whatever the reader took: what the writer puts out must read
// back to the same document.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/text_exception.h"
#include "foundation/xml_utility.h"
#include "testing/fuzz/fuzz_support.h"

namespace {

// Reads the text; on success writes it out, reads that back and writes it
// again: both outputs must be the same.
void readWriteRead(const std::string &text) {
    Tolbe::cXML_Utility first(0u);
    bool parsed = false;
    try {
        parsed = first.ParseString(text);
    } catch (const cTextException &) {
        return;
    }
    if (!parsed)
        return;
    std::string out;
    try {
        first.SaveToString(out);
    } catch (const cTextException &) {
        return; // nothing to save (no root)
    }
    Tolbe::cXML_Utility second(0u);
    try {
        if (!second.ParseString(out)) {
            fprintf(stderr, "the reader refuses the writer's output:\n%s\n", out.c_str());
            abort();
        }
    } catch (const cTextException &e) {
        fprintf(stderr, "the reader refuses the writer's output (%s):\n%s\n", e.what(),
                out.c_str());
        abort();
    }
    std::string again;
    second.SaveToString(again);
    if (again != out) {
        fprintf(stderr, "a second round changes the document:\n%s\n---\n%s\n", out.c_str(),
                again.c_str());
        abort();
    }
}

// A zero byte taken from a character reference has no written form.
bool zeroByteTaken(const std::string &text) {
    Tolbe::cXML_Utility doc(0u);
    try {
        if (!doc.ParseString(text))
            return false;
        std::string out;
        doc.SaveToString(out);
        return out.find('\0') != std::string::npos;
    } catch (const cTextException &) {
        return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 16)
        return 0;
    std::string text(reinterpret_cast<const char *>(data), size);
    if (!zeroByteTaken(text))
        readWriteRead(text);

    // The file scanner reads line by line: a path of its own.
    static const std::string path = vudfuzz::scratchPath("input.xml");
    vudfuzz::writeFile(path, data, size);
    Tolbe::cXML_Utility fromFile(0u);
    try {
        fromFile.Parse(path);
    } catch (const cTextException &) {
    }
    return 0;
}
