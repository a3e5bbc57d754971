// The server session: construction and destruction, attributes by id,
// capability maps, events, the session lock, buffers and twins.
#include "session/session_object.h"
#include "session/authenticate.h"

#include <cassert>
#include <cstdio>
#include <cstring>

#include "foundation/guarded_memory.h"
#include "foundation/memory_pools.h"
#include "messages/trace.h"
#include "options/option_clone.h"
#include "options/option_display.h"
#include "options/option_object.h"
#include "options/policy.h"
#include "platform/sockets.h"
#include "platform/system_info.h"
#include "platform/wire_fields.h"
#include "session/comm_method.h"
#include "session/comm_options.h"
#include "session/generated_passwords.h"
#include "session/password_access.h"
#include "session/session_globals.h"
#include "transforms/crypto.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

// Copies a text into a fixed buffer of size bytes when it fits; a longer
// or a null text leaves the old value.
template <size_t N> void copyText(char (&dst)[N], const char *src) {
    if (src == nullptr)
        return;
    size_t n = strlen(src);
    // A text of exactly N characters is refused as well, since its terminator needs a byte of its
    // own.
    if (n >= N)
        return; // does not fit: the old value stays
    memcpy(dst, src, n + 1);
}

// Client capabilities a session announces, before the option- and
// library-dependent ones are taken out.  AES (25) is announced whenever the
// crypto library is usable: the client enciphers with AES-128 by default,
// and the identify response withdraws the bit for a storage agent's server
// that lacks it.
const uint8_t clientCapabilities[] = {0,  1,  3,  4,  8,  6,  5,  7,  9,  10, 11,
                                      13, 15, 16, 17, 18, 19, 20, 21, 22, 24, 25,
                                      26, 27, 28, 29, 30, 32, 33, 34, 37, 35};

// Bits count from the top of each byte: bit 10 is byte 1, mask 0x80 >> 2 = 0x20. testBit reads the
// same layout, so the two must change together. Bits from 128 on are ignored.
void setBit(uint8_t *map, unsigned bit, bool on) {
    if (bit >= 128)
        return;
    uint8_t mask = static_cast<uint8_t>(0x80 >> (bit % 8));
    if (on)
        map[bit / 8] |= mask;
    else
        map[bit / 8] &= static_cast<uint8_t>(~mask);
}

// The copy lives as long as the pool. A text that replaces an earlier one does not free it here;
// the old copy goes when the pool is destroyed with the session.
char *poolCopy(int pool, const char *text) {
    return text == nullptr ? nullptr : mpStrDup(pool, text);
}

// Returns exactly 0 or 1, and 0 for a bit outside the map.
int testBit(const uint8_t *map, unsigned bit) {
    if (bit >= 128)
        return 0;
    return (map[bit / 8] & (0x80 >> (bit % 8))) != 0 ? 1 : 0;
}

} // namespace

// A verb has two header forms, told apart by byte 2. The short form has a two-byte length at
// offset 0 and its code in byte 2. When byte 2 is VERB_EXTENDED, the code is the four bytes at
// offset 4 and the length the four at offset 8, so twelve bytes must be readable.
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

// Builds a session in steps that can fail. The zeroed allocation leaves fields not yet reached
// null or 0, which is what lets delete_SessionObject take down a half-built session. The session
// is put into the table last, and constructed is set only after that.
Sess_o *new_SessionObject(clientOptions *options, int isServerSession) {
    Sess_o *s = static_cast<Sess_o *>(VUD_CALLOC(1, sizeof(Sess_o)));
    if (s == nullptr)
        return nullptr;
    s->memPool = VUDP_CREATE(2058);
    // Without a pool there is nothing to hand to delete_SessionObject, which would destroy the
    // pool, so the bare object is freed here.
    if (s->memPool < 0) {
        VUD_FREE(s);
        return nullptr;
    }
    s->serverSession = isServerSession;
    s->sessMutex = pkCreateMutex();
    // The count must be 1 before any path that calls delete_SessionObject, since that function
    // first drops one reference and goes on only when none is left.
    s->refCount = 1;
    s->state = sUninit;
    s->options = options;
    s->policy = new_PolicyObject(options);
    s->ownsPolicy = 1;

    s->signOnType = 4;
    s->signOnAs = 2;
    s->renameLevel = 2;
    s->userIdMatch = 1;
    s->pswdVerdict = 1;
    // Null options give null values, so the tests below cover a session created without options.
    const optionValues *values = options;
    // Mode 1 is the LAN-free path; from then on sessTestFuncMap wants most capabilities from the
    // storage agent as well as from the server.
    s->sessMode = values != nullptr && values->enablelanfree ? 1 : 0;
    if (values != nullptr)
        s->sessSetString(75, values->asnodename);
    s->showOptions = 1;
    strcpy(s->platform, "Linux86");

    // The whole table is set first and the bits that depend on options or on the crypto library
    // are taken out below, so a new conditional bit needs both an entry in the table and a test
    // here.
    for (uint8_t bit : clientCapabilities)
        setBit(s->clientFuncMap, bit, true);
    if (TEST_DISABLEUNICODEFLAG.set)
        setBit(s->clientFuncMap, 14, false);
    if (values == nullptr || !values->enablearchiveretentionprotection)
        setBit(s->clientFuncMap, 21, false);
    if (values == nullptr || !values->enablespmretentionprotection)
        setBit(s->clientFuncMap, 33, false);
    if ((Crypto::getEncryptionSupportMap() & 2) == 0)
        setBit(s->clientFuncMap, 25, false);
    // Bits 26 and 27 are in the table but are withdrawn for every session, so neither is
    // announced.
    setBit(s->clientFuncMap, 26, false);
    setBit(s->clientFuncMap, 27, false);

    // With ENCRYPTKEY 2 the session starts with a generated key password in attribute 93. When
    // generation fails the attribute stays empty and construction still goes on.
    if (psEncryptionSupported() && values != nullptr && values->encryptkey == 2) {
        char generated[SESS_TEXT_SIZE] = {};
        char first[SESS_TEXT_SIZE] = {};
        if (pswdFGeneratePswd(generated) == 0) {
            // Takes the first 59 bytes; first was zeroed, so the result is terminated even when
            // the generated text is longer.
            memcpy(first, generated, 59);
            s->sessSetString(93, first);
        }
        // Both stack copies are wiped whether or not the generation worked; the session's own copy
        // is wiped when the session is deleted.
        explicit_bzero(generated, sizeof generated);
        explicit_bzero(first, sizeof first);
    }

    // The verb buffer and the communication object come from the session's pool, so neither is
    // freed singly.
    s->verbBuffer = static_cast<uint8_t *>(mpAlloc(s->memPool, SESS_VERB_BUFFER_SIZE));
    s->comm = commNewCommMethod(s->memPool);
    // With PASSWORDACCESS GENERATE the password comes from the password
    // file or the trusted agent: set up its information and callbacks.
    scInstallDefaultCallbacks(s);
    int pswdRc = 0;
    if (values != nullptr && values->passwordaccess == PSWD_ACCESS_GENERATE)
        pswdRc = sessNewpswdFI(s);
    // sessTableAdd stands last in the chain on purpose: it runs only when every other part is in
    // place, so an incomplete session never becomes visible in the table. A full table ends here
    // too.
    if (s->sessMutex == nullptr || s->verbBuffer == nullptr || s->policy == nullptr ||
        s->comm == nullptr || pswdRc != 0 || sessTableAdd(s, isServerSession) != 0) {
        delete_SessionObject(s);
        return nullptr;
    }
    // Tells delete_SessionObject that there is a table entry to remove and a connection to close;
    // the failure path above gets there with 0 and skips both.
    s->constructed = 1;
    return s;
}

