// Process locale, code-set converters, UCS-2 code-page tables, case mapping
// and number parsing.
#include "messages/locale.h"

#include <cctype>
#include <climits>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <langinfo.h>
#include <strings.h>

#include "foundation/guarded_memory.h"
#include "messages/trace.h"

// Sets up the process's language and code page and converts text between code sets. psEnvInit
// reads the environment and fills the global names; psNlsInit then opens iconv converters for the
// CodePage it found, so it has to run second. psUTF8ToLocal works with those converters until
// psNlsTerm closes them. The UCS-2 functions need none of this, as they use constant tables picked
// by code page number, while case mapping follows the C library's current locale.
static const char trSrcFile[] = __FILE_NAME__;

char Locale[85];
char Language[85];
char vudLocale[85];
char CodePage[85];
// 367 is plain ASCII and stays in force until psNlsInit derives a number from CodePage.
int32_t CodePageId = 367;
char thousand_sep = ',';
char decimal_sep = '.';
char subsecond_sep = '.';
int32_t actualNLSCode = 0;

// Null means the converters are not set up: psNlsInit then creates them, and psUTF8ToLocal fails.
nlsCodeSet_t *nlsCodeSetP = nullptr;

namespace {

// Copies a name into one of the 85-byte name fields.
void setName(char (&field)[85], const char *value, size_t len) {
    // A longer name is cut to 84 bytes, so the field is always terminated. The source must not
    // overlap the field, because memcpy does the copying.
    if (len > sizeof(field) - 1)
        len = sizeof(field) - 1;
    memcpy(field, value, len);
    field[len] = '\0';
}

void setName(char (&field)[85], const char *value) {
    setName(field, value, strlen(value));
}

// Languages the message catalogues exist for, in their directory spelling.
const char *const kSupportedLanguages[] = {"EN_US", "CS_CZ", "DE_DE", "ES_ES", "FR_FR",
                                           "HU_HU", "IT_IT", "PL_PL", "PT_BR", "RU_RU",
                                           "ZH_CN", "ZH_TW", "KO_KR", "JA_JP"};

// With exactUpper, "EN_US" matches and "en_US" doesn't; without it, both do. psEnvInit uses the
// exact form to recognise a name that is already in catalogue spelling.
bool isSupported(const char *language, bool exactUpper) {
    for (const char *name : kSupportedLanguages)
        if (exactUpper ? strcmp(language, name) == 0 : strcasecmp(language, name) == 0)
            return true;
    return false;
}

// Short names and aliases some systems set in LANG.
struct LanguageAlias {
    const char *alias;
    const char *language;
};
// Compared with case and in full, so "ja" is replaced and "ja_JP" is left alone. The replacements
// are in upper case, which psEnvInit later uses when it chooses the code page.
const LanguageAlias kAliases[] = {
    {"C", "EN_US"},        {"POSIX", "EN_US"},  {"ja", "JA_JP"},
    {"japanese", "JA_JP"}, {"zh", "ZH_CN"},     {"chinese", "ZH_CN"},
    {"ko", "KO_KR"},       {"korean", "KO_KR"}, {"tchinese", "ZH_TW"},
};

bool isUtf8Name(const char *codeSet) {
    // The spelling "UTF8" is not in this list; psEnvInit turns it into "UTF-8" for a supported
    // language.
    return strcmp(codeSet, "UTF-8") == 0 || strcmp(codeSet, "utf-8") == 0 ||
           strcmp(codeSet, "utf8") == 0;
}

// A code-set name that is code page 850 by its number: "850" behind a
// prefix of letters, with or without a hyphen ("CP850", "CP-850").
bool isCodePage850(const char *codeSet) {
    size_t length = strlen(codeSet);
    // The last three characters must be "850" and what precedes them must be letters: "IBM850"
    // passes, while "1850" fails on its digit.
    if (length < 3 || strcmp(codeSet + length - 3, "850") != 0)
        return false;
    size_t prefix = length - 3;
    if (prefix > 0 && codeSet[prefix - 1] == '-')
        prefix--;
    for (size_t i = 0; i < prefix; i++)
        if (!isalpha(static_cast<unsigned char>(codeSet[i])))
            return false;
    return true;
}

// The code page of the C library's code-set name: 819, 850, else 367.
int32_t codePageIdOf(const char *codeSet) {
    if (strcmp(codeSet, "ISO8859-1") == 0 || strcmp(codeSet, "ISO-8859-1") == 0)
        return 819;
    if (isCodePage850(codeSet))
        return 850;
    // Every other code set, UTF-8 included, gets the ASCII number.
    return 367;
}

bool isOpen(iconv_t cd) {
    // Tells real iconv descriptors from the two marks, which must never reach iconv_close.
    return cd != NLS_CONV_NONE && cd != NLS_CONV_NOT_NEEDED;
}

// ---- UCS-2 tables ----------------------------------------------------------

constexpr uint16_t kNoMap = 0xFFFF;

// The array sits in a structure because a function can't return a bare array, and makeTable has to
// return one at compile time.
struct UcsTable {
    uint16_t v[256];
};

// Printable ASCII as itself, control characters unmapped, the upper half from
// high (null: unmapped; 819: the byte itself from 160 on).
constexpr UcsTable makeTable(const uint16_t *high, bool latin1) {
    UcsTable t{};
    for (int b = 0; b < 256; ++b) {
        // 127 is the delete character and counts as a control character, although it lies above
        // the printable range.
        if (b < 32 || b == 127)
            t.v[b] = kNoMap;
        else if (b < 127)
            t.v[b] = static_cast<uint16_t>(b);
        else if (latin1)
            t.v[b] = b < 160 ? kNoMap : static_cast<uint16_t>(b);
        else
            t.v[b] = high ? high[b - 128] : kNoMap;
    }
    return t;
}

// Entry i belongs to byte 128 + i. Byte 155 is entry 27, which is 0x00A2 here and 0x00F8 in the
// table for code page 850.
constexpr uint16_t kHigh437[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

constexpr uint16_t kHigh850[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2, 0x00C0, 0x00A9, 0x2563, 0x2551, 0x2557,
    0x255D, 0x00A2, 0x00A5, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x00A4, 0x00F0, 0x00D0, 0x00CA, 0x00CB,
    0x00C8, 0x0131, 0x00CD, 0x00CE, 0x00CF, 0x2518, 0x250C, 0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580,
    0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE, 0x00DE, 0x00DA, 0x00DB, 0x00D9,
    0x00FD, 0x00DD, 0x00AF, 0x00B4, 0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6, 0x00A7, 0x00F7, 0x00B8,
    0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0,
};

// Built by the compiler, so the tables need no set-up call and threads can read them without a
// lock.
constexpr UcsTable kTable367 = makeTable(nullptr, false);
constexpr UcsTable kTable437 = makeTable(kHigh437, false);
constexpr UcsTable kTable819 = makeTable(nullptr, true);
constexpr UcsTable kTable850 = makeTable(kHigh850, false);

// The byte of code page cp for the UCS-2 unit u; false when it has none.
bool ucsToByte(int cp, const uint16_t *table, uint16_t u, unsigned char *out) {
    // The unmapped mark is refused first, so that it can't be looked up as if it were a character.
    if (u == kNoMap)
        return false;
    switch (cp) {
    case 367:
        // The ranges here and for 819 mirror makeTable, so a unit converts to a byte exactly when
        // that byte converts back to the unit.
        if (u < 32 || u > 126)
            return false;
        *out = static_cast<unsigned char>(u);
        return true;
    case 819:
        if (u <= 31 || (u >= 127 && u <= 159) || u > 255)
            return false;
        *out = static_cast<unsigned char>(u);
        return true;
    default: // 437, 850
        if (u < 32 || u == 127)
            return false;
        if (u <= 126) {
            *out = static_cast<unsigned char>(u);
            return true;
        }
        // A search by value, since the tables run from byte to unit. For 850 the unit 0x00F8 is
        // found at byte 155; for 437 it is not in the table and the result is false.
        for (int b = 128; b < 256; ++b) {
            if (table[b] == u) {
                *out = static_cast<unsigned char>(b);
                return true;
            }
        }
        return false;
    }
}

// ---- Case mapping ------------------------------------------------------------

// Maps the first maxChars characters of a multibyte text in place.  The text
// is left unchanged, with -1, when it is not valid in the locale or the
// mapped form would need more bytes than the text has.  A character whose
// other-case form the code set cannot hold stays as it is.
int caseMap(char *text, size_t maxChars, bool upper) {
    if (text == nullptr)
        return 0;
    const size_t len = strlen(text);
    // Most texts fit here and need no allocation. The result is built apart from the input, so
    // that a failure halfway leaves the text as it was.
    char stackOut[2304];
    char *out = stackOut;
    if (len + 1 > sizeof(stackOut)) {
        // The allocator takes an unsigned size, so a length that wouldn't fit together with the
        // guard bytes is refused before the cast could shorten it.
        if (len >= UINT32_MAX - VUD_GUARD_OVERHEAD - 1)
            return -1;
        out = static_cast<char *>(VUD_MALLOC(static_cast<unsigned>(len + 1)));
        if (out == nullptr)
            return -1;
    }
    int rc = 0;
    size_t used = 0;
    size_t chars = 0;
    mbstate_t in{};
    mbstate_t outSt{};
    for (const char *p = text; *p;) {
        wchar_t wc;
        size_t n = mbrtowc(&wc, p, static_cast<size_t>(text + len - p), &in);
        // Invalid bytes, a character cut off at the end and an unexpected zero all end the mapping
        // with -1.
        if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2) || n == 0) {
            rc = -1;
            break;
        }
        char buf[MB_LEN_MAX];
        size_t m = static_cast<size_t>(-1);
        if (chars < maxChars) {
            wint_t mapped =
                upper ? towupper(static_cast<wint_t>(wc)) : towlower(static_cast<wint_t>(wc));
            // wcrtomb may leave its state undefined when it fails, so it works on a copy that is
            // kept only after success.
            mbstate_t trial = outSt;
            m = wcrtomb(buf, static_cast<wchar_t>(mapped), &trial);
            if (m != static_cast<size_t>(-1))
                outSt = trial;
        }
        // Reached past maxChars and when the mapped character has no form in the code set. The
        // original bytes are copied.
        if (m == static_cast<size_t>(-1)) {
            memcpy(buf, p, n);
            m = n;
        }
        // Checked against the whole length, so one character may grow if others shrink. If a
        // two-byte character maps to a three-byte one and is the entire text, 0 + 3 exceeds 2 and
        // the call fails.
        if (used + m > len) {
            rc = -1;
            break;
        }
        memcpy(out + used, buf, m);
        used += m;
        p += n;
        ++chars;
    }
    if (rc == 0) {
        // The only place that changes the caller's text, reached when every character went
        // through. The result may be shorter, so the terminator is set anew.
        memcpy(text, out, used);
        text[used] = '\0';
    }
    if (out != stackOut)
        VUD_FREE(out);
    return rc;
}

} // namespace

