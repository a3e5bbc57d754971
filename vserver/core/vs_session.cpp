// The virtual server's session: framing and typed attributes.
#include "vserver/core/vs_session.h"

#include <cassert>
#include <cstring>

#include "foundation/guarded_memory.h"
#include "messages/trace.h"
#include "messages/trace_output.h"
#include "platform/wire_fields.h"
#include "session/comm_object.h"

static const char trSrcFile[] = __FILE_NAME__;

// These are bit numbers, not map bytes. Each must stay below 128 to fall inside the 16-byte map; a
// repeated number does no harm because the bits are ORed in.
const uint8_t virtualServerCapabilityTable[14] = {0, 1, 2, 3, 5, 6, 6, 6, 7, 9, 12, 126, 10, 30};

namespace {
constexpr int RC_PROTOCOL = 136;
constexpr uint8_t VERB_MAGIC = 0xA5;
constexpr uint8_t VERB_EXTENDED = 8;
} // namespace

// The large-verb limit starts from the connection's setting, or off without a connection, and can
// be changed later through vsLargeVerbs. The public serverFuncMap is filled here from the table;
// the private serverMap is a separate map that stays zero until sessSetFuncMap stores one.
ZolVirtualServerSession::ZolVirtualServerSession(Comm_p *c, uint32_t bufferSize)
    : JyxccSession(c, bufferSize), filterList(nullptr), pvrSession(nullptr), u8{},
      reqUseridAuths(0), affinityId(0), anyMatch(0), exactMatch(0),
      largeVerbs(c != nullptr && c->largeBuffers != 0), proxiedKnown(false), proxyActive(false),
      dbUnusable(false), clientMap{}, serverMap{}, sessKey{} {
    memset(serverFuncMap, 0, sizeof serverFuncMap);
    for (uint8_t n : virtualServerCapabilityTable)
        vsSetFuncMapBit(serverFuncMap, n);
}

// Releases what the session owns: the filter list and the backup-set reader. The key is wiped with
// explicit_bzero because a plain memset just before the object's end could be optimised away.
ZolVirtualServerSession::~ZolVirtualServerSession() {
    strings[3].clear();
    sessCleanFilterList();
    // The pointer is kept as void, so whoever stores it must pass a ZolPvrSessionBase pointer for
    // this cast to be valid. Deleting null does nothing.
    delete static_cast<ZolPvrSessionBase *>(pvrSession);
    pvrSession = nullptr;
    explicit_bzero(sessKey, sizeof sessKey);
}

// Maps an id to its storage, since ids and array positions differ: vsLanguage is id 8 but uses
// strings[5]. vsOwnNodeName has no slot here because only sessGetString handles it, so it cannot
// be set.
DString *ZolVirtualServerSession::stringSlot(vsSessSetType_t id) {
    switch (id) {
    case vsNodeName: return &strings[0];
    case vsOwner: return &strings[1];
    case vsUserId: return &strings[2];
    case vsVerifier: return &strings[3];
    case vsPlatform: return &strings[4];
    case vsLanguage: return &strings[5];
    case vsProxiedNode: return &proxiedNode;
    default: assert(!"not a string attribute"); return nullptr;
    }
}

// The 8-bit ids are scattered, so each is mapped to a place in the compact array; vsPeerCharSet,
// id 13, is u8[3].
uint8_t *ZolVirtualServerSession::u8Slot(vsSessSetType_t id) {
    switch (id) {
    case vsSessType: return &u8[0];
    case vsIdType: return &u8[1];
    case vsMatchMethod: return &u8[2];
    case vsPeerCharSet: return &u8[3];
    case vsApplType: return &u8[4];
    case vsCipherType: return &u8[5];
    case vsAdmEnciphered: return &u8[6];
    default: assert(!"not an 8-bit attribute"); return nullptr;
    }
}

void ZolVirtualServerSession::sessSetString(vsSessSetType_t id, const DString &value) {
    *stringSlot(id) = value;
    // Storing a proxied node also marks it as known, even when the name is empty. It does not take
    // effect as the node name until vsProxyActive is set.
    if (id == vsProxiedNode)
        proxiedKnown = true;
}