// Drops one reference and tears the session down only when it was the last. The caller's pointer
// is set to null only in that case; while others share the session the pointer keeps its value,
// though this caller's reference is gone.
void delete_SessionObject(Sess_o *&session) {
    Sess_o *s = session;
    if (s == nullptr)
        return;
    if (sessTableRelease(s) > 0)
        return;
    session = nullptr;
    if (s->constructed) {
        // A session that is not in the table is left alone after the trace line, and none of its
        // memory is freed.
        if (sessTableRemove(s, s->serverSession) != 0) {
            TRACE(TR_SESSION, "Attempt to delete unknown session object %p.\n",
                  static_cast<void *>(s));
            return;
        }
        if (s->state == sTRANSERR) {
            // A refused transition left the session where close and
            // terminate are refused too: the method lets go of its
            // connection and the buffer pool is released here.
            if (s->link == nullptr && s->commLoaded)
                commClose(s->comm);
            deallocateBufferPool(s->comm);
        }
        // Close comes before terminate, and both need the pool, the lock and the communication
        // object, which are released further down.
        s->sessClose();
        s->sessTerminate();
    }
    // Events still waiting are dropped, not sent; each entry owns its verb, so both are freed.
    while (s->eventCache != nullptr) {
        sessEventEntry *next = s->eventCache->next;
        VUD_FREE(s->eventCache->verb);
        VUD_FREE(s->eventCache);
        s->eventCache = next;
    }
    // A policy taken over from clone data belongs to the original session and must outlive this
    // one's use of it; sessCopyCloneData sets ownsPolicy to 0 for that.
    if (!s->twin && s->ownsPolicy)
        delete_PolicyObject(s->policy);
    if (s->shadowOptions != nullptr)
        ouDeleteShadowOpts(s->shadowOptions);
    if (s->sessMutex != nullptr) {
        // A holder that deletes the session lets go of the lock first.
        s->sessLock(FREELOCK);
        s->sessLock(FREELOCK);
        pkDestroyMutex(s->sessMutex);
    }
    // The secrets are wiped while the object still exists, before its memory goes back to the
    // allocator.
    explicit_bzero(s->password, sizeof s->password);
    explicit_bzero(s->keyPswd, sizeof s->keyPswd);
    sessClearSessKey(s);
    VUDP_DESTROY(s->memPool); // the verb buffer and the communication object
    VUD_FREE(s);
}

// Returns pointers into the session, not copies: they are good until the attribute is set again or
// the session is deleted. An unknown id stops a debug build at the assert and gives an empty
// string with asserts off.
const char *Sess_o::sessGetString(uint8_t id) {
    switch (id) {
    // While a proxy session is in force, attributes 5 and 38 answer with the as-node. Attribute 76
    // gives the session's own node in both cases.
    case 5:
        return proxy ? asNode : nodeName;
    case 6:
        return language != nullptr ? language : "";
    case 7:
        return platform;
    case 8:
        return owner;
    case 9:
        return commAddress != nullptr ? commAddress : "";
    case 33:
        return serverType;
    case 34:
        return serverName;
    case 35:
        return nodePlatform;
    case 38:
        return proxy ? asNode : fromNode;
    case 39:
        return fromOwner;
    // Attributes 41 and 48 are raw bit maps passed through a char pointer. They can hold zero
    // bytes anywhere, so string functions must not be used on them.
    case 41:
        return reinterpret_cast<const char *>(clientFuncMap);
    case 48:
        return reinterpret_cast<const char *>(serverFuncMap);
    case 57:
        return userId;
    case 63:
        return loginText;
    case 75:
        return asNode;
    case 76:
        return nodeName;
    case 77:
        return peerAddress;
    case 84:
        return saName;
    case 85:
        return saType;
    case 89:
        return taskLabel;
    case 93:
        return keyPswd;
    default:
        assert(!"sessGetString: unknown attribute");
        return "";
    }
}

