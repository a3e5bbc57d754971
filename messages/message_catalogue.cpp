// The message object: choosing and opening the catalogues, reading and
// parsing catalogue texts, the message caches and the output callbacks.
#include "messages/message_catalogue.h"

#include "foundation/global_rc.h"
#include "foundation/guarded_memory.h"
#include "messages/display_formats.h"
#include "messages/locale.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "platform/platform_functions.h"

#include <cctype>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <sys/auxv.h>
#include <unistd.h>

static const char trSrcFile[] = __FILE_NAME__;

const char NLS_REPOS_FILE[] = "vudclientV3.cat";

// What catgets hands back when the catalogue has no such message.
static const char NLS_DEFAULT_TEXT[] =
    "QRM1111M Error retrieving message %d from vudclientV3.cat.\n";

// Source name shown in the internal-error message of this layer.
static const char NLS_SOURCE[] = "ymsgrtrv";

// catopen reports failure with this same value, so a failed open and a closed catalogue look
// alike. A zero handle does not count as closed.
#define NLS_CAT_CLOSED ((nl_catd)-1)

// The single message object. Its caches, catalogue handles and workBuf are shared by the functions
// below, and GetMsg takes no lock itself, so nlGetMsgSev and nlresponse hold nls_mutex around it.
nlsObject_t nlsGlobalObject;
// Created by the first initMsgSys and destroyed by termMsgSys. While it is null, nlGetMsgSev and
// nlresponse return their error values without touching the object.
MutexDesc *nls_mutex;

int nlsReposConvert;
int nlsOemLogMsgs;
int nlsOemDisplay;
int nlsAnsiInput;

// nlsAlive: the object exists (between newNlsGlobalObject and
// destroyNlsGlobalObject).  nlsEverCreated: its fields are valid, so a new
// creation must release what the previous one held.
static bool nlsAlive;
// Stays true after destroyNlsGlobalObject. Until it is set, the handles hold zero from static
// initialisation, which must not reach catclose.
static bool nlsEverCreated;

// openCat uses this to turn a two-letter language into a catalogue directory. The comparison is
// exact, so "DE" gives DE_DE while "de" matches no row.
const nlsLangRow lang2To5[13] = {{"CZ", "CS_CZ"}, {"DE", "DE_DE"}, {"EN", "EN_US"}, {"ES", "ES_ES"},
                                 {"FR", "FR_FR"}, {"HU", "HU_HU"}, {"IT", "IT_IT"}, {"JA", "JA_JP"},
                                 {"KO", "KO_KR"}, {"PL", "PL_PL"}, {"PT", "PT_BR"}, {"RU", "RU_RU"},
                                 {"ZH", "ZH_CN"}};

// True when the process runs with rights its caller may lack. AT_SECURE is the kernel's own flag
// and also covers cases such as file capabilities, where the user and group ids are equal.
bool nlsSecureMode() {
    return getauxval(AT_SECURE) != 0 || getuid() != geteuid() || getgid() != getegid();
}