// ---- Locale --------------------------------------------------------------------

int psEnvInit(int mode) {
    // Mode 1 adopts the locale of the environment. In other modes the null pointer makes setlocale
    // a query, so the current locale is read but not changed.
    const char *source = mode == 1 ? "" : nullptr;
    setlocale(LC_ALL, source);

    const struct lconv *lc = localeconv();
    // The separators are copied out, because localeconv returns storage that later calls may
    // overwrite. The "C" locale has an empty thousands separator, which becomes a comma.
    thousand_sep = (lc->thousands_sep && *lc->thousands_sep) ? lc->thousands_sep[0] : ',';
    decimal_sep = (lc->decimal_point && *lc->decimal_point) ? lc->decimal_point[0] : '.';
    subsecond_sep = decimal_sep;

    const char *codeSet = nl_langinfo(CODESET);
    // Copied before the setlocale call for LC_CTYPE below, so CodePage reflects the locale as
    // first set.
    setName(CodePage, codeSet ? codeSet : "");

    const char *lang = getenv("LANG");
    // LANG comes first even when other variables decided what setlocale chose. An empty value
    // counts as unset, and "C" is the last resort.
    if (lang == nullptr || *lang == '\0')
        lang = setlocale(LC_MESSAGES, source);
    if (lang == nullptr || *lang == '\0')
        lang = "C";
    setName(Locale, lang);

    const char *dot = strchr(Locale, '.');
    // "de_DE.UTF-8" gives Language "de_DE", and further down vudLocale "DE_DE".
    setName(Language, Locale, dot ? static_cast<size_t>(dot - Locale) : strlen(Locale));
    for (const LanguageAlias &a : kAliases) {
        if (strcmp(Language, a.alias) == 0) {
            // The plain "C" locale classifies only ASCII characters, so character handling moves
            // to en_US. Where that locale is not installed, setlocale changes nothing.
            if (mode == 1 && (strcmp(a.alias, "C") == 0 || strcmp(a.alias, "POSIX") == 0))
                setlocale(LC_CTYPE, "en_US");
            setName(Language, a.language);
            break;
        }
    }

    // Emptied first, so an unsupported language leaves no name behind from an earlier call.
    vudLocale[0] = '\0';
    if (!isSupported(Language, false)) {
        actualNLSCode = NLS_LANG_UNSUPPORTED;
        return actualNLSCode;
    }
    size_t i = 0;
    // Both fields have the same size and Language is terminated, so the index stays in bounds.
    for (; Language[i]; ++i)
        vudLocale[i] = static_cast<char>(toupper(static_cast<unsigned char>(Language[i])));
    vudLocale[i] = '\0';

    // Language is in exact upper case after an alias was replaced, or when LANG was spelled that
    // way. With LANG=C it is "EN_US" and the code page becomes UTF-8; with LANG=de_DE.ISO-8859-1
    // it is "de_DE" and the reported code set stays.
    if (strcmp(CodePage, "UTF-8") == 0 || strcmp(CodePage, "UTF8") == 0 ||
        isSupported(Language, true))
        setName(CodePage, "UTF-8");
    actualNLSCode = NLS_LANG_SUPPORTED;
    return actualNLSCode;
}