// Texts held in fixed buffers are stored only when they fit; a text that is too long changes
// nothing and reports nothing, so a caller that must know reads the attribute back.
void Sess_o::sessSetString(uint8_t id, const char *text) {
    switch (id) {
    case 5:
        // The length is checked before either copy, with nodeName's size as the limit. Attribute
        // 38 can later change fromNode alone, but setting 5 again overwrites it.
        if (text != nullptr && strlen(text) < sizeof nodeName) {
            copyText(nodeName, text);
            copyText(fromNode, text);
        }
        break;
    case 6:
        // Attributes 6 and 9 have no length limit because they are copied into the pool; null
        // keeps the old text.
        if (text != nullptr)
            language = poolCopy(memPool, text);
        break;
    case 7:
        copyText(platform, text);
        break;
    case 8:
        // Owner works like the node: attribute 8 sets both owner and fromOwner, attribute 39 only
        // the latter.
        if (text != nullptr && strlen(text) < sizeof owner) {
            copyText(owner, text);
            copyText(fromOwner, text);
        }
        break;
    case 9:
        if (text != nullptr)
            commAddress = poolCopy(memPool, text);
        break;
    case 33:
        copyText(serverType, text);
        break;
    case 34:
        copyText(serverName, text);
        break;
    case 35:
        copyText(nodePlatform, text);
        break;
    case 38:
        copyText(fromNode, text);
        break;
    case 39:
        copyText(fromOwner, text);
        break;
    case 57:
        copyText(userId, text);
        break;
    case 63:
        copyText(loginText, text);
        break;
    case 75:
        // No name, or the session's own node name, means no as-node. The wanted flag then follows
        // proxy, so it stays on while a proxy session is in force.
        if (text == nullptr || text[0] == '\0' || strcmp(text, nodeName) == 0) {
            asNode[0] = '\0';
            asNodeWanted = proxy;
        } else if (strlen(text) < sizeof asNode) {
            copyText(asNode, text);
            asNodeWanted = 1;
        }
        break;
    case 77:
        copyText(peerAddress, text);
        break;
    case 84:
        copyText(saName, text);
        break;
    case 85:
        copyText(saType, text);
        break;
    case 89:
        copyText(taskLabel, text);
        break;
    case 93:
        copyText(keyPswd, text);
        break;
    default:
        assert(!"sessSetString: unknown attribute");
    }
}

char Sess_o::sessGetChar(uint8_t id) {
    switch (id) {
    case 1:
        return adminChars[0];
    case 2:
        return adminChars[1];
    default:
        assert(!"sessGetChar: unknown attribute");
        return 0;
    }
}

uint8_t Sess_o::sessGetUint8(uint8_t id) {
    switch (id) {
    case 4:
        return connKind;
    case 10:
        return serverCodeSet;
    case 11:
        return signOnB11;
    case 12:
        return adminFlag;
    case 13:
        return signOnB12;
    case 14:
        return signOnB13;
    case 15:
        return signOnB14;
    case 16:
        return authOn;
    case 18:
        return identifyB4;
    case 19:
        return signOnType;
    case 20:
        return compression;
    case 21:
        return registration;
    case 22:
        return signOnAs;
    case 23:
        return sessionKey;
    case 31:
        return commFailed;
    case 32:
        // The state is narrowed to one byte here; attribute 32 in sessSetUint8 turns the byte back
        // into the enumeration.
        return static_cast<uint8_t>(state);
    case 53:
        return userIdMatch;
    case 54:
        return userIdKind;
    case 56:
        return pswdVerdict;
    case 60:
        // The test flag forces 2 for this reader only; the stored subfile value stays as sign-on
        // left it.
        return TEST_DELTACOMPRESS.set ? 2 : subfile;
    case 61:
        return sessMode;
    case 62:
        return renameLevel;
    case 79:
        return encryptType;
    case 81:
        return saCodeSet;
    case 83:
        return saIdentifyB4;
    case 86:
        return funcMapReason;
    case 96:
    case 97:
        // Attributes 96 and 97 map to dedup8[0] and dedup8[1], as in the setter.
        return dedup8[id - 96];
    default:
        assert(!"sessGetUint8: unknown attribute");
        return 0;
    }
}

// Takes a different set of ids from the getter. Attributes 11 to 15, 20, 21 and 60 are missing
// here because the sessFillSCB functions store them together, while 64 and 72 can be set but not
// read through sessGetUint8.
void Sess_o::sessSetUint8(uint8_t id, uint8_t value) {
    switch (id) {
    case 4:
        connKind = value;
        break;
    case 10:
        serverCodeSet = value;
        break;
    case 16:
        authOn = value;
        break;
    case 18:
        identifyB4 = value;
        break;
    case 19:
        signOnType = value;
        break;
    case 22:
        signOnAs = value;
        break;
    case 23:
        sessionKey = value;
        break;
    case 31:
        commFailed = value;
        break;
    case 32:
        // Stored directly, with no check that the transition from the present state is allowed;
        // that is up to the caller.
        state = static_cast<sessStateType>(value); // the whole state word
        break;
    case 53:
        userIdMatch = value;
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
    case 62:
        renameLevel = value;
        break;
    case 64:
        crcLevel = value;
        break;
    case 72:
        extraBuffers = value;
        break;
    case 79:
        encryptType = value;
        break;
    case 81:
        saCodeSet = value;
        break;
    case 83:
        saIdentifyB4 = value;
        break;
    case 86:
        funcMapReason = value;
        break;
    case 96:
    case 97:
        dedup8[id - 96] = value;
        break;
    default:
        assert(!"sessSetUint8: unknown attribute");
    }
}