// While a proxy is active, vsNodeName reads as the proxied node and vsOwnNodeName still gives the
// session's own name. Setting vsNodeName writes the own name in either state. The result refers to
// the live string, not a copy.
DString &ZolVirtualServerSession::sessGetString(vsSessSetType_t id) {
    if (id == vsOwnNodeName)
        return strings[0];
    if (id == vsNodeName && proxyActive)
        return proxiedNode;
    return *stringSlot(id);
}

// Stores only the pointer, but the session then owns what it points to and frees it in the
// destructor.
void ZolVirtualServerSession::sessSetPointer(vsSessSetType_t id, void *value) {
    assert(id == vsFilterList || id == vsPvrSession);
    (id == vsFilterList ? filterList : pvrSession) = value;
}

void *ZolVirtualServerSession::sessGetPointer(vsSessSetType_t id) {
    assert(id == vsFilterList || id == vsPvrSession);
    return id == vsFilterList ? filterList : pvrSession;
}

void ZolVirtualServerSession::sessSetUint8(vsSessSetType_t id, uint8_t value) {
    *u8Slot(id) = value;
}

uint8_t ZolVirtualServerSession::sessGetUint8(vsSessSetType_t id) {
    return *u8Slot(id);
}

void ZolVirtualServerSession::sessSetUint16(vsSessSetType_t id, uint16_t value) {
    assert(id == vsReqUseridAuths || id == vsAffinityId);
    (id == vsReqUseridAuths ? reqUseridAuths : affinityId) = value;
}

uint16_t ZolVirtualServerSession::sessGetUint16(vsSessSetType_t id) {
    assert(id == vsReqUseridAuths || id == vsAffinityId);
    return id == vsReqUseridAuths ? reqUseridAuths : affinityId;
}

void ZolVirtualServerSession::sessSetChar(vsSessSetType_t id, char value) {
    assert(id == vsAnyMatchChar || id == vsExactMatchChar);
    (id == vsAnyMatchChar ? anyMatch : exactMatch) = value;
}

char ZolVirtualServerSession::sessGetChar(vsSessSetType_t id) {
    assert(id == vsAnyMatchChar || id == vsExactMatchChar);
    return id == vsAnyMatchChar ? anyMatch : exactMatch;
}

// Two of these flags steer other methods: vsLargeVerbs selects the size limit in sessRecvVerb, and
// vsProxyActive selects the name sessGetString returns for vsNodeName.
void ZolVirtualServerSession::sessSetBool(vsSessSetType_t id, bool value) {
    switch (id) {
    case vsLargeVerbs: largeVerbs = value; break;
    case vsProxiedKnown: proxiedKnown = value; break;
    case vsProxyActive: proxyActive = value; break;
    case vsDbUnusable: dbUnusable = value; break;
    default: assert(!"not a bool attribute");
    }
}

bool ZolVirtualServerSession::sessGetBool(vsSessSetType_t id) {
    switch (id) {
    case vsLargeVerbs: return largeVerbs;
    case vsProxiedKnown: return proxiedKnown;
    case vsProxyActive: return proxyActive;
    case vsDbUnusable: return dbUnusable;
    default: assert(!"not a bool attribute"); return false;
    }
}

// Copies 16 bytes, so the caller must supply a full map and may reuse its buffer afterwards.
void ZolVirtualServerSession::sessSetFuncMap(vsSessSetType_t id, const uint8_t *map) {
    assert(id == vsClientFuncMap || id == vsServerFuncMap);
    memcpy(id == vsClientFuncMap ? clientMap : serverMap, map, VS_FUNCMAP_LEN);
}

uint8_t *ZolVirtualServerSession::sessGetFuncMap(vsSessSetType_t id) {
    assert(id == vsClientFuncMap || id == vsServerFuncMap);
    return id == vsClientFuncMap ? clientMap : serverMap;
}

// Bits count from the most significant end, as in vsSetFuncMapBit: capability 10 is byte 1, mask
// 0x20. An id that names no map gives false instead of an assertion.
bool ZolVirtualServerSession::sessTestFuncMap(vsSessSetType_t id, uint8_t capability) {
    const uint8_t *map = nullptr;
    if (id == vsClientFuncMap)
        map = clientMap;
    else if (id == vsServerFuncMap)
        map = serverMap;
    else
        return false;
    return (map[capability / 8] & (0x80 >> (capability % 8))) != 0;
}

