/*
 * Edits path and file-name text, mostly in place: it canonicalises, splits, shortens, quotes,
 * strips and folds case. The loops that must respect multibyte text step by charLen, so a trailing
 * byte that happens to equal a separator or blank is not taken for one. UpperCase and MixCase are
 * a pair: the first writes one bit per cased character, the second reads the bits back, so both
 * must pick the same characters in the same order and get the same asciiOnly.
 */
#include "foundation/path_utils.h"

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "fileio/file_spec.h"
#include "foundation/linked_list.h"
#include "foundation/strings.h"
#include "messages/trace.h"
#include "platform/file_primitives.h"

static const char trSrcFile[] = __FILE_NAME__;

// Bytes of the character at p (not at the terminator); an invalid byte
// counts as one.
static size_t charLen(const char *p) {
    // At least 1 is returned so that the loops stepping by this value always move on.
    int n = CharSize(p);
    return n > 0 ? static_cast<size_t>(n) : 1;
}

// ---------------------------------------------------------------------------
// Canonical paths

// Length of the name prefix that DoCanon leaves alone.
static size_t namePrefixLen(const char *path, char sep) {
    auto braceSeps = [&](const char *p) { return p[0] == '{' && p[1] == sep && p[2] == sep; };
    auto braceQuoteSeps = [&](const char *p) {
        return p[0] == '{' && p[1] == '"' && p[2] == sep && p[3] == sep;
    };
    size_t n = 0;
    if (braceSeps(path)) {
        n = 3;
        if (braceQuoteSeps(path + 3))
            n += 4;
    } else if (braceQuoteSeps(path)) {
        n = 4;
    }
    return n;
}

void DoCanon(char *path, char sep) {
    if (path == nullptr || *path == '\0')
        return;
    size_t len = strlen(path);
    bool trailingSep = path[len - 1] == sep;

    size_t keep = namePrefixLen(path, sep);
    // Up to three more separators join the prefix, so with "/" the start of "//srv/a" is kept as
    // "//" instead of being collapsed as empty components.
    for (int i = 0; i < 3 && path[keep] == sep; ++i)
        ++keep;
    if (path[keep] == '\0')
        return;

    // Split the rest at single-byte separators, stepping over multibyte
    // characters whole.
    std::vector<std::string> parts;
    std::string current;
    for (const char *p = path + keep; *p;) {
        size_t n = charLen(p);
        if (n == 1 && *p == sep) {
            parts.push_back(current);
            current.clear();
        } else {
            current.append(p, n);
        }
        p += n;
    }
    parts.push_back(current);

    // packed works as a stack. With "/", the path "/a/./b/../c/" keeps its first "/" and splits
    // into a, ., b, .., c and an empty part; ".." pops b, leaving a and c, and the result is
    // "/a/c/".
    std::vector<std::string> packed;
    for (const std::string &part : parts) {
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            // With nothing to pop, ".." is simply dropped: "../x" becomes "x".
            if (!packed.empty())
                packed.pop_back();
            continue;
        }
        packed.push_back(part);
    }

    std::string out(path, keep);
    for (size_t i = 0; i < packed.size(); ++i) {
        if (i > 0)
            out += sep;
        out += packed[i];
    }
    // A trailing separator survives, but never doubles one already there and
    // never turns an emptied relative path into the root.
    if (trailingSep && !out.empty() && out.back() != sep)
        out += sep;
    memcpy(path, out.c_str(), out.size() + 1);
}

// ---------------------------------------------------------------------------
// Network names

void parseUncName(char *name, char *server, char *share, char **rest) {
    if (name == nullptr || server == nullptr || share == nullptr)
        return;
    char *slash = strchr(name, '/');
    if (slash == nullptr) {
        strcpy(server, name);
        StrLower(server);
        // share is folded but not filled here, so it must hold a terminated text before the call.
        StrLower(share);
        if (rest)
            *rest = name + strlen(name);
        return;
    }
    size_t serverLen = static_cast<size_t>(slash - name);
    memcpy(server, name, serverLen);
    server[serverLen] = '\0';
    const char *remainder = slash + 1;
    // For "Srv/Vol/dir" with rest, share becomes "vol" and *rest points at "/dir"; without it
    // share becomes "vol/dir". No sizes are passed, so both outputs need room for their part of
    // name.
    if (rest) {
        const char *end = strchr(remainder, '/');
        if (end == nullptr)
            end = remainder + strlen(remainder);
        size_t shareLen = static_cast<size_t>(end - remainder);
        memcpy(share, remainder, shareLen);
        share[shareLen] = '\0';
        *rest = const_cast<char *>(end);
    } else {
        strcpy(share, remainder);
    }
    StrLower(server);
    StrLower(share);
}