uint16_t Sess_o::sessGetUint16(uint8_t id) {
    switch (id) {
    case 25:
        return maxTxnObjs;
    case 26:
        return commMethod;
    case 49:
        return authority;
    case 59:
        return signOnEcho;
    case 65:
        return maxSessions;
    case 87:
        return proxyValue;
    default:
        assert(!"sessGetUint16: unknown attribute");
        return 0;
    }
}

void Sess_o::sessSetUint16(uint8_t id, uint16_t value) {
    switch (id) {
    case 26:
        commMethod = value;
        break;
    case 49:
        authority = value;
        break;
    case 59:
        signOnEcho = value;
        break;
    case 65:
        maxSessions = value;
        break;
    case 87:
        proxyValue = value;
        break;
    default:
        assert(!"sessSetUint16: unknown attribute");
    }
}

namespace {
// Index of a 32-bit or 64-bit deduplication parameter; -1 for another id.
int dedup32Index(uint8_t id) {
    // The position in this list is the index into dedup32: 104 stands fourth and uses dedup32[3],
    // 108 uses dedup32[6]. Getter and setter share the lookup, so a new id goes at the end
    // together with a larger array and loop limit.
    static const uint8_t ids[] = {99, 100, 101, 104, 105, 106, 108, 109, 110};
    for (int i = 0; i < 9; i++)
        if (ids[i] == id)
            return i;
    return -1;
}
int dedup64Index(uint8_t id) {
    // The 64-bit parameters are the ids left out of the list above; 103, for example, is
    // dedup64[2].
    static const uint8_t ids[] = {98, 102, 103, 107};
    for (int i = 0; i < 4; i++)
        if (ids[i] == id)
            return i;
    return -1;
}
} // namespace

// Ids are separate for each type: 36 is the start time here but the active flag in sessGetBool.
// Ids not named in the switch are looked up among the deduplication parameters, and one found in
// neither place asserts and reads as 0.
uint32_t Sess_o::sessGetUint32(uint8_t id) {
    switch (id) {
    case 36:
        return commStartSec;
    case 42:
        return commTimeout;
    case 46:
        return code19Count;
    case 78:
        return peerPort;
    case 95:
        return dedupEcho;
    default:
        break;
    }
    int i = dedup32Index(id);
    assert(i >= 0 && "sessGetUint32: unknown attribute");
    return i >= 0 ? dedup32[i] : 0;
}

void Sess_o::sessSetUint32(uint8_t id, uint32_t value) {
    switch (id) {
    case 46:
        code19Count = value;
        return;
    case 78:
        peerPort = value;
        return;
    case 95:
        dedupEcho = value;
        return;
    default:
        break;
    }
    int i = dedup32Index(id);
    assert(i >= 0 && "sessSetUint32: unknown attribute");
    // With asserts off an unknown id falls through to here and the value is dropped.
    if (i >= 0)
        dedup32[i] = value;
}

uint64_t Sess_o::sessGetUint64(uint8_t id) {
    int i = dedup64Index(id);
    assert(i >= 0 && "sessGetUint64: unknown attribute");
    return i >= 0 ? dedup64[i] : 0;
}

void Sess_o::sessSetUint64(uint8_t id, uint64_t value) {
    int i = dedup64Index(id);
    assert(i >= 0 && "sessSetUint64: unknown attribute");
    if (i >= 0)
        dedup64[i] = value;
}

// Flags come back as they were stored, not reduced to 0 or 1, so test them for non-zero.
// Attributes 24 and 66 can be read here but have no case in sessSetBool.
int32_t Sess_o::sessGetBool(uint8_t id) {
    switch (id) {
    case 17:
        return pswdLoaded;
    case 24:
        return needAgent;
    case 36:
        return commActive;
    case 40:
        return largeBuffers;
    case 43:
        return restoreStream;
    case 45:
        return code19Taken;
    case 50:
        return noTiming;
    case 52:
        return dedupWorkerSess;
    case 55:
        return signOnAsUser;
    case 58:
        return twin;
    case 66:
        return pooledBuffers;
    case 67:
        return noAuthSignOn;
    case 69:
        return migrator;
    case 70:
        return attr70;
    case 73:
        return asNodeWanted;
    case 74:
        return proxy;
    case 88:
        return switchLogged;
    case 90:
        return localBackupSet;
    case 94:
        return txnConsumer;
    case 111:
        return dedupWorker;
    default:
        assert(!"sessGetBool: unknown attribute");
        return 0;
    }
}

void Sess_o::sessSetBool(uint8_t id, int32_t value) {
    switch (id) {
    case 17:
        pswdLoaded = value;
        break;
    case 36:
        commActive = value;
        break;
    case 40:
        largeBuffers = value;
        break;
    case 43:
        restoreStream = value;
        break;
    case 45:
        code19Taken = value;
        break;
    case 50:
        noTiming = value;
        break;
    case 52:
        dedupWorkerSess = value;
        break;
    case 55:
        signOnAsUser = value;
        break;
    case 58:
        twin = value;
        break;
    case 67:
        noAuthSignOn = value;
        break;
    case 68:
        // Attributes 68 and 80 are only set through this pair; sessGetBool has no case for them.
        recvIntoCaller = value;
        break;
    case 69:
        migrator = value;
        break;
    case 70:
        attr70 = value;
        break;
    case 73:
        asNodeWanted = value;
        break;
    case 74:
        proxy = value;
        break;
    case 80:
        saNoAes = value;
        break;
    case 88:
        switchLogged = value;
        break;
    case 90:
        localBackupSet = value;
        break;
    case 94:
        txnConsumer = value;
        break;
    case 111:
        // This flag is one byte wide, so only the low eight bits of value count: 256 would be
        // stored as 0.
        dedupWorker = static_cast<uint8_t>(value);
        break;
    default:
        assert(!"sessSetBool: unknown attribute");
    }
}

