// Character and string functions used throughout the library instead of the
// C library directly.  Every name exists for char text (NUL-terminated,
// multibyte in the code set of the current locale) and for wchar_t text;
// many also take one argument of each kind and convert one side.
//
// The char forms of the searching, case and case-insensitive functions are
// multibyte-aware: they step through the text character by character and
// give results in bytes of the given text, so a byte inside a multibyte
// character is never taken for a character of its own.
//
// Conversions never hand out a cut text or an error sentence as data: a
// conversion that fails, or whose result would not fit the caller's buffer,
// returns an error (null or -1) and leaves an empty text where it writes.
//
// Text handed out (StrDup, StrApp) comes from vudMalloc; the caller frees it
// with vudFree.
//
// Everything is reentrant except StrTok, which keeps process-wide state.
#pragma once

#include <cstddef>

// A StrCpy between char and wide text writes at most this many units plus
// the terminator into the caller's buffer; a longer result is an error.
constexpr unsigned STR_CONV_MAX = 2303;

// ---- Lengths -------------------------------------------------------------

unsigned StrLen(const char *text);    // bytes; 0 for null
unsigned StrLen(const wchar_t *text); // wide characters; 0 for null
unsigned StrLenInByte(const char *text);
unsigned StrLenInByte(const wchar_t *text); // 4 bytes per wide character
unsigned StrLenInChar(const char *text);    // an invalid byte counts as one character
unsigned StrLenInChar(const wchar_t *text);

// ---- Copy and append -----------------------------------------------------

// A null source copies nothing and gives null.  The mixed forms convert;
// they give null and an empty out when the source cannot be converted or the
// result is longer than STR_CONV_MAX units.
char *StrCpy(char *out, const char *src);
wchar_t *StrCpy(wchar_t *out, const wchar_t *src);
char *StrCpy(char *out, const wchar_t *src);
wchar_t *StrCpy(wchar_t *out, const char *src);

// At most n units, like strncpy (no terminator when the source is longer).
// The mixed forms give null and an empty out when the source cannot be
// converted.
char *StrnCpy(char *out, const char *src, unsigned n);
wchar_t *StrnCpy(wchar_t *out, const wchar_t *src, unsigned n);
char *StrnCpy(char *out, const wchar_t *src, unsigned n);
wchar_t *StrnCpy(wchar_t *out, const char *src, unsigned n);

// strcat/strncat; a source of the other kind is converted first.  Null, and
// dest unchanged, when the conversion fails.
char *StrCat(char *dest, const char *src);
wchar_t *StrCat(wchar_t *dest, const wchar_t *src);
char *StrCat(char *dest, const wchar_t *src);
wchar_t *StrCat(wchar_t *dest, const char *src);
char *StrnCat(char *dest, const char *src, unsigned n);
wchar_t *StrnCat(wchar_t *dest, const wchar_t *src, unsigned n);
char *StrnCat(char *dest, const wchar_t *src, unsigned n);
wchar_t *StrnCat(wchar_t *dest, const char *src, unsigned n);

// A new copy from vudMalloc; null for a null source, on no memory or when a
// conversion fails.  The forms with a first pointer argument choose the kind
// of the result and ignore that argument.
char *StrDup(const char *src);
wchar_t *StrDup(const wchar_t *src);
char *StrDup(char *kind, const wchar_t *src);
wchar_t *StrDup(wchar_t *kind, const char *src);

// New text = first followed by second, from vudMalloc; first is freed with
// vudFree and the new text returned.  Null when either argument is null, the
// conversion fails (w,c: also when second is empty) or on no memory; first is
// then left alone.
char *StrApp(char *first, const char *second);
char *StrApp(char *first, const wchar_t *second);
wchar_t *StrApp(wchar_t *first, const char *second);
wchar_t *StrApp(wchar_t *first, const wchar_t *second);

// ---- Compare -------------------------------------------------------------

// strcmp/wcscmp; a mixed pair converts the second argument.  A second
// argument that cannot be converted never compares equal.
int StrCmp(const char *a, const char *b);
int StrCmp(const wchar_t *a, const wchar_t *b);
int StrCmp(const char *a, const wchar_t *b);
int StrCmp(const wchar_t *a, const char *b);
int StrnCmp(const char *a, const char *b, unsigned n);
int StrnCmp(const wchar_t *a, const wchar_t *b, unsigned n);
int StrnCmp(const wchar_t *a, const char *b, unsigned n);

// Compare by towupper of each character.  Null second: 1 when first is not
// null, else 0; null first only: -1.  A shorter text that is a prefix of the
// other is less.  StrniCmp stops after n characters; n = 0 means no limit.
int StriCmp(const char *a, const char *b);
int StriCmp(const char *a, const wchar_t *b);
int StriCmp(const wchar_t *a, const char *b);
int StriCmp(const wchar_t *a, const wchar_t *b);
int StrniCmp(const char *a, const char *b, unsigned n);
int StrniCmp(const wchar_t *a, const char *b, unsigned n);
int StrniCmp(const wchar_t *a, const wchar_t *b, unsigned n);

// strcoll/wcscoll.  Null second: 1 when first is not null, else 0; null
// first only: -1.
int StrColl(const char *a, const char *b);
int StrColl(const wchar_t *a, const wchar_t *b);

// ---- Search --------------------------------------------------------------

// First (StrChr) or last (StrrChr) occurrence of c, the byte taken as a
// multibyte character.  Null when c does not occur or the text is not valid
// in the locale; the form with err sets it to 207 in the latter case, else 0.
char *StrChr(const char *text, int c);
wchar_t *StrChr(const wchar_t *text, wchar_t c);
char *StrrChr(const char *text, int c);
char *StrrChr(const char *text, int c, int *err);
wchar_t *StrrChr(const wchar_t *text, wchar_t c);

