// Process locale and code sets: the locale, language and code-set names the
// message layer chooses its catalogue by, the number separators, the iconv
// converters between the local code set, UTF-8 and UCS-2, table conversions
// between UCS-2 and four single-byte code pages, and the locale-aware case
// mapping and number parsing behind the string functions.
//
// psEnvInit and psNlsInit set process-wide state; they run once at start-up
// (from newNlsGlobalObject) before other threads exist.
#pragma once

#include <cstdint>
#include <iconv.h>

// Values set by psEnvInit and psNlsInit.
extern char Locale[85];    // LANG, else the messages-category locale, else "C"
extern char Language[85];  // Locale up to its first ".", mapped
extern char vudLocale[85]; // Language in upper case when supported, else empty
extern char CodePage[85];  // code set of the locale, or "UTF-8" when forced
extern int32_t CodePageId; // 819, 850 or 367
extern char thousand_sep;
extern char decimal_sep;
extern char subsecond_sep;
extern int32_t actualNLSCode; // result of psEnvInit

// Results of psEnvInit.
constexpr int NLS_LANG_UNSUPPORTED = 1;
constexpr int NLS_LANG_SUPPORTED = 4;

// A converter handle that could not be opened, and the UTF-8 handle that
// means the catalogue text needs no conversion.
inline const iconv_t NLS_CONV_NONE = reinterpret_cast<iconv_t>(-1);
inline const iconv_t NLS_CONV_NOT_NEEDED = reinterpret_cast<iconv_t>(0);

// The code-set record: one per process, made by psNlsInit, freed by
// psNlsTerm.  The two reserved handles are always NLS_CONV_NONE.
struct nlsCodeSet_t {
    iconv_t localToUcs2;
    iconv_t ucs2ToLocal;
    iconv_t reserved1;
    iconv_t reserved2;
    iconv_t utf8ToLocal;
};

// The process's code-set record, null before psNlsInit and after psNlsTerm.
extern nlsCodeSet_t *nlsCodeSetP;

// Establishes the locale; mode 1 takes it from the environment, any other
// mode only queries the current one.  NLS_LANG_SUPPORTED or
// NLS_LANG_UNSUPPORTED.
int psEnvInit(int mode);

// Makes the code-set record once: 0 (also when it exists), -1 on no memory.
int psNlsInit();

// Closes the open converters and frees the record; 0.
int psNlsTerm();

// Converts inLen bytes of UTF-8 text to the local code set into out (outSize
// bytes, terminator included).  0 and *written = bytes stored before the
// terminator; -1 with an empty out when there is no usable converter, the
// input is not valid or does not fit.
int psUTF8ToLocal(const char *in, unsigned inLen, char *out, unsigned outSize, unsigned *written);

// The 256 UCS-2 values of a code page's bytes (0xFFFF: no mapping), for 367,
// 437, 819 and 850; null for any other code page.
const uint16_t *nlsGetUCSTable(int codePage);

// Results of the table conversions.
constexpr int NLS_NO_TABLE = -1;
constexpr int NLS_UNMAPPABLE = -2;
constexpr int NLS_OUT_TOO_SMALL = -3;

// UCS-2 (host byte order, inBytes bytes) to one byte per unit, terminated;
// out must hold inBytes / 2 + 1 bytes.  0 and *count = bytes stored; on any
// error out is left empty (when outSize > 0) and *count is 0.
int nlsUcsToLocal(int codePage, const uint16_t *in, unsigned inBytes, unsigned char *out,
                  unsigned outSize, unsigned *count);

// Each byte to its UCS-2 value (host byte order, no terminator); out must
// hold 2 * length bytes.  *count grows by 2 per byte on success and is left
// as it was on an error.
int nlsLocalToUcs(int codePage, const unsigned char *in, unsigned length, uint16_t *out,
                  unsigned outSize, unsigned *count);

// Case mapping of multibyte text in place through wide characters; see
// StrUpper in foundation/strings.h.  psStrnUpper maps the first n characters.
int psStrLower(char *text);
int psStrUpper(char *text);
int psStrnUpper(char *text, unsigned n);

unsigned long psStrToUl(const char *text, char **end, int base);
unsigned long psStrToUl(const wchar_t *text, wchar_t **end, int base);
long long psStrToLL(const char *text, char **end, int base);
long long psStrToLL(const wchar_t *text, wchar_t **end, int base);
unsigned long long psStrToUll(const char *text, char **end, int base);
unsigned long long psStrToUll(const wchar_t *text, wchar_t **end, int base);

// Domain names need no platform mapping: copies name to out; 0, or 109 for
// a null argument.
int psDomainCallBack(const char *name, char *out);

// Conversions between wide text and UCS-2 are not supported here: -1.
int cvtFromWide(const wchar_t *in, unsigned char *out, unsigned *outLen);
int cvtToWide(wchar_t *out, unsigned size, const unsigned char *bytes, unsigned length);