void Sess_o::sessGetDate(uint8_t id, nfDate *date) {
    switch (id) {
    case 27:
        *date = serverDate;
        break;
    case 30:
        *date = lastAccessDate;
        break;
    case 82:
        *date = saDate;
        break;
    // Unlike the other getters this one does not assert: an unknown id gives an all-zero date.
    default:
        memset(date, 0, sizeof *date);
    }
}

void Sess_o::sessSetDate(uint8_t id, const nfDate *date) {
    switch (id) {
    case 27:
        serverDate = *date;
        break;
    case 30:
        lastAccessDate = *date;
        break;
    case 82:
        saDate = *date;
        break;
    default:
        assert(!"sessSetDate: unknown attribute");
    }
}

void *Sess_o::sessGetVoid(uint8_t id) {
    assert(id == 71 && "sessGetVoid: unknown attribute");
    return id == 71 ? schedPing : nullptr;
}

void Sess_o::sessSetVoid(uint8_t id, void *value) {
    assert(id == 71 && "sessSetVoid: unknown attribute");
    // Only the pointer is kept. Deleting the session does not free what it points to, so that
    // remains the caller's.
    if (id == 71)
        schedPing = value;
}

// Keeps at most SESS_TEXT_SIZE - 1 characters, cutting a longer password where copyText would
// refuse it. Only a to z are raised, whatever the locale: "Secret1" is stored as "SECRET1". Null
// is taken as an empty password, and pswdLoaded is not changed.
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

// Puts a verb link under the session and brings the session to the open state. Nothing is
// returned, so a caller that needs the outcome has to look at the state afterwards.
void Sess_o::sessSetVerbLink(sessVerbLink *newLink) {
    // The link is set before anything is opened; from here on sessGetBufferP hands out the
    // session's fixed buffer, not a pooled one.
    link = newLink;
    if (newLink == nullptr || state == sOpened || state == sSignedOn)
        return;
    // A session already in sInit must not be initialised a second time; when sessInit fails, the
    // open is not tried.
    if (state != sInit && sessInit() != 0)
        return;
    sessOpen();
}

int Sess_o::sessRequestToShare() {
    // A successful share is given back through delete_SessionObject, which takes the reference off
    // again.
    return sessTableShare(this);
}

void Sess_o::sessCopyFuncMap(const uint8_t *map) {
    // No length is passed, so map must supply as many bytes as serverFuncMap holds.
    memcpy(serverFuncMap, map, sizeof serverFuncMap);
}

void Sess_o::sessCopySAFuncMap(const uint8_t *map) {
    memcpy(saFuncMap, map, sizeof saFuncMap);
}

// Tells whether a capability can be used on the present path and leaves the reason in attribute
// 86, which the next call overwrites. Read the reason directly after the test;
// sessFuncMapReasonRCToRC turns it into a return code.
int Sess_o::sessTestFuncMap(uint8_t bit) {
    int server = testBit(serverFuncMap, bit);
    // Outside LAN-free mode the server alone decides, and bits 11 and 31 are asked of the server
    // alone in any mode. The reason is then 0 for present or 2 for absent.
    if (sessMode != 1 || bit == 11 || bit == 31) {
        funcMapReason = server ? 0 : 2;
        return server;
    }
    // In LAN-free mode both must have the bit. The reasons are 1 for both, 2 for the agent only, 3
    // for the server only and 4 for neither, so a server with the bit and an agent without it
    // gives reason 3 and the result 0.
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
    // Asks the agent's map alone and, unlike sessTestFuncMap, leaves the reason untouched.
    return testBit(saFuncMap, bit);
}

int Sess_o::sessHaveSAFuncMap() {
    // An agent map with no bit set counts as not having one.
    for (uint8_t b : saFuncMap)
        if (b != 0)
            return 1;
    return 0;
}

void Sess_o::sessSetEventVector(const uint8_t *vector, uint16_t size) {
    // The vector is cleared before the size is checked, so a wrong size or a null vector leaves
    // every event switched off and not the old selection in force.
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
    // Only 14000 to 14999 are covered. Event 14010 gives n = 10, byte 1, mask 0x20; event 14999
    // reaches byte 124.
    if (event < 14000 || event > 14999)
        return 0;
    unsigned n = event - 14000u;
    return (eventVector[n / 8] & (0x80 >> (n % 8))) != 0 ? 1 : 0;
}

// Queues an event verb for sessFlushEvent. The session owns verb from the call on, even when the
// call fails, so it must come from the VUD allocator and the caller must not use it again.
int Sess_o::sessCacheEvent(uint8_t *verb) {
    sessEventEntry *entry = static_cast<sessEventEntry *>(VUD_CALLOC(1, sizeof(sessEventEntry)));
    if (entry == nullptr) {
        VUD_FREE(verb);
        return 102;
    }
    entry->verb = verb;
    // Walks the links and not the entries, so an empty queue needs no case of its own. Appending
    // at the end keeps the events in the order they were cached.
    sessEventEntry **tail = &eventCache;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    *tail = entry;
    return 0;
}

