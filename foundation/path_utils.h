// Path and name functions shared by the backup, restore and option code:
// canonical paths, two-part network names, shortened paths for display,
// quoting, file-system name comparison, blank stripping, local text to and
// from big-endian UCS-2, and the case map with which names travel to the
// server in upper case and come back in their first mixed case.
#pragma once

#include <cwchar>

struct fileSpec_t;
struct LinkedList_t;

// Canonicalises path in place with the separator sep: "." and empty
// components vanish, ".." removes the component before it (never climbing
// above the start of the path).  A leading name prefix ("{" and two
// separators, "{" a double quote and two separators, or the first directly
// followed by the second) and up to three leading separators are kept, and
// so is a trailing separator.  The result is never longer than the path.
void DoCanon(char *path, char sep);

// Splits name at its first "/" into server and the remainder.  With rest,
// share receives the remainder up to the next "/" and *rest points into name
// at that "/" (or at its end); without rest, share receives the whole
// remainder.  server and share are folded to lower case.  When name holds no
// "/", server receives the whole name, share is only folded and *rest points
// at the end of name.
void parseUncName(char *name, char *server, char *share, char **rest);

// Shortens a path longer than max for display, in place: its head (through
// the first "/", the second when it begins with "/"), "..." and as much of
// its end, in whole components, as fits in max (at least the last one).  A
// path with nothing to leave out between head and last component, or whose
// shortened form would not be shorter, is left alone.
void strCompressPathName(char *path, unsigned short max);

// Longest text that InQuotes encloses, without its terminator.
constexpr unsigned IN_QUOTES_MAX_LEN = 1277;

// A non-empty text that holds a blank or a tab and is not already enclosed in
// double quotes gets a double quote at both ends, in place; the buffer needs
// room for two more characters.  Texts longer than IN_QUOTES_MAX_LEN are
// left alone.
void InQuotes(char *text);
void InQuotes(wchar_t *text);

// The directory to print before name: "" when dir is null, or when dir is "/"
// and name is null, empty or begins with "/"; dir otherwise.
const char *strCheckRoot(const char *dir, const char *name);

// File-system name comparisons.  With caseSensitive 1 StrCmp, else StriCmp.
int strStrCmpFS(const char *a, const char *b, int caseSensitive);
// StrCmp; traced under MAC_DETAIL.
int strStrCmpFS(const char *a, const char *b);
int strStrCmpFS(const char *a, const wchar_t *b);
// The first n bytes of a, taken as a string, against all of b (StrCmp);
// traced under FS.
int strStrnCmpFS(const char *a, const char *b, unsigned n);

// The first non-white character of s (null for null).
char *strStripLeadingSpaces(char *s);
// Cuts trailing white space in place.
void strStripTrailingSpaces(char *s);

// Replaces from by to in the first count characters of s.
void strConvertChar(char *s, char from, char to, unsigned count);

// Each byte of src up to its terminator as the big-endian pair (0, byte), as
// many pairs as fit in dstLen bytes; *outLen = bytes written.  No terminator.
void strLocalToUcs(const char *src, unsigned srcLen, char *dst, unsigned dstLen, unsigned *outLen);
// The second byte of each of the srcLen / 2 pairs of src (as many as dst
// holds with its terminator), terminated; *outLen = characters written.
void strUcsToLocal(const char *src, unsigned srcLen, char *dst, unsigned dstLen, unsigned *outLen);

// Case map: the low two bits of map[0] hold the mode (1 restore each
// character from its bit, 2 every case-bearing character was lower case, 0
// nothing to restore), then one bit per case-bearing character of the name,
// from bit 2 of map[0] on (1 = it was lower case).  Characters without case
// and multibyte characters take no bit; with asciiOnly neither do bytes of
// 0x80 and above.
constexpr unsigned char CASE_MAP_MODE_MASK = 0x03;
constexpr unsigned char CASE_MAP_NONE = 0;
constexpr unsigned char CASE_MAP_BITS = 1;
constexpr unsigned char CASE_MAP_ALL_LOWER = 2;

// Bytes a case map needs for a name of length characters.
constexpr unsigned caseMapSize(unsigned length) {
    return 1 + (length + 1) / 8;
}

// Folds name to upper case in place and fills map; *mapLen = bytes used.
void UpperCase(char *name, unsigned char *map, int *mapLen, int asciiOnly);
// Restores the case of name from map, in place.
void MixCase(char *name, const unsigned char *map, int mapLen, int asciiOnly);

// 144 when the file's path and name (high-level path followed by low-level
// name) is already in the list of handled names, else psIsHardLink's answer.
int CheckRedundancy(fileSpec_t *spec, LinkedList_t *done);