// ---------------------------------------------------------------------------
// Display

void strCompressPathName(char *path, unsigned short max) {
    if (path == nullptr)
        return;
    size_t len = strlen(path);
    if (len <= max)
        return;
    // Through the first "/", or the second for an absolute path.
    const char *first = strchr(path + 1, '/');
    if (first == nullptr)
        return;
    size_t headLen = static_cast<size_t>(first - path) + 1;
    const char *last = strrchr(path, '/');
    size_t tailStart = static_cast<size_t>(last - path);
    // Nothing between head and last component: nothing to leave out.
    if (tailStart < headLen)
        return;

    // Length with the head, three dots and everything from start. "/home/user/docs/report.txt" has
    // len 26 and headLen 6; the tail "/report.txt" starts at 15 and gives 6 + 3 + 11 = 20. With
    // max 25 the loop below moves the start to 10, which gives exactly 25:
    // "/home/.../docs/report.txt".
    auto resultLen = [&](size_t start) { return headLen + 3 + (len - start); };
    if (resultLen(tailStart) <= max) {
        // Take in earlier components while the result still fits.
        for (size_t i = tailStart; i > headLen;) {
            --i;
            if (path[i] != '/')
                continue;
            if (resultLen(i) > max)
                break;
            tailStart = i;
        }
    }
    // The dots cost three characters, so leaving out three or fewer gains nothing. When the last
    // component alone is too long, the shortened text may still exceed max.
    if (resultLen(tailStart) >= len)
        return;
    std::string out(path, headLen);
    out += "...";
    out.append(path + tailStart);
    memcpy(path, out.c_str(), out.size() + 1);
}

template <typename CharT> static void inQuotes(CharT *text) {
    if (text == nullptr)
        return;
    size_t len = 0;
    bool blank = false;
    for (; text[len]; ++len) {
        if (text[len] == ' ' || text[len] == '\t')
            blank = true;
    }
    if (len == 0 || len > IN_QUOTES_MAX_LEN || !blank)
        return;
    if (len >= 2 && text[0] == '"' && text[len - 1] == '"')
        return;
    // Source and target overlap, hence memmove. The old terminator is not moved, so a new one is
    // written: "a b" with len 3 gets its closing quote at 4 and the terminator at 5.
    memmove(text + 1, text, len * sizeof(CharT));
    text[0] = '"';
    text[len + 1] = '"';
    text[len + 2] = 0;
}

void InQuotes(char *text) {
    inQuotes(text);
}

void InQuotes(wchar_t *text) {
    inQuotes(text);
}

const char *strCheckRoot(const char *dir, const char *name) {
    if (dir == nullptr)
        return "";
    if (strcmp(dir, "/") == 0 && (name == nullptr || name[0] == '\0' || name[0] == '/'))
        return "";
    return dir;
}

// ---------------------------------------------------------------------------
// Comparisons

int strStrCmpFS(const char *a, const char *b, int caseSensitive) {
    return caseSensitive == 1 ? StrCmp(a, b) : StriCmp(a, b);
}

int strStrCmpFS(const char *a, const char *b) {
    TRACE(TR_MAC_DETAIL, "strStrCmpFS called with %s and %s. Make sure these are not hl or ll\n",
          a ? a : "(null)", b ? b : "(null)");
    return StrCmp(a, b);
}

int strStrCmpFS(const char *a, const wchar_t *b) {
    TRACE(TR_MAC_DETAIL, "strStrCmpFS called with %s and %ls. Make sure these are not hl or ll\n",
          a ? a : "(null)", b ? b : L"(null)");
    return StrCmp(a, b);
}