// Sends the cached events, oldest first, and stops at the first failure. What was not sent stays
// queued in order, so a later call goes on from the same event.
int Sess_o::sessFlushEvent() {
    while (eventCache != nullptr) {
        // Can close the session when no buffer is to be had; the queue is still complete then.
        uint8_t *buffer = sessGetBufferP();
        if (buffer == nullptr)
            return SESS_RC_NO_CONNECTION;
        sessEventEntry *entry = eventCache;
        // The verb is copied, since sending works on the session's buffer while the queue keeps
        // its own. The cached verb must fit into that buffer; no length check is made here.
        memcpy(buffer, entry->verb, sessVerbLength(entry->verb));
        int rc = sessSendVerb(buffer);
        if (rc != 0)
            return rc;
        // Taken off the queue only after the send succeeded, otherwise a failed event would be
        // lost.
        eventCache = entry->next;
        VUD_FREE(entry->verb);
        VUD_FREE(entry);
    }
    return 0;
}

int Sess_o::sessLock(sessLockType_t action) {
    // Indexed by action, so the order must match sessLockType_t. The assert guards the lookup in
    // the trace line, which comes before the switch.
    static const char *const names[] = {"TRYLOCK", "GETLOCK", "HAVELOCK", "FREELOCK"};
    assert(action >= TRYLOCK && action <= FREELOCK);
    TRACE(TR_SESSION, "Sess (%p) %s lock action by thread (%x):\n", static_cast<void *>(this),
          names[action], static_cast<unsigned>(psThreadSelf()));
    switch (action) {
    case TRYLOCK:
        return pkTryMutexNested(sessMutex);
    case GETLOCK:
        return pkAcquireMutexNested(sessMutex);
    // HAVELOCK only asks whether the calling thread holds the lock; it neither takes nor frees it.
    case HAVELOCK:
        return pkDoIhaveMutex(sessMutex);
    case FREELOCK:
        return pkReleaseMutexNested(sessMutex);
    }
    return -1;
}

// Gives the buffer for the next verb. Without pooling, or over a verb link, it is the same
// verbBuffer each time, so a verb still in it is overwritten by the next one built. With pooling
// it comes from the communication object and goes back through sessRetBuffer.
uint8_t *Sess_o::sessGetBufferP() {
    if (!pooledBuffers || link != nullptr)
        return verbBuffer;
    uint8_t *buffer = commGetBuff(comm);
    // On null the session has already been marked as failed and closed, so callers just stop and
    // report the lost connection.
    if (buffer == nullptr) {
        // The connection ended while waiting for a buffer.
        commFailed = 1;
        sessClose();
    }
    return buffer;
}

void Sess_o::sessRetBuffer(uint8_t *buffer) {
    // The fixed verbBuffer does not belong to the communication object and must not be returned to
    // it. Null, as sessGetBufferP gives after a lost connection, is ignored.
    if (sessUsesPool() && buffer != nullptr)
        commRetBuff(comm, buffer);
}

void Sess_o::sessClearPassword() {
    explicit_bzero(password, sizeof password);
    // Attribute 17 has to go back to 0 with the password, or the wiped buffer would still be
    // reported as loaded.
    pswdLoaded = 0;
}

void Sess_o::sessClearEncryptKey() {
    explicit_bzero(keyPswd, sizeof keyPswd);
}

void Sess_o::sessGetServerLevel(uint16_t *version, uint16_t *release, uint16_t *level,
                                uint16_t *sublevel) {
    *version = serverLevel[0], *release = serverLevel[1];
    *level = serverLevel[2], *sublevel = serverLevel[3];
}

void Sess_o::sessSetServerLevel(uint16_t version, uint16_t release, uint16_t level,
                                uint16_t sublevel) {
    serverLevel[0] = version, serverLevel[1] = release;
    serverLevel[2] = level, serverLevel[3] = sublevel;
}

void Sess_o::sessGetSALevel(uint16_t *version, uint16_t *release, uint16_t *level,
                            uint16_t *sublevel) {
    *version = saLevel[0], *release = saLevel[1];
    *level = saLevel[2], *sublevel = saLevel[3];
}

void Sess_o::sessSetSALevel(uint16_t version, uint16_t release, uint16_t level, uint16_t sublevel) {
    saLevel[0] = version, saLevel[1] = release;
    saLevel[2] = level, saLevel[3] = sublevel;
}

int Sess_o::sessTestClientFuncMap(uint8_t bit) {
    return testBit(clientFuncMap, bit);
}

void Sess_o::sessResetClientFuncMap(uint8_t bit) {
    // Capabilities can only be withdrawn this way. Setting them is left to new_SessionObject, so a
    // bit cleared here is gone for the rest of the session.
    setBit(clientFuncMap, bit, false);
}

// Turns the reason left by sessTestFuncMap into a return code: 0 to 4 become 994 to 998, anything
// else 0. It relies on the reason numbers staying consecutive.
int Sess_o::sessFuncMapReasonRCToRC(uint8_t reason, uint8_t bit) {
    switch (reason) {
    case 0:
        return 994;
    case 1:
        return 995;
    case 2:
    case 3:
    case 4: {
        // Reasons 2, 3 and 4 select messages 1978, 1979 and 1980; message 1981 below adds the
        // levels of the server and the storage agent.
        trNlsLogPrintf(trSrcFile, __LINE__, TR_SESSION, 1976u + reason);
        char name[64];
        ServerBitMapToString(bit, name);
        TRACE(TR_SESSION, "FUNCTION : %s", name);
        trNlsLogPrintf(trSrcFile, __LINE__, TR_SESSION, 1981, serverLevel[0], serverLevel[1],
                       serverLevel[2], serverLevel[3], saLevel[0], saLevel[1], saLevel[2],
                       saLevel[3]);
        return 994 + reason;
    }
    default:
        return 0;
    }
}

// Stores the sign-on values in one go, without checking them. Most of these fields have no single
// setter, so this is how attributes 11, 13 to 15, 20, 21 and 25 get their values.
void Sess_o::sessFillSCBsignon(uint8_t reg, uint8_t comp, uint8_t b11, uint8_t b12, uint8_t b13,
                               uint8_t b14, uint8_t auth, uint16_t maxObjs) {
    registration = reg;
    compression = comp;
    signOnB11 = b11;
    signOnB12 = b12;
    signOnB13 = b13;
    signOnB14 = b14;
    authOn = auth;
    maxTxnObjs = maxObjs;
}

