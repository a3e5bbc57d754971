// Hex dump, sorted name lists and small predicates.
#include "hsm/common/hsm_utils.h"

#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "foundation/core_init.h"
#include "foundation/memory_pools.h"

// Formats bytes as fixed-width dump text, inserts names into sorted linked lists and answers
// yes-or-no questions about texts and the user. The functions share no state: the caller owns each
// list through its head pointer and names the pool that its nodes come from. Both insert functions
// finish all their allocations before they touch the list, so a 102 leaves it as it was.
int DumpHex(const char *data, char *out, unsigned length, unsigned outSize) {
    static const char digits[] = "0123456789ABCDEF";
    if (data == nullptr || out == nullptr)
        return 0;
    if (length == 0) {
        if (outSize != 0)
            out[0] = '\0';
        return 1;
    }
    if (outSize < DUMPHEX_FIRST)
        return 0;
    const auto *bytes = reinterpret_cast<const unsigned char *>(data);
    unsigned lines = 0;
    for (unsigned offset = 0; offset < length; offset += 16) {
        // 16 bytes take 3 characters each, the separator before the ninth adds 2 and the
        // terminator 1, which makes 51.
        char hex[51] = {};
        char text[17] = {};
        unsigned h = 0, t = 0;
        for (unsigned i = 0; i < 16 && offset + i < length; i++) {
            unsigned char b = bytes[offset + i];
            if (i == 8) {
                hex[h++] = '-';
                hex[h++] = ' ';
            }
            hex[h++] = digits[b >> 4];
            hex[h++] = digits[b & 0x0F];
            hex[h++] = ' ';
            // Printable in any locale: ASCII 0x20 to 0x7E.
            text[t++] = (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '.';
        }
        // Seven offset digits keep every line 78 characters long.
        char one[96];
        snprintf(one, sizeof one, "%07x: %-50s  %-16s\n", offset & 0x0FFFFFFFu, hex, text);
        // The 79 bytes copied include the terminator. The next line starts 78 bytes further on and
        // overwrites it, so out is a terminated text after each line.
        memcpy(out + static_cast<size_t>(lines) * DUMPHEX_LINE, one, DUMPHEX_FIRST);
        lines++;
        if (offset + 16 >= length)
            return 1;
        // One more line needs 78 * (lines + 1) bytes plus a terminator. After the first line,
        // outSize 157 lets the loop go on, while 156 returns 0 with that line still in out.
        if (DUMPHEX_LINE * (lines + 1) >= outSize)
            return 0;
    }
    return 1;
}

namespace {

S_simpleLL *newNode(int pool, const char *name) {
    size_t n = strlen(name);
    // The size runs from the start of the struct to the text, plus the text and its terminator;
    // name[1] only marks where the text begins.
    auto *node = static_cast<S_simpleLL *>(
        mpAlloc(pool, static_cast<unsigned>(offsetof(S_simpleLL, name) + n + 1)));
    if (node == nullptr)
        return nullptr;
    node->next = nullptr;
    memcpy(node->name, name, n + 1);
    return node;
}

} // namespace

int smInsertSortedLL(int pool, S_simpleLL **head, const char *name) {
    if (head == nullptr || name == nullptr)
        return 109;
    S_simpleLL *node = newNode(pool, name);
    if (node == nullptr)
        return 102;
    // Pointing at the link rather than the node makes insertion at the head, in the middle and at
    // the end the same step. Equal names are kept, the newer one in front.
    S_simpleLL **at = head;
    while (*at != nullptr && strcmp(name, (*at)->name) > 0)
        at = &(*at)->next;
    node->next = *at;
    *at = node;
    return 0;
}

int smInsertSortedLLWData(int pool, S_simpleLLWData **head, const char *name, const char *data) {
    if (head == nullptr || name == nullptr)
        return 109;
    size_t n = strlen(name);
    auto *node = static_cast<S_simpleLLWData *>(
        mpAlloc(pool, static_cast<unsigned>(offsetof(S_simpleLLWData, name) + n + 1)));
    if (node == nullptr)
        return 102;
    // The data text gets its own block, and null data is stored as an empty text, so a linked
    // node's data pointer is not null.
    S_simpleLL *block = newNode(pool, data != nullptr ? data : "");
    if (block == nullptr)
        return 102;
    node->data = block;
    memcpy(node->name, name, n + 1);
    S_simpleLLWData **at = head;
    while (*at != nullptr && strcmp(name, (*at)->name) > 0)
        at = &(*at)->next;
    node->next = *at;
    *at = node;
    return 0;
}

int isnum(const char *text) {
    if (text == nullptr)
        return 0;
    const char *p = text;
    if (*p == '+' || *p == '-')
        p++;
    for (; *p != '\0'; p++)
        if (*p < '0' || *p > '9')
            return 0;
    return 1;
}

int issubpath(const char *path, const char *prefix) {
    if (prefix == nullptr || prefix[0] == '\0')
        return 1;
    if (path == nullptr)
        return 0;
    size_t n = strlen(prefix);
    if (strncmp(path, prefix, n) != 0)
        return 0;
    // The character after the match must end a path component: with prefix "/fs1", path "/fs1/a"
    // gives 1 but "/fs10" gives 0. The index n - 1 is valid because an empty prefix has already
    // returned.
    return (prefix[n - 1] == '/' || path[n] == '\0' || path[n] == '/') ? 1 : 0;
}

int isRootUser() {
    return getuid() == 0 ? 1 : 0;
}

int hsmInitBaCore() {
    return dsCoreInit(nullptr, 1);
}

int OSFSTabRemoveFSM(const char *) {
    return 0;
}