int strStrnCmpFS(const char *a, const char *b, unsigned n) {
    TRACE(TR_FS, "strStrnCmpFS called with %s and %s. Make sure these are not hl or ll\n",
          a ? a : "(null)", b ? b : "(null)");
    // Only a is cut: with a "/home/user" and n 5, "/home" is compared with the whole of b. A null
    // a counts as empty.
    std::string head(a ? a : "", a ? strnlen(a, n) : 0);
    return StrCmp(head.c_str(), b);
}

// ---------------------------------------------------------------------------
// Blanks and characters

static bool isWhite(const char *p) {
    // A multibyte character is never white, whatever its first byte looks like.
    return charLen(p) == 1 && IsSpace(*p);
}

char *strStripLeadingSpaces(char *s) {
    if (s == nullptr)
        return nullptr;
    while (*s && isWhite(s))
        s += charLen(s);
    return s;
}

void strStripTrailingSpaces(char *s) {
    if (s == nullptr)
        return;
    char *end = s; // just after the last character that is not white
    // Runs forward because, seen from the end, a single byte cannot be told from the last byte of
    // a multibyte character. Text that is all white leaves end at s and becomes empty.
    for (char *p = s; *p;) {
        size_t n = charLen(p);
        if (!isWhite(p))
            end = p + n;
        p += n;
    }
    *end = '\0';
}

void strConvertChar(char *s, char from, char to, unsigned count) {
    if (s == nullptr || from == to)
        return;
    // count is in characters: a multibyte character uses up one step although it is never
    // replaced.
    for (unsigned i = 0; i < count && *s; ++i) {
        size_t n = charLen(s);
        if (n == 1 && *s == from)
            *s = to;
        s += n;
    }
}

void strLocalToUcs(const char *src, unsigned, char *dst, unsigned dstLen, unsigned *outLen) {
    unsigned written = 0;
    if (src && dst) {
        // Only whole pairs are written: dstLen 5 takes two, so *outLen is 4. The length parameter
        // is ignored; the terminator of src ends the loop.
        for (const char *p = src; *p && written + 2 <= dstLen; ++p) {
            dst[written++] = 0;
            dst[written++] = *p;
        }
    }
    if (outLen)
        *outLen = written;
}

void strUcsToLocal(const char *src, unsigned srcLen, char *dst, unsigned dstLen, unsigned *outLen) {
    unsigned count = 0;
    if (src && dst && dstLen > 0) {
        // An odd last byte of src is ignored. The first byte of each pair is dropped, so only
        // characters up to 0xFF keep their value.
        unsigned pairs = srcLen / 2;
        if (pairs > dstLen - 1)
            pairs = dstLen - 1;
        for (; count < pairs; ++count)
            dst[count] = src[2 * count + 1];
        dst[count] = '\0';
    }
    if (outLen)
        *outLen = count;
}

// ---------------------------------------------------------------------------
// Case map

namespace {
// Writes one bit after another, from bit 2 of map[0] on.
struct CaseBits {
    // The first byte must be cleared by the caller, since put starts in it at bit 2 and clears
    // only the bytes after it.
    unsigned char *map;
    unsigned byte = 0;
    unsigned bit = 2;
    unsigned used = 1;

    void put(bool value) {
        if (bit == 0)
            map[byte] = 0; // a byte is cleared when its first bit is written
        if (value)
            map[byte] |= static_cast<unsigned char>(1u << bit);
        // Taken before the step to the next bit, so a byte just filled does not count the one
        // after it. Six bits fit in byte 0; the seventh opens byte 1.
        used = byte + 1;
        if (++bit == 8) {
            bit = 0;
            ++byte;
        }
    }
};

// Reads the bits in the same order.
struct CaseBitReader {
    const unsigned char *map;
    unsigned byte = 0;
    unsigned bit = 2;

    bool get() {
        bool value = (map[byte] >> bit) & 1;
        if (++bit == 8) {
            bit = 0;
            ++byte;
        }
        return value;
    }
};

bool isCaseBearing(unsigned char c) {
    return islower(c) || isupper(c);
}
} // namespace

