// The server session: attributes, capability maps, events, the session lock
// and the moving of framed verbs over the session's verb link.
#include "session/session_object.h"

#include <cassert>
#include <cstring>

#include "foundation/guarded_memory.h"
#include "messages/trace.h"
#include "options/policy.h"
#include "platform/wire_fields.h"
#include "session/session_globals.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

void copyText(char *dst, const char *src) {
    if (src == nullptr)
        src = "";
    size_t n = strlen(src);
    if (n >= SESS_TEXT_SIZE)
        return; // does not fit: the old value stays
    memcpy(dst, src, n + 1);
}

int testBit(const uint8_t *map, unsigned bit) {
    if (bit >= 128)
        return 0;
    return (map[bit / 8] & (0x80 >> (bit % 8))) != 0 ? 1 : 0;
}

} // namespace

uint32_t sessVerbLength(const uint8_t *verb) {
    if (verb[2] == VERB_EXTENDED)
        return GetFour(verb + 8);
    return static_cast<uint32_t>(GetTwo(verb));
}

uint32_t sessVerbCode(const uint8_t *verb) {
    if (verb[2] == VERB_EXTENDED)
        return GetFour(verb + 4);
    return verb[2];
}

Sess_o *new_SessionObject(clientOptions *options, int isServerSession) {
    Sess_o *s = static_cast<Sess_o *>(VUD_CALLOC(1, sizeof(Sess_o)));
    if (s == nullptr)
        return nullptr;
    s->refCount = 1;
    s->options = options;
    s->serverSession = isServerSession;
    s->state = sUninit;
    s->pswdVerdict = 1;
    s->userIdKind = 1;
    strcpy(s->platform, "Linux86");
    s->sessMutex = pkCreateMutex();
    s->verbBuffer = static_cast<uint8_t *>(VUD_MALLOC(SESS_VERB_BUFFER_SIZE));
    s->policy = new_PolicyObject(options);
    if (s->sessMutex == nullptr || s->verbBuffer == nullptr || s->policy == nullptr ||
        sessTableAdd(s, isServerSession) != 0) {
        delete_SessionObject(s);
        return nullptr;
    }
    s->constructed = 1;
    return s;
}

void delete_SessionObject(Sess_o *&session) {
    Sess_o *s = session;
    if (s == nullptr)
        return;
    if (sessTableRelease(s) > 0)
        return;
    session = nullptr;
    if (s->constructed) {
        if (sessTableRemove(s, s->serverSession) != 0) {
            TRACE(TR_SESSION, "Attempt to delete unknown session object %p.\n",
                  static_cast<void *>(s));
            return;
        }
        s->sessClose();
        s->sessTerminate();
    }
    while (s->eventCache != nullptr) {
        sessEventEntry *next = s->eventCache->next;
        VUD_FREE(s->eventCache->verb);
        VUD_FREE(s->eventCache);
        s->eventCache = next;
    }
    if (!s->twin)
        delete_PolicyObject(s->policy);
    if (s->sessMutex != nullptr)
        pkDestroyMutex(s->sessMutex);
    if (s->verbBuffer != nullptr)
        VUD_FREE(s->verbBuffer);
    explicit_bzero(s->password, sizeof s->password);
    explicit_bzero(s->keyPswd, sizeof s->keyPswd);
    VUD_FREE(s);
}

const char *Sess_o::sessGetString(uint8_t id) {
    switch (id) {
    case 5:
        return nodeName;
    case 7:
        return platform;
    case 38:
        return fromNode;
    case 57:
        return userId;
    case 63:
        return loginText;
    case 93:
        return keyPswd;
    default:
        assert(!"sessGetString: unknown attribute");
        return "";
    }
}

void Sess_o::sessSetString(uint8_t id, const char *text) {
    switch (id) {
    case 5:
        if (text == nullptr || strlen(text) < SESS_TEXT_SIZE) {
            copyText(nodeName, text);
            copyText(fromNode, text);
        }
        break;
    case 7:
        copyText(platform, text);
        break;
    case 38:
        copyText(fromNode, text);
        break;
    case 57:
        copyText(userId, text);
        break;
    case 63:
        copyText(loginText, text);
        break;
    case 93:
        copyText(keyPswd, text);
        break;
    default:
        assert(!"sessSetString: unknown attribute");
    }
}

uint8_t Sess_o::sessGetUint8(uint8_t id) {
    switch (id) {
    case 4:
        return connKind;
    case 31:
        return commFailed;
    case 32:
        return static_cast<uint8_t>(state);
    case 10:
        return serverCodeSet;
    case 54:
        return userIdKind;
    case 56:
        return pswdVerdict;
    case 61:
        return sessMode;
    case 86:
        return funcMapReason;
    default:
        assert(!"sessGetUint8: unknown attribute");
        return 0;
    }
}

void Sess_o::sessSetUint8(uint8_t id, uint8_t value) {
    switch (id) {
    case 4:
        connKind = value;
        break;
    case 31:
        commFailed = value;
        break;
    case 32:
        state = static_cast<sessStateType>(value); // the whole state word
        break;
    case 64:
        crcLevel = value;
        break;
    case 10:
        serverCodeSet = value;
        break;
    case 54:
        userIdKind = value;
        break;
    case 56:
        pswdVerdict = value;
        break;
    case 61:
        sessMode = value;
        break;
    case 86:
        funcMapReason = value;
        break;
    default:
        assert(!"sessSetUint8: unknown attribute");
    }
}