void Sess_o::sessFillSCBsignonE(uint32_t timeout, uint8_t sub) {
    commTimeout = timeout;
    subfile = sub;
}

// Replaces the compression, the b11 to b14 values and the object limit from sign-on with those for
// the proxy session. Registration and authentication are not among the parameters and keep what
// sign-on stored.
void Sess_o::sessFillSCBproxyResp(uint8_t comp, uint8_t b11, uint8_t b12, uint8_t b13, uint8_t b14,
                                  uint16_t maxObjs, uint8_t sub, uint8_t rename, uint16_t maxSess,
                                  uint8_t crc) {
    compression = comp;
    signOnB11 = b11;
    signOnB12 = b12;
    signOnB13 = b13;
    signOnB14 = b14;
    maxTxnObjs = maxObjs;
    subfile = sub;
    renameLevel = rename;
    maxSessions = maxSess;
    crcLevel = crc;
}

void Sess_o::sessFillSCBadmin(char c1, char c2, uint8_t flag) {
    adminChars[0] = c1;
    adminChars[1] = c2;
    adminFlag = flag;
}

void Sess_o::sessFillSCBstartUp(const char *address, int port, const char *node, uint16_t method,
                                int large, const char *lang, const char *) {
    char computer[256] = {};
    if (method == 2)
        TRACE(TR_SESSION, "sessFillSCBstartUp(): psParsePipeName() failed with rc %d\n", 4321);
    // For method 3 the address given by the caller is replaced by this computer's name. The name
    // sits in a local array, which is fine because attribute 9 copies it into the pool.
    if (method == 3) {
        psGetComputerName(computer);
        address = computer;
    }
    // Only methods 1, 3 and 6 store an address; for the others commAddress keeps what it had.
    if (method == 1 || method == 3 || method == 6)
        sessSetString(9, address);
    startPort = port;
    // Sets the from-node as well, so a different from-node has to be given after start-up.
    sessSetString(5, node);
    // Method 5 sticks: once a session has it, the option's method no longer replaces it.
    if (commMethod != 5)
        commMethod = method;
    largeBuffers = large;
    sessSetString(6, lang);
}

// Copies what a twin needs to sign on by itself into a heap block that the caller owns. The block
// holds the password and the key password, so it should go through sessClearCloneDataPwd before it
// is freed. Null means no memory.
sessCloneData *Sess_o::sessExtractCloneData() {
    auto *c = static_cast<sessCloneData *>(VUD_CALLOC(1, sizeof(sessCloneData)));
    if (c == nullptr)
        return nullptr;
    c->signOnAsUser = signOnAsUser;
    c->userIdMatch = userIdMatch;
    c->userIdKind = userIdKind;
    c->noAuthSignOn = noAuthSignOn;
    c->signOnEcho = signOnEcho;
    c->sessMode = sessMode;
    // Only the pointer is copied, so the policy must exist for as long as a twin uses it.
    c->policy = policy;
    memcpy(c->userId, userId, sizeof c->userId);
    memcpy(c->password, password, sizeof c->password);
    memcpy(c->loginText, loginText, sizeof c->loginText);
    memcpy(c->asNode, asNode, sizeof c->asNode);
    c->proxy = proxy;
    c->proxyValue = proxyValue;
    c->dedupEcho = dedupEcho;
    memcpy(c->keyPswd, keyPswd, sizeof c->keyPswd);
    return c;
}

// Wipes the secrets only; the block and its other fields remain, and freeing it is still the
// caller's task.
void sessClearCloneDataPwd(sessCloneData *clone) {
    if (clone == nullptr)
        return;
    explicit_bzero(clone->password, sizeof clone->password);
    explicit_bzero(clone->keyPswd, sizeof clone->keyPswd);
}

// Gives a new session the sign-on state taken from another by sessExtractCloneData. The data is
// only read, so the caller still has to wipe and free it.
void Sess_o::sessCopyCloneData(sessCloneData *c) {
    signOnAsUser = c->signOnAsUser;
    userIdMatch = c->userIdMatch;
    userIdKind = c->userIdKind;
    noAuthSignOn = c->noAuthSignOn;
    signOnEcho = c->signOnEcho;
    sessMode = static_cast<uint8_t>(c->sessMode);
    // When both already share one policy nothing may be deleted. Otherwise the twin's own policy
    // is freed before the shared one is taken over, and ownsPolicy goes to 0 so that deleting the
    // twin leaves the shared policy alone.
    if (policy != c->policy) {
        if (ownsPolicy)
            delete_PolicyObject(policy);
        policy = c->policy;
        ownsPolicy = 0;
    }
    copyText(userId, c->userId);
    sessSetPassword(c->password);
    copyText(loginText, c->loginText);
    // Written directly and not through attribute 75, so asNodeWanted depends only on whether the
    // original had a proxy session in force.
    copyText(asNode, c->asNode);
    asNodeWanted = c->proxy; // the twin begins its own proxy session
    proxyValue = c->proxyValue;
    // Without a key password in the data, one generated when this session was created stays in
    // place.
    if (c->keyPswd[0] != '\0')
        copyText(keyPswd, c->keyPswd);
}