int psNlsInit() {
    // A second call keeps the open converters, even if CodePage has changed since. To switch,
    // psNlsTerm must run first.
    if (nlsCodeSetP != nullptr)
        return 0;
    nlsCodeSet_t *rec = static_cast<nlsCodeSet_t *>(VUD_MALLOC(sizeof(nlsCodeSet_t)));
    if (rec == nullptr)
        return -1;
    // A code set that iconv doesn't know is not an error here: the call still returns 0, and the
    // failure shows when that converter is needed.
    rec->localToUcs2 = iconv_open("UCS-2", CodePage);
    rec->ucs2ToLocal = iconv_open(CodePage, "UCS-2");
    rec->reserved1 = NLS_CONV_NONE;
    rec->reserved2 = NLS_CONV_NONE;
    CodePageId = codePageIdOf(CodePage);
    // For these cases psUTF8ToLocal copies the bytes unchanged. That covers the language "en_US"
    // whatever its code page is.
    if (isUtf8Name(CodePage) || strcmp(Language, "en_US") == 0)
        rec->utf8ToLocal = NLS_CONV_NOT_NEEDED;
    else
        rec->utf8ToLocal = iconv_open(CodePage, "UTF-8");
    // Set last, when all fields have their values, because a non-null pointer means ready to use.
    nlsCodeSetP = rec;
    return 0;
}

