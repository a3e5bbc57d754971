// The message object: the process-wide catalogue of numbered messages.
//
// Every user-visible text is a numbered message in an XPG message catalogue
// "vudclientV3.cat" under dsdir/<LOCALE>/.  The one message object
// nlsGlobalObject opens the catalogue of the local language and the American
// English one, fetches a message by number, parses its text into an nlsMsg
// record and keeps the records in two small most-recently-used caches.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <nl_types.h>

#include "messages/trace.h"
#include "platform/threads.h"

typedef int (*nlsOutFunc)(const char *text);

// Severity values of the catalogue letters Z T R K I W E S L.
enum nlsSeverity {
    NLS_SEV_Z = 0,
    NLS_SEV_T = 1,
    NLS_SEV_R = 2,
    NLS_SEV_K = 3,
    NLS_SEV_I = 4,
    NLS_SEV_W = 5,
    NLS_SEV_E = 6,
    NLS_SEV_S = 7,
    NLS_SEV_L = 8
};

constexpr int NLS_OUT_FUNCS = 9;
constexpr int NLS_BUF_SIZE = 4864;     // work buffer and insert area
constexpr int NLS_MAX_OUT_TEXT = 4860; // longest text msgOut passes on
constexpr int NLS_MAX_MSG_TEXT = 2303; // longest converted catalogue text
constexpr int NLS_MAX_PATH = 1279;     // longest catalogue path
constexpr int NLS_PREFIX_LEN = 9;      // "QRM0102W "
constexpr unsigned NLS_SEV_NOT_FOUND = 255;
constexpr int NLS_RC_NO_CATALOGUE = 610;

extern const char NLS_REPOS_FILE[]; // "vudclientV3.cat"

// One parsed catalogue message, one heap block each.  The text may hold zero
// bytes that separate the pieces of a structured body; textLen counts all of
// its bytes (the block carries zero bytes after them).
struct nlsMsg {
    nlsMsg *next;
    nlsMsg *prev;
    uint16_t number;
    uint8_t severity;
    char response[16];
    uint32_t textLen;
    char text[1];
};

// What initMsgSys reports back: the locale used and the three formats.
struct nlsReturnInfo_t {
    char locale[2600];
    uint32_t dateFmt;
    uint32_t timeFmt;
    uint32_t numberFmt;
};

class nlsCharBuffer;
class nlsWcharBuffer;
struct eventLog_t;

struct nlsObject_t {
    nlsOutFunc outFunc[NLS_OUT_FUNCS];
    char msgPrefix[4];
    nlsMsg *mainCache;
    nlsMsg *engCache;
    FILE *reposStream[2]; // legacy binary repositories, never opened here
    char *reposName;
    char workBuf[NLS_BUF_SIZE];
    int32_t cacheSize;
    nl_catd localCatP;
    nl_catd eitherCatP;
    int32_t englishOnly;
    int32_t initialised;
    char insertArea[NLS_BUF_SIZE];
    int32_t schedLineStart;
    cliType_t clientType;

    // Opening and closing the catalogues.  outLocale holds
    // sizeof(nlsReturnInfo_t::locale) bytes.
    int initMsgSys(const char *language, const char *reposFile, cliType_t type, int cacheSz,
                   const char *dsdir, char *outLocale);
    int openCat(const char *dsdir, const char *lang, const char *reposFile, nl_catd *catOut);
    int termMsgSys();

    // Retrieval; the caller holds nls_mutex.
    nlsMsg *GetMsg(unsigned number);
    nlsMsg *ReadMsg(unsigned number, int english);
    void AddList(nlsMsg **cache, nlsMsg *rec);
    void DeleteList(nlsMsg **cache, nlsMsg *rec);
    void FlushNLSCache(nlsMsg **cache);
    int ReadIndex(unsigned number, FILE *repos, uint16_t *indexOut);

