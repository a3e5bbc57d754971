// Command lines of the space-management commands and the small text
// parsers of the space-management layer.
//
// Input: one byte choosing the command id (bit 7 clear: 17, the
// administration command; set: the id in bits 0-5 plus 10, bit 6 the
// expiration mode that id 16 reads); the rest is the
// argument vector, arguments separated by zero bytes (at most 40, the
// program name first).  The same bytes are then read as the lines of a text
// file (nextline, get_long, tokens, mystrtoul) and dumped in hexadecimal.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <initializer_list>
#include <string>
#include <vector>

#include "foundation/guarded_memory.h"
#include "hsm/common/cmdline_parse.h"
#include "hsm/common/hsm_global_cb.h"
#include "hsm/common/hsm_utils.h"
#include "hsm/common/preparse.h"
#include "hsm/common/shell_commands.h"
#include "hsm/migration/migration_helpers.h"
#include "testing/fuzz/fuzz_support.h"

namespace {

// A value the administration command stored: decimal text within its range.
void checkNumber(const char *text, unsigned long long low, unsigned long long high) {
    if (text[0] == '\0')
        return;
    char *end = nullptr;
    unsigned long long v = strtoull(text, &end, 10);
    if (*end != '\0' || v < low || v > high || (text[0] == '0' && text[1] != '\0')) {
        fprintf(stderr, "stored value '%s' is not in %llu..%llu\n", text, low, high);
        abort();
    }
}

bool oneOf(unsigned value, std::initializer_list<unsigned> allowed) {
    for (unsigned a : allowed)
        if (value == a)
            return true;
    return false;
}

// What the option sets of the other ids stored.
void checkOptionSets(const HSMGlobalCB *cb) {
    const uint64_t G = 1ull << 30;
    if (cb->recallOffset < 0 || static_cast<uint64_t>(cb->recallOffset) > 2147483646ull * G ||
        cb->recallSize > 4294967294ull * G)
        abort();
    if (!oneOf(cb->dataAccess, {0, 1, 2, 3}) || !oneOf(cb->timestampMode, {0, 1, 2}) ||
        !oneOf(cb->outOfSpace, {0, 1, 2}) || !oneOf(cb->recallMode, {0, 1, 4, 5}) ||
        !oneOf(cb->atimeSync, {0, 1, 2}))
        abort();
    size_t n = strnlen(cb->serverName, sizeof cb->serverName);
    if (n >= sizeof cb->serverName)
        abort();
    for (size_t i = 0; i < n; i++)
        if (cb->serverName[i] >= 'a' && cb->serverName[i] <= 'z')
            abort();
    if (strnlen(cb->fileList, sizeof cb->fileList) >= sizeof cb->fileList)
        abort();
}

void parseCommandLine(const uint8_t *data, size_t size) {
    if (size == 0)
        return;
    int id = (data[0] & 0x80) ? 10 + (data[0] & 0x3F) : 17;
    std::vector<std::string> args;
    std::string current;
    for (size_t i = 1; i < size && args.size() < 40; i++) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    if (args.size() < 40)
        args.push_back(current);
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(args.size());

    delete HSMGlobalCB::pInstance;
    HSMGlobalCB::pInstance = nullptr;
    HSMGlobalCB *cb = HSMGlobalCB::GetHsmCB();
    cb->commandId = id;
    cb->expirationMode = (data[0] & 0xC0) == 0xC0 ? 1 : 0;
    optind = 0; // a fresh scan for every input
    opterr = 0;
    if (PreParseCmdLine(argc, argv.data(), 1) == 0) {
        int rc = ParseMigOptLong(argc, argv.data());
        if (rc == HSM_PARSE_OK && id == 17) {
            checkNumber(cb->hThreshold, 0, 100);
            checkNumber(cb->lThreshold, 0, 100);
            checkNumber(cb->pmPercentage, 0, 100);
            checkNumber(cb->maxCandidates, 9, 9999999);
            checkNumber(cb->stubSize, 0, 4294967294ull);
            checkNumber(cb->minMigFileSize, 0, 2147483647ull);
            if (strlen(cb->quota) > 15 || strlen(cb->maxFiles) > 15)
                abort();
        }
        if (rc == HSM_PARSE_OK && id != 17)
            checkOptionSets(cb);
        for (int i = 0; i < cb->operandCount; i++)
            if (cb->operands[i] == nullptr)
                abort();
    }
    if (cb->operands != nullptr)
        VUD_FREE(cb->operands);
    cb->operands = nullptr;
    cb->operandCount = 0;
}

void readLines(const uint8_t *data, size_t size) {
    std::string path = vudfuzz::scratchPath("lines");
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr)
        abort();
    fwrite(data, 1, size, f);
    fclose(f);
    f = fopen(path.c_str(), "r");
    if (f == nullptr)
        abort();
    line = 0;
    for (char *l; (l = nextline(f)) != nullptr;) {
        std::string copy = l;
        char *cursor = copy.data();
        int64_t value = 0;
        while (get_long(&cursor, &value) == 0) {
        }
        copy = l;
        char **t = tokens(copy.data(), 4);
        if (t != nullptr)
            VUD_FREE(t);
        copy = l;
        char *word = nullptr;
        cursor = copy.data();
        while (getString(&cursor, &word) == 1) {
        }
        char *end = nullptr;
        mystrtoul(l, &end, 0);
        if (end < l || end > l + strlen(l))
            abort();
        VUD_FREE(l);
    }
    fclose(f);
}

void dump(const uint8_t *data, size_t size) {
    unsigned n = size > 4096 ? 4096 : static_cast<unsigned>(size);
    unsigned need = CalcDumpHexSize(n);
    std::vector<char> out(need);
    if (DumpHex(reinterpret_cast<const char *>(data), out.data(), n, need) != 1)
        abort();
    if (n > 0 && strlen(out.data()) != need - 1)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    parseCommandLine(data, size);
    readLines(data, size);
    dump(data, size);
    return 0;
}
