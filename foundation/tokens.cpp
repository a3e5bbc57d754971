// Token reading and byte rendering.
#include "foundation/tokens.h"

#include <cctype>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// EBCDIC (code page 37) to ASCII/Latin-1.
const unsigned char ebcdicToAscii[256] = {
    0x00, 0x01, 0x02, 0x03, 0x9C, 0x09, 0x86, 0x7F, 0x97, 0x8D, 0x8E, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
    0x10, 0x11, 0x12, 0x13, 0x9D, 0x85, 0x08, 0x87, 0x18, 0x19, 0x92, 0x8F, 0x1C, 0x1D, 0x1E, 0x1F,
    0x80, 0x81, 0x82, 0x83, 0x84, 0x0A, 0x17, 0x1B, 0x88, 0x89, 0x8A, 0x8B, 0x8C, 0x05, 0x06, 0x07,
    0x90, 0x91, 0x16, 0x93, 0x94, 0x95, 0x96, 0x04, 0x98, 0x99, 0x9A, 0x9B, 0x14, 0x15, 0x9E, 0x1A,
    0x20, 0xA0, 0xE2, 0xE4, 0xE0, 0xE1, 0xE3, 0xE5, 0xE7, 0xF1, 0xA2, 0x2E, 0x3C, 0x28, 0x2B, 0x7C,
    0x26, 0xE9, 0xEA, 0xEB, 0xE8, 0xED, 0xEE, 0xEF, 0xEC, 0xDF, 0x21, 0x24, 0x2A, 0x29, 0x3B, 0xAC,
    0x2D, 0x2F, 0xC2, 0xC4, 0xC0, 0xC1, 0xC3, 0xC5, 0xC7, 0xD1, 0xA6, 0x2C, 0x25, 0x5F, 0x3E, 0x3F,
    0xF8, 0xC9, 0xCA, 0xCB, 0xC8, 0xCD, 0xCE, 0xCF, 0xCC, 0x60, 0x3A, 0x23, 0x40, 0x27, 0x3D, 0x22,
    0xD8, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0xAB, 0xBB, 0xF0, 0xFD, 0xFE, 0xB1,
    0xB0, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F, 0x70, 0x71, 0x72, 0xAA, 0xBA, 0xE6, 0xB8, 0xC6, 0xA4,
    0xB5, 0x7E, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0xA1, 0xBF, 0xD0, 0xDD, 0xDE, 0xAE,
    0x5E, 0xA3, 0xA5, 0xB7, 0xA9, 0xA7, 0xB6, 0xBC, 0xBD, 0xBE, 0x5B, 0x5D, 0xAF, 0xA8, 0xB4, 0xD7,
    0x7B, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0xAD, 0xF4, 0xF6, 0xF2, 0xF3, 0xF5,
    0x7D, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F, 0x50, 0x51, 0x52, 0xB9, 0xFB, 0xFC, 0xF9, 0xFA, 0xFF,
    0x5C, 0xF7, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0xB2, 0xD4, 0xD6, 0xD2, 0xD3, 0xD5,
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0xB3, 0xDB, 0xDC, 0xD9, 0xDA, 0x9F,
};

bool isWhite(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Length of the (possibly multibyte) character at p; at least 1.
int charLen(const char *p) {
    int n = mblen(p, MB_CUR_MAX);
    return n > 0 ? n : 1;
}

// True when every byte stands for one character of the current code set.
bool isSingleByteString(const unsigned char *bytes, int length) {
    if (MB_CUR_MAX == 1)
        return true;
    for (int i = 0; i < length; i++)
        if (bytes[i] >= 0x80)
            return false;
    return true;
}

// Renders the bytes; append receives each piece of text.
template <typename Append>
void render(unsigned char *bytes, int length, CharForm form, Append append) {
    if (form == cfSBCS && !isSingleByteString(bytes, length))
        form = cfHex;
    char piece[4];
    int blanks = 0;
    for (int i = 0; i < length; i++) {
        if (form == cfHex || form == cfHexGroup) {
            if (form == cfHexGroup && i > 0 && i % 4 == 0) {
                append(" ");
                if (++blanks % 8 == 0)
                    append("\n");
            }
            snprintf(piece, sizeof piece, "%.2X", bytes[i]);
            append(piece);
        } else {
            unsigned char c = form == cfEBCDIC ? ebcdicToAscii[bytes[i]] : bytes[i];
            piece[0] = isprint(c) ? (char)c : '.';
            piece[1] = 0;
            append(piece);
        }
    }
}

} // namespace

void GetToken(char **cursor, char *out, unsigned size) {
    char *p = *cursor;
    unsigned n = 0;
    while (*p && isWhite(*p))
        p += charLen(p);
    while (*p && !isWhite(*p)) {
        int len = charLen(p);
        if (size == 0 || n + len > size - 1)
            break;
        memcpy(out + n, p, len);
        n += len;
        p += len;
    }
    if (size > 0)
        out[n] = 0;
    *cursor = p;
}

int GetQuotedToken(char **cursor, char *out) {
    char *p = *cursor;
    out[0] = 0;
    while (*p && isWhite(*p))
        p++;
    char *start = p;
    char *end;  // one past the token text
    char *next; // where the next call starts
    int error = 0;
    if (*p == '"' || *p == '\'') {
        char q = *p;
        start = p + 1;
        end = strchr(start, q);
        if (!end) {
            end = start + strlen(start);
            error = 177;
            next = end;
        } else {
            if (end[1] && !isWhite(end[1]))
                error = 177;
            next = end[1] ? end + 2 : end + 1;
        }
    } else {
        char q = 0;
        while (*p) {
            if (q) {
                if (*p == q) {
                    if (p[1] && !isWhite(p[1]))
                        error = 177;
                    q = 0;
                }
                p++;
                continue;
            }
            if (isWhite(*p))
                break;
            if ((*p == '"' || *p == '\'') && !p[1])
                error = 177;
            else if ((*p == '"' || *p == '\'') && p > start && p[-1] == '=')
                q = *p;
            p++;
        }
        if (q)
            error = 177;
        end = p;
        next = *p ? p + 1 : p;
    }
    size_t len = end - start;
    if (len > MAX_QUOTED_TOKEN)
        return 937;
    if (error)
        return error;
    memcpy(out, start, len);
    out[len] = 0;
    *cursor = next;
    return 0;
}

int PrintStr(FILE *f, unsigned char *bytes, int length, CharForm form) {
    if (!f)
        return -1;
    render(bytes, length, form, [f](const char *s) { fputs(s, f); });
    return 0;
}

int PrintStrToBuf(char *out, unsigned char *bytes, int length, CharForm form) {
    size_t n = 0;
    out[0] = 0;
    render(bytes, length, form, [out, &n](const char *s) {
        size_t l = strlen(s);
        memcpy(out + n, s, l + 1);
        n += l;
    });
    return (int)n;
}