void UpperCase(char *name, unsigned char *map, int *mapLen, int asciiOnly) {
    if (name == nullptr || map == nullptr)
        return;
    map[0] = 0;
    CaseBits bits{map};
    bool lowerSeen = false, upperSeen = false, multibyteSeen = false;
    bool allLower = true; // every case-bearing character lower and converted
    for (char *p = name; *p;) {
        size_t n = charLen(p);
        unsigned char c = static_cast<unsigned char>(*p);
        if (n > 1) {
            multibyteSeen = true;
            allLower = false;
        } else if (asciiOnly && c >= 0x80) {
            // no bit
        } else if (islower(c)) {
            lowerSeen = true;
            unsigned char up = static_cast<unsigned char>(toupper(c));
            // Only a letter that tolower brings back is converted. Any other stays lower with a 0
            // bit, which MixCase leaves alone.
            if (tolower(up) == c) {
                *p = static_cast<char>(up);
                bits.put(true);
            } else {
                allLower = false;
                bits.put(false);
            }
        } else if (isupper(c)) {
            upperSeen = true;
            allLower = false;
            bits.put(false);
        }
        p += n;
    }
    int used = static_cast<int>(bits.used);
    if (lowerSeen && allLower) {
        map[0] = CASE_MAP_ALL_LOWER;
        used = 1;
    } else if (!lowerSeen && !multibyteSeen && upperSeen) {
        used = 1;
    } else {
        // For "Ab1c" the bits are 0, 1, 1 (the digit takes none), at bits 2 to 4: 0x18, and with
        // the mode 0x19. A name without letters, such as "123", lands here too, with no bits set.
        map[0] |= CASE_MAP_BITS;
    }
    if (mapLen)
        *mapLen = used;
}

void MixCase(char *name, const unsigned char *map, int, int asciiOnly) {
    if (name == nullptr || map == nullptr)
        return;
    unsigned char mode = map[0] & CASE_MAP_MODE_MASK;
    if (mode == CASE_MAP_ALL_LOWER) {
        for (char *p = name; *p;) {
            size_t n = charLen(p);
            unsigned char c = static_cast<unsigned char>(*p);
            if (n == 1 && !(asciiOnly && c >= 0x80))
                *p = static_cast<char>(tolower(c));
            p += n;
        }
        return;
    }
    // Mode 0, and the undefined value 3, leave the name as it is.
    if (mode != CASE_MAP_BITS)
        return;
    CaseBitReader bits{map};
    for (char *p = name; *p;) {
        size_t n = charLen(p);
        unsigned char c = static_cast<unsigned char>(*p);
        // The order of the tests matters: get comes last, so a bit is used up only for a character
        // that got one in UpperCase.
        if (n == 1 && !(asciiOnly && c >= 0x80) && isCaseBearing(c) && bits.get())
            *p = static_cast<char>(tolower(c));
        p += n;
    }
}

// ---------------------------------------------------------------------------
// Files already handled

static dsCompare_t sameName(void *data, void *key) {
    // dsLess stands for any difference and gives no order, so this suits a search for equality,
    // not a sort.
    return StrCmp(static_cast<const char *>(data), static_cast<const char *>(key)) == 0 ? dsEqual
                                                                                        : dsLess;
}

int CheckRedundancy(fileSpec_t *spec, LinkedList_t *done) {
    if (spec == nullptr)
        return 0;
    std::string name =
        std::string(spec->hl ? spec->hl : "") + (spec->ll ? spec->ll : "");
    TRACE(TR_ENTER | TR_FILEOPS, "Working with file <%s>\n",
          spec->fullName ? spec->fullName : name.c_str());
    if (done && done->FindItem(done, const_cast<char *>(name.c_str()), sameName) != nullptr) {
        TRACE(TR_FILEOPS, "Skip file <%s>\n", name.c_str());
        return 144;
    }
    int rc = psIsHardLink(name.c_str());
    TRACE(TR_FILEOPS, "psIsHardLink for <%s> returned <%d>\n", name.c_str(), rc);
    return rc;
}