// Copies with truncation and terminates the result whenever size is above zero: with size 4,
// "ABCDE" becomes "ABC". src must not be null or overlap dst.
static void copyText(char *dst, size_t size, const char *src) {
    if (size == 0)
        return;
    size_t n = strlen(src);
    if (n >= size)
        n = size - 1;
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// ---------------------------------------------------------------------------
// Output callbacks

int outDeflt(const char *text) {
    if (text)
        fputs(text, stdout);
    return 0;
}

// Passes a text to the callback registered for its severity. Null texts and severities outside 0
// to NLS_OUT_FUNCS - 1 are dropped silently, as is the text when memory runs out.
void msgOut(int severity, const char *text) {
    if (!text || severity < 0 || severity >= NLS_OUT_FUNCS)
        return;
    // The callback gets its own copy because text is often workBuf, which a nested showBuiltIn
    // would overwrite. The copy is freed right after the call, so a callback must not keep the
    // pointer.
    char *copy = static_cast<char *>(VUD_MALLOC(NLS_MAX_OUT_TEXT + 1));
    if (!copy)
        return;
    copyText(copy, NLS_MAX_OUT_TEXT + 1, text);
    // The slots are null until newNlsGlobalObject has filled them, so output before that goes to
    // stdout.
    nlsOutFunc fn = nlsGlobalObject.outFunc[severity];
    (fn ? fn : outDeflt)(copy);
    VUD_FREE(copy);
}

// Shows a text that does not depend on any catalogue, which is what failures to open or read one
// need. The formatted text stays in workBuf afterwards, and readMsg relies on that to trace and
// log the same words.
void nlsObject_t::showBuiltIn(int severity, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    vsnprintf(workBuf, sizeof workBuf, format, ap);
    va_end(ap);
    msgOut(severity, workBuf);
}

// ---------------------------------------------------------------------------
// Creation and teardown

nlsObject_t *newNlsGlobalObject(nlsOutFunc *callbacks, int localeMode) {
    // The object is static, so the returned pointer must not be freed, and every creation returns
    // the same address.
    nlsObject_t *o = &nlsGlobalObject;
    if (nlsEverCreated) {
        // A second creation starts afresh; release what the old one held.
        o->FlushNLSCache(&o->mainCache);
        o->FlushNLSCache(&o->engCache);
        if (o->reposName)
            VUD_FREE(o->reposName);
        if (o->localCatP != NLS_CAT_CLOSED)
            catclose(o->localCatP);
        // Both handles may name one open catalogue, as initMsgSys makes them equal when it uses
        // English for both. The comparison keeps it from being closed twice.
        if (o->eitherCatP != NLS_CAT_CLOSED && o->eitherCatP != o->localCatP)
            catclose(o->eitherCatP);
    }
    memset(o, 0, sizeof *o);
    // The memset left zero in both handles, which would pass for an open catalogue, so they are
    // marked closed explicitly.
    o->localCatP = NLS_CAT_CLOSED;
    o->eitherCatP = NLS_CAT_CLOSED;
    nlsEverCreated = true;
    // Stays false until everything below has worked, so that getNlsGlobalObjectHandle returns null
    // after a failed psNlsInit.
    nlsAlive = false;

    psEnvInit(localeMode);
    if (psNlsInit() != 0)
        return nullptr;
    o->schedLineStart = 1;
    // callbacks may be null; otherwise it must have NLS_OUT_FUNCS entries, of which null ones fall
    // back to outDeflt.
    for (int i = 0; i < NLS_OUT_FUNCS; i++)
        o->outFunc[i] = (callbacks && callbacks[i]) ? callbacks[i] : outDeflt;
    strcpy(o->msgPrefix, "QRM");
    nlsAlive = true;
    return o;
}

nlsObject_t *getNlsGlobalObjectHandle() {
    return nlsAlive ? &nlsGlobalObject : nullptr;
}

void setNlsGlobalObjectMsgPrefix(const char *prefix) {
    if (prefix)
        copyText(nlsGlobalObject.msgPrefix, sizeof nlsGlobalObject.msgPrefix, prefix);
}

// Frees the cached records, so any pointer obtained from GetMsg is dangling afterwards.
void destroyNlsGlobalCache() {
    nlsGlobalObject.FlushNLSCache(&nlsGlobalObject.mainCache);
    nlsGlobalObject.FlushNLSCache(&nlsGlobalObject.engCache);
}

// Releases the caches and the repository name but leaves the catalogue handles and the mutex
// alone; those belong to termMsgSys, reached through nlterm.
void destroyNlsGlobalObject() {
    destroyNlsGlobalCache();
    if (nlsGlobalObject.reposName) {
        VUD_FREE(nlsGlobalObject.reposName);
        // Must be cleared, because nlsEverCreated stays true and a later newNlsGlobalObject would
        // free the old pointer again.
        nlsGlobalObject.reposName = nullptr;
    }
    psNlsTerm();
    nlsAlive = false;
}

// ---------------------------------------------------------------------------
// Initialisation

int NlinitSetup(const char *language, const char *reposFile, int cacheSize, const char *dsdir,
                cliType_t clientType, unsigned dateFmt, unsigned timeFmt, unsigned numberFmt,
                nlsReturnInfo_t *info) {
    // The formats are applied on every call, even when the message system is already up. Only the
    // opening of the catalogues below is limited to the first successful start.
    info->dateFmt = dateFmt;
    info->timeFmt = timeFmt;
    info->numberFmt = numberFmt;
    setDateFmt(static_cast<int>(dateFmt));
    setTimeFmt(static_cast<int>(timeFmt));
    setNumberFmt(static_cast<int>(numberFmt));
    if (nlsGlobalObject.initialised)
        return 0;
    if (!reposFile || !*reposFile)
        reposFile = NLS_REPOS_FILE;
    // info->locale enters holding the requested language and is overwritten only when initMsgSys
    // takes the locale from the process or falls back to English.
    return nlsGlobalObject.initMsgSys(language, reposFile, clientType, cacheSize, dsdir,
                                      info->locale);
}

int nlinit(const char *language, int cacheSize, const char *dsdir, cliType_t clientType,
           unsigned dateFmt, unsigned timeFmt, unsigned numberFmt, nlsReturnInfo_t *info,
           const char *reposFile) {
    // An empty language is refused here, although initMsgSys itself would accept one and use the
    // English catalogue for everything.
    if (!language || !*language)
        return NLS_RC_NO_CATALOGUE;
    nlsReturnInfo_t local;
    if (!info)
        info = &local;
    copyText(info->locale, sizeof info->locale, language);
    nlsGlobalObject.clientType = clientType;
    date_fmt = dateFmt;
    time_fmt = timeFmt;
    number_fmt = numberFmt;

    // Inverted on purpose of the flag's sense: conversion in nlsParseMsg is on unless the test
    // flag is set, whereas the three flags below are taken over directly.
    nlsReposConvert = !TEST_ANSINLSREPOS.set;
    nlsOemLogMsgs = TEST_OEMLOGMSGS.set;
    nlsOemDisplay = TEST_OEMDISPLAY.set;
    nlsAnsiInput = TEST_ANSIINPUT.set;

    int rc = NlinitSetup(language, reposFile, cacheSize, dsdir, clientType, dateFmt, timeFmt,
                         numberFmt, info);
    setDateFmt(static_cast<int>(dateFmt));
    setTimeFmt(static_cast<int>(timeFmt));
    setNumberFmt(static_cast<int>(numberFmt));
    // Only a successful start counts as initialised, so that a later nlinit
    // tries the catalogues again instead of reporting success.
    if (rc == 0)
        nlsGlobalObject.initialised = 1;
    return rc;
}

// Converts with the current locale. A null input yields an empty string and counts as success; a
// character the locale cannot express yields false.
static bool wideToMb(const wchar_t *in, char *out, size_t size) {
    out[0] = '\0';
    if (!in)
        return true;
    mbstate_t st{};
    const wchar_t *p = in;
    // One byte is held back because wcsrtombs writes no terminator when the output fills the
    // limit; the terminator is then set at out[n].
    size_t n = wcsrtombs(out, &p, size - 1, &st);
    if (n == static_cast<size_t>(-1))
        return false;
    out[n] = '\0';
    return true;
}

int nlinit(const wchar_t *language, int cacheSize, const wchar_t *dsdir, cliType_t clientType,
           unsigned dateFmt, unsigned timeFmt, unsigned numberFmt, nlsReturnInfo_t *info,
           const wchar_t *reposFile) {
    char lang[1281], dir[1026], repos[1026];
    if (!language || !*language)
        return NLS_RC_NO_CATALOGUE;
    if (!wideToMb(language, lang, sizeof lang) || !wideToMb(dsdir, dir, sizeof dir) ||
        !wideToMb(reposFile, repos, sizeof repos))
        return NLS_RC_NO_CATALOGUE;
    // The narrow nlinit must see null, not an empty buffer, when no repository was given, so that
    // the argument keeps its meaning.
    return nlinit(lang, cacheSize, dir, clientType, dateFmt, timeFmt, numberFmt, info,
                  reposFile ? repos : nullptr);
}

// Opens the English catalogue first, since it is the fallback for everything else and its absence
// is the only catalogue failure that makes the start fail. The local catalogue comes second; if it
// cannot be opened, a warning is shown, both handles point at the English one and the result is
// still 0.
int nlsObject_t::initMsgSys(const char *language, const char *reposFile, cliType_t type,
                            int cacheSz, const char *dsdir, char *outLocale) {
    if (!language)
        language = "";
    if (!dsdir)
        dsdir = "";
    if (strlen(language) > NLS_MAX_PATH || strlen(dsdir) > 1024)
        return NLS_RC_NO_CATALOGUE;

    // This becomes the second argument of setlocale. Null only queries, so for these two client
    // types the process locale stays as the application set it; the empty string adopts the locale
    // from the environment.
    const char *source = (type == ctCLAPI || type == ctUtlAppl) ? nullptr : "";

    localCatP = NLS_CAT_CLOSED;
    cacheSize = cacheSz;
    // The mutex survives a repeated initialisation and is made only when termMsgSys has removed it
    // or none existed yet.
    if (!nls_mutex) {
        nls_mutex = pkCreateMutex();
        if (!nls_mutex)
            return NLS_RC_NO_CATALOGUE;
    }

    const char *localFile = NLS_REPOS_FILE;
    const char *englishFile = NLS_REPOS_FILE;
    if (*language) {
        // Cached records carry texts of the catalogues used so far and would otherwise be returned
        // in the old language.
        FlushNLSCache(&mainCache);
        FlushNLSCache(&engCache);
        // For this range of client types, language carries the file name of the local catalogue
        // and reposFile that of the English one. The others use the default name for both.
        if (type >= ctUtlAppl && type <= ctGUIUtlAppl) {
            localFile = language;
            englishFile = reposFile ? reposFile : "";
        }
    }

    if (openCat(dsdir, "EN_US", englishFile, &eitherCatP) != 0) {
        showBuiltIn(NLS_SEV_W,
                    "QRM0102W Unable to open the message repository %s. The American English "
                    "repository will be used instead.\n",
                    reposName ? reposName : "");
        return NLS_RC_NO_CATALOGUE;
    }

    if (!*language || !reposFile || !*reposFile) {
        // With no language or repository there is nothing local to open. Equal handles also tell
        // GetMsg that a second lookup would be pointless.
        localCatP = eitherCatP;
        return 0;
    }

    if (reposName)
        VUD_FREE(reposName);
    reposName = static_cast<char *>(VUD_MALLOC(strlen(language) + 1));
    if (reposName)
        strcpy(reposName, language);

    bool opened = false;
    bool utf8Failed = nlsCodeSetP && nlsCodeSetP->utf8ToLocal == NLS_CONV_NONE;
    if (vudLocale[0]) {
        // Without a converter, local texts could not be turned into the code set of the process,
        // so the EN_US directory is used in place of the locale's own.
        if (utf8Failed) {
            showBuiltIn(NLS_SEV_W,
                        "QRM0121W Unable to open the iconv converter for the message repository "
                        "%s. The American English repository will be used instead.\n",
                        CodePage);
            opened = openCat(dsdir, "EN_US", localFile, &localCatP) == 0;
        } else {
            opened = openCat(dsdir, vudLocale, localFile, &localCatP) == 0;
        }
    } else {
        setlocale(LC_ALL, source);
        const char *msgLocale = setlocale(LC_MESSAGES, nullptr);
        if (!msgLocale || !*msgLocale)
            msgLocale = "C";
        // The C locale names no language, so no local catalogue is tried; opened stays false and
        // the English fallback below applies.
        if (strcmp(msgLocale, "C") != 0) {
            char name[sizeof vudLocale];
            copyText(name, sizeof name, msgLocale);
            size_t i = 0;
            // The catalogue directories are named in upper case, while the caller gets the locale
            // in its original spelling: "de_DE.UTF-8" is reported unchanged, but searched as
            // "DE_DE.UTF-8", which openCat then shortens to "DE_DE".
            for (; name[i]; i++)
                vudLocale[i] = static_cast<char>(toupper(static_cast<unsigned char>(name[i])));
            vudLocale[i] = '\0';
            copyText(outLocale, sizeof(nlsReturnInfo_t::locale), name);
            opened = openCat(dsdir, utf8Failed ? "EN_US" : vudLocale, localFile, &localCatP) == 0;
        }
    }
    if (opened)
        return 0;

    // The local catalogue is missing: warn and use the English one.
    copyText(vudLocale, sizeof vudLocale, "EN_US");
    copyText(outLocale, sizeof(nlsReturnInfo_t::locale), "EN_US");
    localCatP = eitherCatP;
    bool tooLong = strlen(dsdir) + strlen(language) + strlen(localFile) + 2 > NLS_MAX_PATH;
    // By now reposName normally holds the last path that openCat tried. For an overlong path
    // openCat returns before storing one, hence the question marks.
    showBuiltIn(NLS_SEV_W,
                "QRM0102W Unable to open the message repository %s. The American English "
                "repository will be used instead.\n",
                tooLong ? "???" : (reposName ? reposName : ""));
    return 0;
}

// Opens dsdir/dir/file; true on success, false also when the path does
// not fit (a cut path would name another file).
static bool tryCatopen(const char *dsdir, const char *dir, const char *file, char *path,
                       size_t pathSize, nl_catd *catOut) {
    // The path contains slashes even when dsdir is empty, so catopen takes it as a file path and
    // does not search NLSPATH.
    if (snprintf(path, pathSize, "%s/%s/%s", dsdir, dir, file) >= static_cast<int>(pathSize))
        return false;
    errno = 0;
    nl_catd cd = catopen(path, NL_CAT_LOCALE);
    int err = errno;
    TRACE(TR_NLS, "catopen() returned %p (%d) errno = %d '%s'\n", static_cast<void *>(cd),
          static_cast<int>(reinterpret_cast<intptr_t>(cd)), err, strerror(err));
    if (cd == NLS_CAT_CLOSED)
        return false;
    *catOut = cd;
    return true;
}

// Tries up to three places in turn: the directory named exactly as lang, then reposFile by itself,
// then a directory derived from lang. Returns 0 with *catOut set, or 2 with *catOut untouched.
// When all attempts fail, reposName is replaced by the last path for the caller's warning.
int nlsObject_t::openCat(const char *dsdir, const char *lang, const char *reposFile,
                         nl_catd *catOut) {
    if (!dsdir)
        dsdir = "";
    if (!lang)
        lang = "";
    if (!reposFile)
        reposFile = "";
    TRACE(TR_NLS, "openCat(): lang: '%s', reposFile: '%s', dsdir: '%s', eitherCatP: %p\n", lang,
          reposFile, dsdir, static_cast<void *>(eitherCatP));
    const char *file = *reposFile ? reposFile : NLS_REPOS_FILE;
    char path[NLS_MAX_PATH + 1];
    const bool secure = nlsSecureMode();

    // The 2 stands for the two slashes. The check also guarantees that lang fits into dir further
    // down, where it is copied with memcpy and no further test.
    if (strlen(dsdir) + strlen(lang) + strlen(file) + 2 > NLS_MAX_PATH) {
        TRACE(TR_NLS, "openCat(): The passed arguments are too long\n");
        return 2;
    }
    // In a set-id program a locale name from the environment must not lead
    // out of the installation directory.
    bool langUsable = !(secure && strchr(lang, '/'));
    if (langUsable && tryCatopen(dsdir, lang, file, path, sizeof path, catOut))
        return 0;

    // The file name alone: catopen then searches NLSPATH.  A set-id program
    // does not let its caller's environment choose the catalogue, whose
    // texts become format strings.
    if (*reposFile && (!secure || strchr(reposFile, '/'))) {
        errno = 0;
        // A name with a slash is opened as a path without NLSPATH, which is why such a name is
        // still accepted in a set-id program.
        nl_catd cd = catopen(reposFile, NL_CAT_LOCALE);
        int err = errno;
        TRACE(TR_NLS, "catopen() returned %p (%d) errno = %d '%s'\n", static_cast<void *>(cd),
              static_cast<int>(reinterpret_cast<intptr_t>(cd)), err, strerror(err));
        if (cd != NLS_CAT_CLOSED) {
            *catOut = cd;
            return 0;
        }
    }

    char dir[NLS_MAX_PATH + 1];
    // Must come before the dot rule, which would shorten this name to "zh_TW" instead.
    if (!strcmp(lang, "zh_TW.BIG5")) {
        strcpy(dir, "Zh_TW");
    } else if (const char *dot = strchr(lang, '.')) {
        // Drops the code set: for "DE_DE.UTF-8" the dot is at index 5, so n is 5 and dir becomes
        // "DE_DE".
        size_t n = static_cast<size_t>(dot - lang);
        memcpy(dir, lang, n);
        dir[n] = '\0';
    } else if (strlen(lang) == 2) {
        const char *found = nullptr;
        for (const nlsLangRow &row : lang2To5)
            if (!strcmp(row.code, lang))
                found = row.directory;
        if (!found) {
            TRACE(TR_NLS, "Language \"%s\" not found, substituting US English\n", lang);
            found = "EN_US";
        }
        strcpy(dir, found);
    } else {
        copyText(dir, sizeof dir, lang);
    }
    if (!(secure && strchr(dir, '/')) && tryCatopen(dsdir, dir, file, path, sizeof path, catOut))
        return 0;
    // The path is built again because the attempt above may have been skipped, which would leave
    // path without the name that the warning is to show.
    if (snprintf(path, sizeof path, "%s/%s/%s", dsdir, dir, file) >=
        static_cast<int>(sizeof path)) {
        TRACE(TR_NLS, "openCat(): The passed arguments are too long\n");
        return 2;
    }

    if (reposName)
        VUD_FREE(reposName);
    reposName = static_cast<char *>(VUD_MALLOC(strlen(path) + 1));
    if (reposName)
        strcpy(reposName, path);
    return 2;
}

// Closes the streams and catalogues and destroys the mutex, so no other thread may still be
// retrieving messages. Cached records stay allocated; destroyNlsGlobalCache or the next creation
// frees them.
int nlsObject_t::termMsgSys() {
    for (FILE *&f : reposStream) {
        if (f) {
            fflush(f);
            fclose(f);
            f = nullptr;
        }
    }
    if (localCatP != NLS_CAT_CLOSED)
        catclose(localCatP);
    // The comparison needs localCatP as it was before the reset below, so both handles are cleared
    // only after both tests.
    if (eitherCatP != NLS_CAT_CLOSED && eitherCatP != localCatP)
        catclose(eitherCatP);
    localCatP = NLS_CAT_CLOSED;
    eitherCatP = NLS_CAT_CLOSED;
    if (nls_mutex) {
        pkDestroyMutex(nls_mutex);
        nls_mutex = nullptr;
    }
    return 0;
}

int nlterm() {
    nlsGlobalObject.termMsgSys();
    // Lets the next nlinit open the catalogues again; while the flag is set, NlinitSetup returns 0
    // without doing so.
    nlsGlobalObject.initialised = 0;
    return 0;
}

// ---------------------------------------------------------------------------
// Parsing a catalogue text

static int severityOfLetter(char c) {
    switch (c) {
    case 'Z':
        return NLS_SEV_Z;
    case 'T':
        return NLS_SEV_T;
    case 'R':
        return NLS_SEV_R;
    case 'K':
        return NLS_SEV_K;
    case 'I':
        return NLS_SEV_I;
    case 'W':
        return NLS_SEV_W;
    case 'E':
        return NLS_SEV_E;
    case 'S':
        return NLS_SEV_S;
    case 'L':
        return NLS_SEV_L;
    case 'M':
        return -1;
    default:
        return -2;
    }
}

// Undoes the escapes of zero bytes: a catalogue text cannot hold zero bytes,
// so structured bodies write them as 0x10.
static void unescapeText(char *s, size_t n) {
    if (n == 0)
        return;
    // A printf body has no flag byte, so every 0x10 in it stands for a zero byte.
    if (s[0] == 0x01) {
        for (size_t i = 0; i < n; i++)
            if (s[i] == 0x10)
                s[i] = 0;
        return;
    }
    if (s[0] == 0x10)
        s[0] = 0;
    // In other bodies, byte 1 tells which of bytes 2 to 4 were escaped, because 0x10 may be a
    // genuine value there. With byte 1 equal to 0x0A, bits 8 and 2 are set: a 0x10 in bytes 2 and
    // 4 becomes zero, while one in byte 3 stays.
    static const unsigned char bits[3] = {8, 4, 2};
    for (size_t i = 2; i <= 4 && i < n; i++)
        if (s[i] == 0x10 && n > 1 && (static_cast<unsigned char>(s[1]) & bits[i - 2]))
            s[i] = 0;
    for (size_t i = 5; i < n; i++)
        if (s[i] == 0x10)
            s[i] = 0;
}

// Splits a raw text into severity, response letters and body. The caller owns the returned record
// and frees it with VUD_FREE. On null, status is 1 for the letter M, 2 for a malformed text and 3
// for lack of memory; status itself may be null.
nlsMsg *nlsParseMsg(unsigned number, const char *raw, int *status) {
    int dummy;
    if (!status)
        status = &dummy;
    *status = 0;
    size_t len = strlen(raw);

    // Starts after the three prefix letters and the first digit. In "QRM1111M" the scan stops at
    // index 7; a five-digit number puts the letter at index 8.
    size_t letterIdx = 4;
    while (letterIdx < len && isdigit(static_cast<unsigned char>(raw[letterIdx])))
        letterIdx++;
    int sev = severityOfLetter(letterIdx < len ? raw[letterIdx] : '\0');
    if (sev == -1) {
        *status = 1;
        return nullptr;
    }
    if (sev < 0 || len < 4) {
        *status = 2;
        return nullptr;
    }

    // Response letters: after the last 0x12 when it stands within the last
    // 15 characters of the whole text.
    char response[16] = {0};
    size_t end = len;
    if (const char *mark = strrchr(raw, 0x12)) {
        size_t pos = static_cast<size_t>(mark - raw);
        // With a length of 40, a mark at 25 just qualifies, since 25 + 15 = 40, and leaves 14
        // letters, which fit into response with their terminator. A mark at 24 is treated as
        // ordinary text.
        if (pos + 15 >= len) {
            copyText(response, sizeof response, mark + 1);
            end = pos;
        }
    }

    // The stored text: the prefix stays for K, I, W, E and S; a number of
    // five digits loses its first digit so that the prefix keeps four.
    char *text = static_cast<char *>(VUD_MALLOC(static_cast<unsigned>(len + 1)));
    if (!text) {
        *status = 3;
        return nullptr;
    }
    size_t n = 0;
    if (sev >= NLS_SEV_K && sev <= NLS_SEV_S) {
        // Index 3 is the first digit and is skipped only for longer numbers: "QRM11143I" is stored
        // as "QRM1143I".
        for (size_t i = 0; i < end; i++)
            if (!(letterIdx > 7 && i == 3))
                text[n++] = raw[i];
    } else {
        // The other severities lose prefix, number and letter, plus one blank after the letter if
        // there is one. Further blanks belong to the text.
        size_t start = letterIdx + 1;
        if (start < len && raw[start] == ' ')
            start++;
        for (size_t i = start; i < end; i++)
            text[n++] = raw[i];
    }
    text[n] = '\0';

    // Conversion to the local code set; the first byte of a printf body and
    // the first four bytes otherwise stay as they are.
    char converted[NLS_MAX_MSG_TEXT + 1];
    const char *src = text;
    if (nlsCodeSetP && nlsCodeSetP->utf8ToLocal != NLS_CONV_NOT_NEEDED &&
        nlsCodeSetP->utf8ToLocal != NLS_CONV_NONE) {
        size_t keep = text[0] == 0x01 ? 1 : 4;
        if (keep > n)
            keep = n;
        memcpy(converted, text, keep);
        unsigned written = 0;
        int rc = psUTF8ToLocal(text + keep, static_cast<unsigned>(n - keep), converted + keep,
                               static_cast<unsigned>(sizeof converted - keep), &written);
        TRACE(TR_NLS, "rc %d, Input length %d, written %d\n", rc, static_cast<int>(n - keep),
              static_cast<int>(written));
        // If the conversion fails, src and n still describe the unconverted text, which is then
        // stored instead of losing the message.
        if (rc == 0) {
            src = converted;
            n = keep + written;
        }
    }

    // calloc fills the 33 extra bytes with zeros, so the text is terminated without a separate
    // store.
    size_t size = offsetof(nlsMsg, text) + n + 33;
    auto *rec = static_cast<nlsMsg *>(VUD_CALLOC(1, static_cast<unsigned>(size)));
    if (!rec) {
        VUD_FREE(text);
        *status = 3;
        return nullptr;
    }
    rec->number = static_cast<uint16_t>(number);
    rec->severity = static_cast<uint8_t>(sev);
    memcpy(rec->response, response, sizeof rec->response);
    memcpy(rec->text, src, n);
    rec->textLen = static_cast<uint32_t>(n);
    VUD_FREE(text);
    // Comes after every strlen and strrchr, because it may put zero bytes inside the text. From
    // here on textLen gives the length, and strlen could stop early.
    unescapeText(rec->text, n);
    if (nlsReposConvert)
        psOEMToAnsi(rec->text);
    return rec;
}

// ---------------------------------------------------------------------------
// Retrieval

nlsMsg *nlsObject_t::ReadMsg(unsigned number, int english) {
    return readMsg(number, english, 1);
}

// Fetches and parses one message without caching it. With report zero, a missing message gives
// null quietly, so that GetMsg can try the other catalogue first; corrupted texts and lack of
// memory are shown regardless.
nlsMsg *nlsObject_t::readMsg(unsigned number, int english, int report) {
    nl_catd cat = english ? eitherCatP : localCatP;
    if (cat == NLS_CAT_CLOSED) {
        static const char closed[] = "Cannot get an NLS message due to catalog file is closed\n";
        TRACE(TR_NLS, "%s", closed);
        LogMsg(closed);
        return nullptr;
    }
    TRACE(TR_NLS, "Going to catgets() for localCatP = %p (%d)\n", static_cast<void *>(cat),
          static_cast<int>(number));
    errno = 0;
    const char *raw = catgets(cat, 1, static_cast<int>(number), NLS_DEFAULT_TEXT);
    // catgets returns the default pointer itself when the message is missing. The string
    // comparison also catches a catalogue entry that has the same wording.
    if (!raw || raw == NLS_DEFAULT_TEXT || !strcmp(raw, NLS_DEFAULT_TEXT)) {
        int err = errno;
        TRACE(TR_NLS, "Returned from catgets() errno = %d/%s\n", err, strerror(err));
        if (report) {
            showBuiltIn(NLS_SEV_E, "QRM9999E %s(%u): Message No %u could not be found.\n",
                        NLS_SOURCE, __LINE__, number);
            TRACE(TR_ERROR, "%s", workBuf);
            LogMsg(workBuf);
        }
        return nullptr;
    }
    TRACE(TR_NLS, "Returned from catgets() msgP = %s\n", raw);

    int status = 0;
    nlsMsg *rec = nlsParseMsg(number, raw, &status);
    if (rec)
        return rec;
    // Status 1 is passed over in silence: the text was found but has the letter M, and the caller
    // just gets null.
    if (status == 2) {
        showBuiltIn(NLS_SEV_E, "QRM9999E %s(%u): Message No %u is corrupted.\n", NLS_SOURCE,
                    __LINE__, number);
        TRACE(TR_ERROR, "%s", workBuf);
        LogMsg(workBuf);
    } else if (status == 3) {
        showBuiltIn(NLS_SEV_E,
                    "QRM0109E Insufficient memory for allocation of message structure.\n");
        GlobalRC::Instance()->set(9999);
        TRACE(TR_ERROR, "%s", workBuf);
    }
    return nullptr;
}

// Puts rec at the head of a circular list whose head is the most recently used record. Adding C to
// A, B gives C, A, B, with C's prev pointing at B, so the oldest record is reached in one step.
void nlsObject_t::AddList(nlsMsg **cache, nlsMsg *rec) {
    nlsMsg *head = *cache;
    if (!head) {
        rec->next = rec->prev = rec;
    } else {
        rec->next = head;
        rec->prev = head->prev;
        head->prev->next = rec;
        head->prev = rec;
    }
    *cache = rec;
}

// Only unlinks; the record stays allocated, which lets GetMsg move it to the head and leaves
// freeing to the callers that discard it.
void nlsObject_t::DeleteList(nlsMsg **cache, nlsMsg *rec) {
    if (rec->next == rec) {
        *cache = nullptr;
    } else {
        rec->prev->next = rec->next;
        rec->next->prev = rec->prev;
        if (*cache == rec)
            *cache = rec->next;
    }
    rec->next = rec->prev = nullptr;
}

void nlsObject_t::FlushNLSCache(nlsMsg **cache) {
    while (nlsMsg *rec = *cache) {
        TRACE(TR_NLS, "Flushing cache entry for message: %d\n", rec->number);
        DeleteList(cache, rec);
        VUD_FREE(rec);
    }
}

// Returns a record that the cache owns: the caller must not free it, and a later miss may evict
// it, so it should be used or copied while nls_mutex is held.
nlsMsg *nlsObject_t::GetMsg(unsigned number) {
    // englishOnly applies to one request. It is read once here and cleared on every way out, so it
    // cannot affect the next message.
    const int english = englishOnly;
    nlsMsg **cache = english ? &engCache : &mainCache;
    TRACE(TR_NLS, "Searching for message number: %d\n", static_cast<int>(number));
    if (nlsMsg *head = *cache) {
        nlsMsg *rec = head;
        do {
            if (rec->number == number) {
                TRACE(TR_NLS, "Found message: %d in cache.\n", static_cast<int>(number));
                // Moving a hit to the head keeps the list in order of last use, on which the
                // choice of the record to evict depends.
                if (rec != head) {
                    DeleteList(cache, rec);
                    AddList(cache, rec);
                }
                englishOnly = 0;
                return rec;
            }
            rec = rec->next;
        } while (rec != head);
    }

    nlsMsg *rec;
    // An English text found as a substitute is still stored in mainCache, so later requests for
    // the number do not go through both catalogues again.
    if (!english && localCatP != eitherCatP && eitherCatP != NLS_CAT_CLOSED) {
        // The local catalogue first, then the English one; "not found" is
        // reported once, when neither has the message.
        rec = readMsg(number, 0, 0);
        if (!rec)
            rec = readMsg(number, 1, 1);
    } else {
        rec = readMsg(number, english, 1);
    }
    if (!rec) {
        englishOnly = 0;
        return nullptr;
    }

    // At least one record is kept, because the returned pointer must live in the cache. With
    // cacheSize 0, each new message replaces the previous one.
    int limit = cacheSize < 1 ? 1 : cacheSize;
    int count = 0;
    if (nlsMsg *head = *cache) {
        nlsMsg *p = head;
        do {
            count++;
            p = p->next;
        } while (p != head);
    }
    if (count >= limit) {
        // limit is at least 1, so the list is not empty here, and the head's prev is the record
        // unused for longest. Evicting before adding keeps the count within the limit.
        nlsMsg *lru = (*cache)->prev;
        TRACE(TR_NLS, "Deleting message: %d from the cache.\n", lru->number);
        DeleteList(cache, lru);
        VUD_FREE(lru);
    }
    TRACE(TR_NLS, "Adding message: %d to the cache.\n", static_cast<int>(number));
    AddList(cache, rec);
    englishOnly = 0;
    return rec;
}

// Reads a message's index entry from a table of two-byte values that starts at offset 62; message
// 5 is at 62 + 2 * 5 = 72. Returns 0, or -1 after showing an error, in which case *indexOut is
// unchanged.
int nlsObject_t::ReadIndex(unsigned number, FILE *repos, uint16_t *indexOut) {
    unsigned char be[2];
    if (!repos || fseek(repos, 62 + 2 * static_cast<long>(number), SEEK_SET) != 0 ||
        fread(be, 1, 2, repos) != 2) {
        showBuiltIn(NLS_SEV_E,
                    "QRM0105E Error trying to read index for message %u from repository '%s'.\n",
                    number, reposName ? reposName : "");
        return -1;
    }
    // The high byte comes first whatever the machine's byte order: 0x01 0x2C gives 300. Zero marks
    // a number without a message.
    uint16_t index = static_cast<uint16_t>(be[0] << 8 | be[1]);
    if (index == 0) {
        showBuiltIn(NLS_SEV_E, "QRM0106E Message index not found for message %u.\n", number);
        return -1;
    }
    *indexOut = index;
    return 0;
}

// ---------------------------------------------------------------------------
// Questions about one message

int nlGetMsgSev(unsigned number) {
    if (!nls_mutex || pkAcquireMutexNested(nls_mutex) != 0) {
        TRACE(TR_NLS, "Unable to acquire NLS mutex\n");
        return NLS_SEV_E;
    }
    const unsigned char detail = static_cast<unsigned char>(TR_NLS | TR_EXTRC_DETAIL);
    TRACE(detail, "Getting severity for message %d\n", static_cast<int>(number));
    nlsMsg *rec = nlsGlobalObject.GetMsg(number);
    // The severity is copied out while the mutex is held, since the record may be evicted once it
    // is released.
    int sev = rec ? rec->severity : static_cast<int>(NLS_SEV_NOT_FOUND);
    if (pkReleaseMutexNested(nls_mutex) != 0) {
        TRACE(TR_NLS, "Unable to release NLS mutex\n");
        nlprintf(9999, NLS_SOURCE, static_cast<unsigned>(__LINE__),
                 "Unable to release NLS mutex\n");
        return static_cast<int>(NLS_SEV_NOT_FOUND);
    }
    TRACE(detail, "Severity is %d\n", sev);
    return sev;
}

// Copies the response letters of a message and returns 0, or -1 when the message or the mutex is
// unavailable. out must hold the whole response field, because all of it is copied, including the
// zero bytes after the letters.
int nlresponse(unsigned number, char *out) {
    if (!nls_mutex || !out || pkAcquireMutexNested(nls_mutex) != 0)
        return -1;
    nlsMsg *rec = nlsGlobalObject.GetMsg(number);
    int rc = -1;
    if (rec) {
        memcpy(out, rec->response, sizeof rec->response);
        rc = 0;
    }
    pkReleaseMutexNested(nls_mutex);
    return rc;
}