int psNlsTerm() {
    nlsCodeSet_t *rec = nlsCodeSetP;
    if (rec == nullptr)
        return 0;
    // Cleared before the handles are closed, so the global never points at a freed record and
    // psNlsInit can start afresh.
    nlsCodeSetP = nullptr;
    iconv_t handles[] = {rec->localToUcs2, rec->ucs2ToLocal, rec->reserved1, rec->reserved2,
                         rec->utf8ToLocal};
    for (iconv_t cd : handles)
        if (isOpen(cd))
            iconv_close(cd);
    VUD_FREE(rec);
    return 0;
}

int psUTF8ToLocal(const char *in, unsigned inLen, char *out, unsigned outSize, unsigned *written) {
    // Count and output are set to empty before anything can fail, so a caller that ignores the
    // result still finds a terminated string, provided it gave a buffer.
    if (written != nullptr)
        *written = 0;
    if (out == nullptr || outSize == 0)
        return -1;
    out[0] = '\0';
    if (in == nullptr || nlsCodeSetP == nullptr || nlsCodeSetP->utf8ToLocal == NLS_CONV_NONE)
        return -1;

    iconv_t cd = nlsCodeSetP->utf8ToLocal;
    if (cd == NLS_CONV_NOT_NEEDED) {
        // The local code set is UTF-8: the text is taken as it is.
        if (inLen > outSize - 1)
            return -1;
        memcpy(out, in, inLen);
        out[inLen] = '\0';
        if (written != nullptr)
            *written = inLen;
        return 0;
    }

    // Returns the converter to its initial state, which an earlier failed call may have left in
    // the middle of a sequence. The descriptor is shared, so two conversions must not run at the
    // same time.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char *inp = const_cast<char *>(in);
    size_t inLeft = inLen;
    char *outp = out;
    size_t outLeft = outSize - 1; // room for the terminator
    size_t r = iconv(cd, &inp, &inLeft, &outp, &outLeft);
    // Success means that all input was consumed and that the closing call, which writes any final
    // shift sequence a stateful code set needs, also had room.
    bool ok = r != static_cast<size_t>(-1) && inLeft == 0 &&
              iconv(cd, nullptr, nullptr, &outp, &outLeft) != static_cast<size_t>(-1);
    *outp = '\0';
    unsigned count = static_cast<unsigned>(outp - out);

    if (TR_NLS) {
        // The input comes with a length and need not be terminated, so the trace prints a
        // terminated copy. If there is no memory for it, just the trace line is lost.
        char *inCopy = static_cast<char *>(VUD_MALLOC(inLen + 1));
        if (inCopy != nullptr) {
            memcpy(inCopy, in, inLen);
            inCopy[inLen] = '\0';
            TRACE(TR_NLS, " In remainder %d Out count %d \n   InBuf '%s', \n  outBuf '%s'\n",
                  (int)inLeft, (int)count, inCopy, out);
            VUD_FREE(inCopy);
        }
    }
    if (!ok) {
        TRACE(TR_NLS, " inBuf is not completely consumed\n");
        // A partial conversion is discarded; the caller gets the whole text or an empty one.
        out[0] = '\0';
        return -1;
    }
    if (written != nullptr)
        *written = count;
    return 0;
}