// First occurrence of either the lower-case or the upper-case form of c.
char *StriChr(const char *text, int c);
wchar_t *StriChr(const wchar_t *text, wchar_t c);

// First character of text that is in set; null when either is null or empty.
char *StrpBrk(const char *text, const char *set);
wchar_t *StrpBrk(const wchar_t *text, const wchar_t *set);

// Length of the initial segment made only of (StrSpn) or free of (StrcSpn)
// the characters of set: bytes for char text.  0 when either is null or empty.
unsigned StrSpn(const char *text, const char *set);
unsigned StrSpn(const wchar_t *text, const wchar_t *set);
unsigned StrcSpn(const char *text, const char *set);
unsigned StrcSpn(const wchar_t *text, const wchar_t *set);

// strstr/wcsstr; null when either is null or empty.
char *StrStr(const char *text, const char *sub);
wchar_t *StrStr(const wchar_t *text, const wchar_t *sub);

// Tokenizer.  Pass the text on the first call and null afterwards.  The
// char form writes terminators into the caller's text and returns pointers
// into it; its delimiters are single-byte characters.  Null when there is no
// further token, when a new text is empty or not valid in the locale, or when
// the delimiters are null (or, for wide text, empty).  One tokenization at a
// time per process.
char *StrTok(char *text, const char *delims);
wchar_t *StrTok(wchar_t *text, const wchar_t *delims);

// Replaces every occurrence of the character from by to, in place, over the
// whole text.  The char form replaces only one-byte characters; it changes
// nothing and gives -1 when the text is not valid in the locale or to is not
// a one-byte character.  0 otherwise, and for null.
int ReplaceChar(char *text, char from, char to);
int ReplaceChar(wchar_t *text, wchar_t from, wchar_t to);

// ---- Case ----------------------------------------------------------------

// In place by towupper/towlower.  The char forms give -1 and leave the text
// unchanged when it is not valid in the locale or the mapped text would need
// more bytes than the original; 0 otherwise and for null.  StrnUpper maps
// only the first n characters.
int StrUpper(char *text);
int StrUpper(wchar_t *text);
int StrLower(char *text);
int StrLower(wchar_t *text);
int StrnUpper(char *text, unsigned n);
int StrnUpper(wchar_t *text, unsigned n);

// Only a to z (A to Z) change, by clearing (setting) the bit 0x20.
char *StrUpper7Bit(char *text);
wchar_t *StrUpper7Bit(wchar_t *text);
char *StrLower7Bit(char *text);
wchar_t *StrLower7Bit(wchar_t *text);

// 1 when every character equals its upper-case (lower-case) form; 1 for null.
int IsStrUpper(const char *text);
int IsStrUpper(const wchar_t *text);
int IsStrLower(const char *text);
int IsStrLower(const wchar_t *text);

char ToUpper(char c);
wchar_t ToUpper(wchar_t c);
char ToLower(char c);
wchar_t ToLower(wchar_t c);

// ---- Classifiers (the byte 0 to 255, or the wide character) ---------------

int IsAlpha(char c);
int IsAlpha(wchar_t c);
int IsAlnum(char c);
int IsAlnum(wchar_t c);
int IsDigit(char c); // 0 to 9 only
int IsDigit(wchar_t c);
int IsSpace(char c);
int IsSpace(wchar_t c);
int IsUpper(char c);
int IsUpper(wchar_t c);
int IsLower(char c);
int IsLower(wchar_t c);
int IsPrint(char c);
int IsPrint(wchar_t c);
int IsGraph(char c);
int IsGraph(wchar_t c);
int IsCntrl(char c);
int IsCntrl(wchar_t c);
// The value of a hexadecimal digit (0-9, a-f, A-F), -1 for any other byte.
int HexDigitValue(char c);

// ---- Numbers -------------------------------------------------------------

long StrToL(const char *text, char **end, int base);
long StrToL(const wchar_t *text, wchar_t **end, int base);
unsigned long StrToUl(const char *text, char **end, int base);
unsigned long StrToUl(const wchar_t *text, wchar_t **end, int base);
long long StrToLL(const char *text, char **end, int base);
long long StrToLL(const wchar_t *text, wchar_t **end, int base);
unsigned long long StrToUll(const char *text, char **end, int base);
unsigned long long StrToUll(const wchar_t *text, wchar_t **end, int base);
double StrToD(const char *text, char **end);
double StrToD(const wchar_t *text, wchar_t **end);

// ---- Characters ----------------------------------------------------------

// The next character; an invalid byte counts as one.  Null when p is null or
// at the terminator.
char *CharAdv(const char *p);
wchar_t *CharAdv(const wchar_t *p);

// Bytes of the character at p: -1 invalid, 0 at the terminator; wide: 1.
int CharSize(const char *p);
int CharSize(const wchar_t *p);

// One character from one kind to another: the byte stored as is; one byte
// through mbtowc; one wide character through wctomb (out must hold
// MB_CUR_MAX bytes).  The number of units or bytes stored, 0 for NUL, -1 when
// it cannot be converted.
int CharConv(char *out, char in);
int CharConv(wchar_t *out, char in);
int CharConv(char *out, wchar_t in);

// 1 when every character of the text is one valid byte long; 0 for null or
// otherwise.  Wide text: always 0.
int IsSBCSStr(const char *text);
int IsSBCSStr(const wchar_t *text);

// Writes each of n bytes as two upper-case hexadecimal digits, then a
// terminator; out must hold 2 n + 1 units.  Gives out (wide: null on no memory).
char *hex2String(char *out, const unsigned char *bytes, unsigned n);
wchar_t *hex2String(wchar_t *out, const unsigned char *bytes, unsigned n);