void ZolVirtualServerSession::sessSetSessKey(const uint8_t *key) {
    memcpy(sessKey, key, VS_SESSKEY_LEN);
}

// Gives the session's own storage, which the destructor wipes, so the pointer must not outlive the
// session.
uint8_t *ZolVirtualServerSession::sessGetSessKey() {
    return sessKey;
}

void ZolVirtualServerSession::sessCleanFilterList() {
    auto *item = static_cast<filterItem_t *>(filterList);
    while (item != nullptr) {
        // The link is read before the item is freed. The compiled pattern shares the item's
        // allocation and goes with it, while rawForm is freed separately.
        filterItem_t *next = item->next;
        if (item->rawForm != nullptr)
            VUD_FREE(item->rawForm);
        VUD_FREE(item);
        item = next;
    }
    // Leaves an empty list, so a second call, such as the destructor's, finds nothing to free.
    filterList = nullptr;
}

// With a shared queue, sessGetData delivers the verb and only its header is checked here.
// Otherwise the verb is read in steps: 4 bytes, 8 more for an extended header, then the rest. The
// output pointer is set before the checks and may be non-null on failure, so callers must go by
// the return code.
int ZolVirtualServerSession::sessRecvVerb(uint8_t **verbOut) {
    uint8_t *verb = nullptr;
    int rc;
    if (sharedQueue) {
        rc = sessGetData(&verb);
    } else {
        verb = getSessionBuffer();
        rc = verb != nullptr ? sessRecv(verb, 4) : RC_PROTOCOL;
    }
    *verbOut = verb;
    if (rc != 0)
        return rc;
    if (verb == nullptr) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_SESSVERB, "sessRecvVerb(): verbHdrP is null!\n");
        return RC_PROTOCOL;
    }
    TRACE(TR_SESSION, "sessRecvVerb(): length=%04x, verb=%02x, magic=%02x\n", GetTwo(verb),
          verb[2], verb[3]);
    // The check byte is tested before the length is used, so a stream out of step is refused
    // before more is read.
    if (verb[3] != VERB_MAGIC) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_SESSVERB, "sessRecvVerb(): Invalid verb received.\n");
        TRACE(TR_SESSION, "sessRecvVerb(): length=%04x, verb=%02x,magic=%02x\n", GetTwo(verb),
              verb[2], verb[3]);
        return RC_PROTOCOL;
    }
    uint32_t headerLength = verb[2] == VERB_EXTENDED ? 12 : 4;
    if (!sharedQueue && headerLength == 12) {
        rc = sessRecv(verb + 4, 8);
        if (rc != 0)
            return rc;
    }
    // The length includes the header: a short verb of length 20 leaves 16 bytes to receive after
    // the first 4.
    uint32_t length = headerLength == 12 ? (uint32_t)GetFour(verb + 8) : (uint32_t)GetTwo(verb);
    // The whole verb must lie in its buffer: every field test of the
    // parsers relies on the length the header gives.
    uint32_t limit = sharedQueue ? poolBufferSize() : (largeVerbs ? VS_VERB_MAX_LARGE : VS_VERB_MAX);
    // A length below the header size must be refused too, because the unsigned subtraction below
    // would wrap: 3 - 4 would ask for nearly 4 GB.
    if (length > limit || length < headerLength) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_SESSVERB,
                     "sessRecvVerb(): Verb exceeds allowed length.\n");
        TRACE(TR_SESSION, "sessRecvVerb(): length=%04x, verb=%02x,magic=%02x\n", GetTwo(verb),
              verb[2], verb[3]);
        return RC_PROTOCOL;
    }
    // A verb that is only a header needs no further receive and returns 0.
    if (!sharedQueue && length > headerLength)
        rc = sessRecv(verb + headerLength, length - headerLength);
    return rc;
}

// The byte count comes from the header, so the length field, and byte 2 that selects its form,
// must be filled in before the call.
int ZolVirtualServerSession::sessSendVerb(uint8_t *verb) {
    uint32_t length = verb[2] == VERB_EXTENDED ? (uint32_t)GetFour(verb + 8) : (uint32_t)GetTwo(verb);
    return sessSend(verb, length);
}
