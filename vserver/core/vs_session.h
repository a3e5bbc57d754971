// The session of every mode of the virtual server: the server end of a
// connection with verb framing, typed attributes addressed by a small id,
// the peers' function maps, the server's own function map and a session key.
#pragma once

#include <cstdint>

#include "foundation/dstring.h"
#include "vserver/core/jyxcc_session.h"

// Attribute ids.
enum vsSessSetType_t {
    vsNodeName = 0,
    vsOwner = 1,
    vsUserId = 2,
    vsVerifier = 3,
    vsPlatform = 4,
    vsSessType = 5,
    vsIdType = 6,
    vsMatchMethod = 7,
    vsLanguage = 8,
    vsAnyMatchChar = 9,
    vsExactMatchChar = 10,
    vsClientFuncMap = 11,
    vsServerFuncMap = 12,
    vsPeerCharSet = 13,
    vsApplType = 14,
    vsReqUseridAuths = 15,
    vsFilterList = 16,
    vsPvrSession = 17,
    vsLargeVerbs = 18,
    vsProxiedKnown = 19,
    vsProxyActive = 20,
    vsProxiedNode = 21,
    vsAffinityId = 22,
    vsCipherType = 23,
    vsAdmEnciphered = 24,
    vsOwnNodeName = 25,
    vsDbUnusable = 26,
};

constexpr unsigned VS_FUNCMAP_LEN = 16;
constexpr unsigned VS_SESSKEY_LEN = 16;
// The verb limits of a connection without a shared pool.
constexpr uint32_t VS_VERB_MAX_LARGE = 0x100000;
constexpr uint32_t VS_VERB_MAX = 0x8000;

// The capabilities a new session announces.
extern const uint8_t virtualServerCapabilityTable[14];

// An item of the session's include/exclude filter list; owned by the list.
struct filterItem_t {
    filterItem_t *next;
    uint32_t mode; // 1 include, 2 exclude
    uint32_t source;
    char *rawForm;
    // The compiled pattern follows in the same allocation.
    uint32_t compiled[1];
};

// The backup-set reader a session may own (deleted with the session).
class ZolPvrSessionBase {
public:
    virtual ~ZolPvrSessionBase() = default;
};

class ZolVirtualServerSession : public JyxccSession {
public:
    ZolVirtualServerSession(Comm_p *comm, uint32_t bufferSize);
    ~ZolVirtualServerSession() override;

    virtual void sessSetString(vsSessSetType_t id, const DString &value);
    virtual DString &sessGetString(vsSessSetType_t id);
    virtual void sessSetPointer(vsSessSetType_t id, void *value);
    virtual void *sessGetPointer(vsSessSetType_t id);
    virtual void sessSetUint8(vsSessSetType_t id, uint8_t value);
    virtual uint8_t sessGetUint8(vsSessSetType_t id);
    virtual void sessSetUint16(vsSessSetType_t id, uint16_t value);
    virtual uint16_t sessGetUint16(vsSessSetType_t id);
    virtual void sessSetChar(vsSessSetType_t id, char value);
    virtual char sessGetChar(vsSessSetType_t id);
    virtual void sessSetBool(vsSessSetType_t id, bool value);
    virtual bool sessGetBool(vsSessSetType_t id);
    virtual void sessSetFuncMap(vsSessSetType_t id, const uint8_t *map);
    virtual uint8_t *sessGetFuncMap(vsSessSetType_t id);
    // Receives one verb: 0 with the verb, 136 for a missing buffer, a wrong
    // check byte or (without a shared pool) an over-long verb, or the
    // receive error.
    virtual int sessRecvVerb(uint8_t **verb);
    // Sends the verb, as long as its header says.
    virtual int sessSendVerb(uint8_t *verb);
    virtual void sessCleanFilterList();
    // True when the capability's bit is set in map 11 or 12.
    virtual bool sessTestFuncMap(vsSessSetType_t id, uint8_t capability);
    virtual void sessSetSessKey(const uint8_t *key);
    virtual uint8_t *sessGetSessKey();

    // The map the server announces in its IdentifyResp.
    uint8_t serverFuncMap[VS_FUNCMAP_LEN];

private:
    DString strings[6]; // ids 0, 1, 2, 3, 4, 8
    DString proxiedNode;
    void *filterList;
    void *pvrSession;
    uint8_t u8[7]; // ids 5, 6, 7, 13, 14, 23, 24
    uint16_t reqUseridAuths;
    uint16_t affinityId;
    char anyMatch;
    char exactMatch;
    bool largeVerbs;
    bool proxiedKnown;
    bool proxyActive;
    bool dbUnusable;
    uint8_t clientMap[VS_FUNCMAP_LEN];
    uint8_t serverMap[VS_FUNCMAP_LEN];
    uint8_t sessKey[VS_SESSKEY_LEN];

    DString *stringSlot(vsSessSetType_t id);
    uint8_t *u8Slot(vsSessSetType_t id);
};

// Sets capability n in a 16-byte map (most significant bit first).
inline void vsSetFuncMapBit(uint8_t *map, unsigned n) {
    map[n / 8] |= (uint8_t)(0x80 >> (n % 8));
}