// ---- UCS-2 code pages ------------------------------------------------------------

const uint16_t *nlsGetUCSTable(int codePage) {
    switch (codePage) {
    case 367:
        return kTable367.v;
    case 437:
        return kTable437.v;
    case 819:
        return kTable819.v;
    case 850:
        return kTable850.v;
    default:
        return nullptr;
    }
}

int nlsUcsToLocal(int codePage, const uint16_t *in, unsigned inBytes, unsigned char *out,
                  unsigned outSize, unsigned *count) {
    if (count != nullptr)
        *count = 0;
    const uint16_t *table = nlsGetUCSTable(codePage);
    int rc = 0;
    // An odd last byte is ignored. Eight input bytes are 4 units and need an output of at least 5
    // bytes, one for each unit and one for the terminator.
    const unsigned units = inBytes / 2;
    if (table == nullptr)
        rc = NLS_NO_TABLE;
    else if (out == nullptr || outSize < units + 1)
        rc = NLS_OUT_TOO_SMALL;
    // Stops at the first unit without a byte. What was written so far is then hidden by the
    // terminator placed at the start of the output.
    for (unsigned i = 0; rc == 0 && i < units; ++i)
        if (!ucsToByte(codePage, table, in[i], &out[i]))
            rc = NLS_UNMAPPABLE;
    if (rc != 0) {
        if (out != nullptr && outSize > 0)
            out[0] = '\0';
        return rc;
    }
    out[units] = '\0';
    if (count != nullptr)
        *count = units;
    return 0;
}