int32_t Sess_o::sessGetBool(uint8_t id) {
    switch (id) {
    case 36:
        return commActive;
    case 40:
        return largeBuffers;
    case 50:
        return noTiming;
    case 55:
        return signOnAsUser;
    case 58:
        return twin;
    default:
        assert(!"sessGetBool: unknown attribute");
        return 0;
    }
}

void Sess_o::sessSetBool(uint8_t id, int32_t value) {
    switch (id) {
    case 36:
        commActive = value;
        break;
    case 40:
        largeBuffers = value;
        break;
    case 50:
        noTiming = value;
        break;
    case 55:
        signOnAsUser = value;
        break;
    case 58:
        twin = value;
        break;
    default:
        assert(!"sessSetBool: unknown attribute");
    }
}

void Sess_o::sessSetPassword(const char *text) {
    if (text == nullptr)
        text = "";
    size_t n = strnlen(text, SESS_TEXT_SIZE - 1);
    memcpy(password, text, n);
    password[n] = '\0';
    for (size_t i = 0; i < n; i++)
        if (password[i] >= 'a' && password[i] <= 'z')
            password[i] = static_cast<char>(password[i] - 'a' + 'A');
}

void Sess_o::sessSetVerbLink(sessVerbLink *newLink) {
    link = newLink;
    if (newLink == nullptr || state == sOpened || state == sSignedOn)
        return;
    if (state != sInit && sessInit() != 0)
        return;
    sessOpen();
}

int Sess_o::sessRequestToShare() {
    return sessTableShare(this);
}

void Sess_o::sessCopyFuncMap(const uint8_t *map) {
    memcpy(serverFuncMap, map, sizeof serverFuncMap);
}

void Sess_o::sessCopySAFuncMap(const uint8_t *map) {
    memcpy(saFuncMap, map, sizeof saFuncMap);
}

int Sess_o::sessTestFuncMap(uint8_t bit) {
    int server = testBit(serverFuncMap, bit);
    if (sessMode != 1 || bit == 11 || bit == 31) {
        funcMapReason = server ? 0 : 2;
        return server;
    }
    int agent = testBit(saFuncMap, bit);
    if (server && agent)
        funcMapReason = 1;
    else if (agent)
        funcMapReason = 2;
    else if (server)
        funcMapReason = 3;
    else
        funcMapReason = 4;
    return server && agent ? 1 : 0;
}

int Sess_o::sessTestSAFuncMap(uint8_t bit) {
    return testBit(saFuncMap, bit);
}

int Sess_o::sessHaveSAFuncMap() {
    for (uint8_t b : saFuncMap)
        if (b != 0)
            return 1;
    return 0;
}

void Sess_o::sessSetEventVector(const uint8_t *vector, uint16_t size) {
    memset(eventVector, 0, sizeof eventVector);
    if (size != sizeof eventVector || vector == nullptr) {
        TRACE(TR_SESSION,
              "Unable to set event vector, vector size %d does not agree with passed size %d\n",
              static_cast<int>(sizeof eventVector), size);
        return;
    }
    memcpy(eventVector, vector, sizeof eventVector);
}

int Sess_o::sessTestEventVector(uint16_t event) {
    if (event < 14000 || event > 14999)
        return 0;
    unsigned n = event - 14000u;
    return (eventVector[n / 8] & (0x80 >> (n % 8))) != 0 ? 1 : 0;
}

int Sess_o::sessCacheEvent(uint8_t *verb) {
    sessEventEntry *entry = static_cast<sessEventEntry *>(VUD_CALLOC(1, sizeof(sessEventEntry)));
    if (entry == nullptr) {
        VUD_FREE(verb);
        return 102;
    }
    entry->verb = verb;
    sessEventEntry **tail = &eventCache;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    *tail = entry;
    return 0;
}

int Sess_o::sessFlushEvent() {
    while (eventCache != nullptr) {
        uint8_t *buffer = sessGetBufferP();
        if (buffer == nullptr)
            return SESS_RC_NO_CONNECTION;
        sessEventEntry *entry = eventCache;
        memcpy(buffer, entry->verb, sessVerbLength(entry->verb));
        int rc = sessSendVerb(buffer);
        if (rc != 0)
            return rc;
        eventCache = entry->next;
        VUD_FREE(entry->verb);
        VUD_FREE(entry);
    }
    return 0;
}

int Sess_o::sessLock(sessLockType_t action) {
    static const char *const names[] = {"TRYLOCK", "GETLOCK", "HAVELOCK", "FREELOCK"};
    assert(action >= TRYLOCK && action <= FREELOCK);
    TRACE(TR_SESSION, "Sess (%p) %s lock action by thread (%x):\n", static_cast<void *>(this),
          names[action], static_cast<unsigned>(psThreadSelf()));
    switch (action) {
    case TRYLOCK:
        return pkTryMutexNested(sessMutex);
    case GETLOCK:
        return pkAcquireMutexNested(sessMutex);
    case HAVELOCK:
        return pkDoIhaveMutex(sessMutex);
    case FREELOCK:
        return pkReleaseMutexNested(sessMutex);
    }
    return -1;
}

uint8_t *Sess_o::sessGetBufferP() {
    return verbBuffer;
}