namespace {

// The position is the bit number, so an unnamed bit needs its null entry: dropping one would shift
// all names after it. Entry 15 is a single text made of two adjacent literals, with no comma
// between them.
const char *const clientBitNames[] = {
    "dynamic node types",
    "enhanced restore order",
    nullptr,
    "client version 2",
    "confirm on restore",
    "compression fix of the first product generation",
    "unicode enabled",
    "extended data",
    "enhanced sign-on and point-in-time restore",
    "20-byte restore order",
    "client version 3.5 and image backup",
    "mainframe file-name conversion",
    "delta compression (first form)",
    "delta compression and multiple policy query responses",
    "unicode with UTF-8 tagged fields",
    "LAN-free, journal-based backup, file-list backup and restore, scheduler under the client "
    "acceptor",
    "NAS",
    "client version 5.1",
    "long low-level names",
    "client version 5.2",
    "client version 5.22",
    "archive retention protection",
    "event-based policy and legal hold",
    nullptr,
    "client version 5.3 (multi-node, client encryption key, administration on the client)",
    "AES encryption",
    "Pindle (reduced-edition) client",
    "trusted administrator",
    "enhanced object set",
    "client version 5.4 (table-of-contents support on Sarrow servers)",
    "transparent encryption for backup and archive",
    "long names",
    "client version 6.1.0 (new file database, stream-marker verb)",
    "space-management retention protection",
    "client version 6.2.0",
    "distributed deduplication",
    "automatic client update",
    "enhanced partial-file-recall verbs",
};

// The server's bits are numbered apart from the client's: AES is bit 34 here and bit 25 in the
// table above. Bits 126 and 127 lie far beyond the table and are answered singly; other bits
// without a name give null.
const char *serverBitName(unsigned bit) {
    static const char *const names[] = {
        "dynamic node types",
        "enhanced restore order",
        "space management",
        "partial retrieve",
        "unicode",
        "extended data",
        "server version 3 (no-query restore, enhanced sign-on, enhanced begin-transaction)",
        "server version 3.2",
        "must not be used",
        "archive expiration",
        "server version 3.5",
        "mainframe file-name conversion",
        "backup rename",
        "delta compression (first form)",
        "delta compression",
        "server version 3.7.3 and logical file grouping",
        "database server",
        "big-endian server",
        "server version 3.7.4.0",
        "unicode with UTF-8 tagged fields",
        "new space-management migration query",
        "server version 4.2",
        "NAS",
        "server version 5.1",
        nullptr,
        "forced rename merge",
        "second enhanced sign-on",
        nullptr,
        "long low-level names",
        "server version 5.2 and event-based policy",
        "server version 5.2.2",
        "archive retention protection",
        "administrative stream as XML",
        "server version 5.3 (proxy nodes, client encryption key)",
        "AES encryption",
        "server version 5.3.2 (query-node verb)",
        "Pindle server",
        "server version 5.3.7 (enhanced object set)",
        "server version 5.4.0 (enhanced object set on Sarrow servers)",
        "Sarrow server upgraded from a Pindle server",
        "server version 5.5.0 (transparent encryption)",
        nullptr,
        "server version 6.1.0 (new file database, RZ4 database)",
        "stream-marker verb",
        "space-management retention protection",
        "server 5.5.2 (delta and peer groups)",
        "server version 6.2.0",
        "chunk protocol (distributed deduplication)",
        "tiered chunk protocol",
    };
    if (bit < sizeof names / sizeof names[0])
        return names[bit];
    if (bit == 126)
        return "proxy enable";
    if (bit == 127)
        return "rbs";
    return nullptr;
}

// Prints one line for each bit that is set. The name function is passed in because the same bit
// number means different things in a client map and a server map.
void showMap(const uint8_t *map, void (*name)(unsigned, char *)) {
    char text[128];
    for (unsigned bit = 0; bit < 128; bit++) {
        if (!testBit(map, bit))
            continue;
        name(bit, text);
        printf("   %2.2d - %s\n", bit, text);
    }
}

} // namespace

void ClientBitMapToString(unsigned bit, char *out) {
    const char *name =
        bit < sizeof clientBitNames / sizeof clientBitNames[0] ? clientBitNames[bit] : nullptr;
    // An empty table entry and a number past its end both come out as "<unknown>", so a set bit is
    // still listed.
    strcpy(out, name != nullptr ? name : "<unknown>");
}

void ServerBitMapToString(unsigned bit, char *out) {
    const char *name = serverBitName(bit);
    strcpy(out, name != nullptr ? name : "<unknown>");
}

void Sess_o::sessShowSess() {
    printf("Current Server Connection Supports:\n");
    showMap(serverFuncMap, ServerBitMapToString);
    // The agent's map takes part in capability tests only in LAN-free mode, so it is shown only
    // then.
    if (sessMode == 1) {
        printf("\nCurrent Storage Agent Connection Supports:\n");
        showMap(saFuncMap, ServerBitMapToString);
    }
    printf("\nClient Supports:\n");
    showMap(clientFuncMap, ClientBitMapToString);
    printf("\n");
    // Pushes the list out at once, also when standard output is a fully buffered file or pipe.
    fflush(stdout);
}

void Sess_o::sessDisplayOpt(clientOptions *opts) {
    // The options are shown at most once for a session, and not at all for a twin. The flag is
    // cleared before the display, so a second call returns here.
    if (twin || !showOptions)
        return;
    showOptions = 0;
    optDisplay(opts);
}

int Sess_o::sessGetCommAddrString(char *out) {
    // Without a communication object the result is 0 and out is not written, so the caller should
    // look at the result first.
    return comm != nullptr ? commGetValue(comm, 3, out) : 0;
}

int Sess_o::sessGetSSLInfo(char *out) {
    return comm != nullptr ? commGetValue(comm, 6, out) : 0;
}

// Only passes the shutdown on to the socket layer: the session's state and commFailed are not
// changed here, and sessClose is still needed.
void Sess_o::sessTcpShutDown() {
    if (comm != nullptr)
        psTcpShutDown(comm);
}