int nlsLocalToUcs(int codePage, const unsigned char *in, unsigned length, uint16_t *out,
                  unsigned outSize, unsigned *count) {
    const uint16_t *table = nlsGetUCSTable(codePage);
    if (table == nullptr)
        return NLS_NO_TABLE;
    // outSize is in bytes and each character takes two. Halving it, instead of doubling length,
    // avoids overflow for large lengths. A null output is accepted when there is nothing to
    // convert.
    if (outSize / 2 < length || (length > 0 && out == nullptr))
        return NLS_OUT_TOO_SMALL;
    for (unsigned i = 0; i < length; ++i) {
        uint16_t u = table[in[i]];
        // Units already stored stay in the output on this path, and the count is left as it was,
        // so the output counts only when 0 is returned.
        if (u == kNoMap)
            return NLS_UNMAPPABLE;
        out[i] = u;
    }
    if (count != nullptr)
        *count += 2 * length;
    return 0;
}

// ---- Case and numbers -------------------------------------------------------------

int psStrLower(char *text) {
    // SIZE_MAX sets no limit on characters, so the whole text is mapped.
    return caseMap(text, SIZE_MAX, false);
}
int psStrUpper(char *text) {
    return caseMap(text, SIZE_MAX, true);
}
int psStrnUpper(char *text, unsigned n) {
    // n counts characters, not bytes. The rest of the text is still decoded and copied, so invalid
    // bytes after the first n characters also give -1.
    return caseMap(text, n, true);
}

unsigned long psStrToUl(const char *text, char **end, int base) {
    // Follows the C library: a value too large gives ULONG_MAX with errno set to ERANGE, and "-1"
    // is accepted and wraps to ULONG_MAX. A caller that must tell these apart clears errno first
    // and checks the sign itself.
    return strtoul(text, end, base);
}
unsigned long psStrToUl(const wchar_t *text, wchar_t **end, int base) {
    return wcstoul(text, end, base);
}
long long psStrToLL(const char *text, char **end, int base) {
    // Out of range gives LLONG_MAX or LLONG_MIN with ERANGE. Text without digits gives 0, and only
    // `end`, left at the start of the text, tells that from a real zero.
    return strtoll(text, end, base);
}
long long psStrToLL(const wchar_t *text, wchar_t **end, int base) {
    return wcstoll(text, end, base);
}
unsigned long long psStrToUll(const char *text, char **end, int base) {
    return strtoull(text, end, base);
}
unsigned long long psStrToUll(const wchar_t *text, wchar_t **end, int base) {
    return wcstoull(text, end, base);
}

int psDomainCallBack(const char *name, char *out) {
    if (name == nullptr || out == nullptr)
        return 109;
    strcpy(out, name);
    return 0;
}

int cvtFromWide(const wchar_t *, unsigned char *, unsigned *) {
    return -1;
}
int cvtToWide(wchar_t *, unsigned, const unsigned char *, unsigned) {
    return -1;
}