    // Formatting with inserts (message_format.cpp); these take nls_mutex.
    char *nlVmessage(unsigned number, char **textOut, va_list args, int *sevOut);
    wchar_t *nlVmessage(unsigned number, wchar_t **textOut, va_list args, int *sevOut);
    // Append a message body with its inserts; bodyLen bounds the body.
    int nlOrderInsert(nlsCharBuffer *buf, const char *body, size_t bodyLen, va_list *args);
    int nlOrderInsert(nlsWcharBuffer *buf, const char *body, size_t bodyLen, va_list *args);
    int nlOrderInsert(char *out, size_t outSize, const char *body, size_t bodyLen, va_list *args);
    int nlOrderInsert(wchar_t *out, size_t outSize, const char *body, size_t bodyLen,
                      va_list *args);

    // Event insert items (messages.cpp).
    // Writes the insert items while they fit before dataEnd; *needed
    // receives the bytes that all of them take.
    int nlEventMessage(eventLog_t *event, unsigned char **dataP, unsigned char *dataEnd,
                       va_list args, size_t *needed);

private:
    nlsMsg *readMsg(unsigned number, int english, int report);
    void showBuiltIn(int severity, const char *format, ...) __attribute__((format(printf, 3, 4)));
};

// The message object and the mutex that guards its caches, catalogue
// handles, work buffer and insert area.  The mutex exists from nlinit to
// nlterm.
extern nlsObject_t nlsGlobalObject;
extern MutexDesc *nls_mutex;

// Language codes and the locale directories used for them.
struct nlsLangRow {
    const char *code;
    const char *directory;
};
extern const nlsLangRow lang2To5[13];

// Creation and teardown of the object.
nlsObject_t *newNlsGlobalObject(nlsOutFunc *callbacks, int localeMode);
nlsObject_t *getNlsGlobalObjectHandle();
void setNlsGlobalObjectMsgPrefix(const char *prefix);
void destroyNlsGlobalCache();
void destroyNlsGlobalObject();

// Opening the catalogues.  dsdir is the installation directory; reposFile
// may be null.  0, or 610 when the catalogues cannot be opened.
int nlinit(const char *language, int cacheSize, const char *dsdir, cliType_t clientType,
           unsigned dateFmt, unsigned timeFmt, unsigned numberFmt, nlsReturnInfo_t *info,
           const char *reposFile);
int nlinit(const wchar_t *language, int cacheSize, const wchar_t *dsdir, cliType_t clientType,
           unsigned dateFmt, unsigned timeFmt, unsigned numberFmt, nlsReturnInfo_t *info,
           const wchar_t *reposFile);
int NlinitSetup(const char *language, const char *reposFile, int cacheSize, const char *dsdir,
                cliType_t clientType, unsigned dateFmt, unsigned timeFmt, unsigned numberFmt,
                nlsReturnInfo_t *info);
int nlterm();

// Severity value of a message number; 255 when the catalogue has no such
// message, 6 when the message mutex is missing or cannot be taken.
int nlGetMsgSev(unsigned number);

// Copies the response letters of a prompt message into out (16 bytes); 0,
// or -1 when the message mutex is missing or the message is not found.
int nlresponse(unsigned number, char *out);

// Passes a copy of text to the output callback of the severity.
void msgOut(int severity, const char *text);
// The default output callback: the text to standard output, unchanged.
int outDeflt(const char *text);

// Parses one raw catalogue text (as catgets returns it) into a new record,
// converted to the local code set and unescaped.  Null when the text is
// unusable; status then tells why: 1 severity M, 2 unknown letter (the
// message is corrupted), 3 no memory.
nlsMsg *nlsParseMsg(unsigned number, const char *raw, int *status);

// Code-page flags set by nlinit from the test flags.
extern int nlsReposConvert; // apply psOEMToAnsi to every fetched text
extern int nlsOemLogMsgs;
extern int nlsOemDisplay;
extern int nlsAnsiInput;

// True when the process runs with other credentials than its caller's
// (set-id), so that the environment must not choose the catalogue.
bool nlsSecureMode();
