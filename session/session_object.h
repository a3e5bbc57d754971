// The server session Sess_o: one conversation with a storage server.
//
// The session owns its memory pool, its communication object (Comm_p), its
// verb buffer, the typed attributes by one-byte id, the capability maps,
// the event vector and event cache, and the nested session lock.  Verbs
// travel through the communication method that sessInit loads, or, when a
// verb link (sessVerbLink below) is attached, over that link instead; a
// session with neither fails every send and receive with -72.
#pragma once

#include <cstdint>

#include "foundation/dates.h"
#include "platform/threads.h"
#include "session/session_key.h"
#include "session/session_state.h"

class clientOptions;
struct policyObject_t;

// Actions of sessLock.
enum sessLockType_t { TRYLOCK = 0, GETLOCK = 1, HAVELOCK = 2, FREELOCK = 3 };

// Size of the session's verb buffer: the largest verb a session takes.
constexpr uint32_t SESS_VERB_BUFFER_SIZE = 1048576 + 8;
// A short verb header is 4 bytes {u16 length, u8 code, 0xA5}; an extended
// one is 12 bytes {u16 0, u8 8, 0xA5, u32 code, u32 length}.
constexpr uint8_t VERB_MAGIC = 0xA5;
constexpr uint8_t VERB_EXTENDED = 8;

// Texts the session keeps, each at most 64 characters.
constexpr unsigned SESS_TEXT_SIZE = 65;

// Result of a send or receive on a session that has no connection.
constexpr int SESS_RC_NO_CONNECTION = -72;
// A received verb whose header is not valid.
constexpr int SESS_RC_BAD_VERB = 136;

// A stand-in for the communication method: when one is attached, the
// session's verbs go to it and come from it instead.  Tests put canned
// server answers here.  The session does not own its link.
class sessVerbLink {
public:
    virtual ~sessVerbLink() = default;
    // Sends one framed verb of length bytes; 0 or a return code.
    virtual int sendVerb(const uint8_t *verb, uint32_t length) = 0;
    // Writes the next framed verb into buffer (size bytes); 0 or a return
    // code.  The session checks the header afterwards.
    virtual int recvVerb(uint8_t *buffer, uint32_t size) = 0;
    // Connects, pushes buffered output out, and disconnects; 0 or a
    // return code.  A link that is always connected keeps these.
    virtual int open() { return 0; }
    // Told before each receive whether large communication buffers are in
    // force (the receive limit), for links that check headers themselves.
    virtual void setLargeBuffers(int /*large*/) {}
    virtual int flush() { return 0; }
    virtual int close() { return 0; }
};

// One cached event verb (an owned copy).
struct sessEventEntry {
    sessEventEntry *next;
    uint8_t *verb;
};

struct Sess_o;

// Session-control callbacks; each takes the session.  Session control,
// password access and the trusted-agent client install theirs.
typedef int (*sessCallback_t)(Sess_o *session);
// The cipher callbacks: in (inLength bytes) enciphered or deciphered into
// out, *outLength in-out; the type says what is ciphered (0 the server
// password exchange, 1 the encryption-key passwords), key is 16 bytes.
typedef int (*sessCipherCallback_t)(Sess_o *session, const uint8_t *in, uint32_t inLength,
                                    uint8_t *out, uint32_t *outLength, uint8_t type,
                                    const uint8_t *key);

struct sessCallbacks_t {
    sessCallback_t afterReopen;        // set only by a scheduler; null otherwise
    sessCallback_t getPassword;        // GetPassword
    sessCallback_t getPasswordVersion; // handed to the password file
    sessCipherCallback_t encrypt;      // scPswdEncrypt
    sessCipherCallback_t decrypt;      // scPswdDecrypt
    sessCallback_t expiredGenerate;    // PasswordExpiredGenerate
    sessCallback_t negotiate;          // NegotiateSession
    sessCallback_t spare;
};

struct Comm_p;
struct pswdFileInfo;

// The record a twin session is made from (sessExtractCloneData).
struct sessCloneData {
    int32_t signOnAsUser; // 55
    uint8_t userIdMatch;  // 53
    uint8_t userIdKind;   // 54
    int32_t noAuthSignOn; // 67
    uint16_t signOnEcho;  // 59
    int32_t sessMode;     // 61
    policyObject_t *policy;
    char userId[SESS_TEXT_SIZE];
    char password[SESS_TEXT_SIZE];
    char loginText[SESS_TEXT_SIZE]; // 63
    char asNode[SESS_TEXT_SIZE];    // 75
    int32_t proxy;                  // 74
    uint16_t proxyValue;            // 87
    uint32_t dedupEcho;             // 95
    char keyPswd[SESS_TEXT_SIZE];   // 93
};

struct Sess_o {
    // Made by new_SessionObject; the fields below are private to the
    // session code.
    int32_t refCount;
    sessCallbacks_t callbacks;
    int32_t constructed;
    int memPool;          // the session's memory pool (2058-KiB chunks)
    MutexDesc *sessMutex; // nested; behind sessLock

    clientOptions *options;       // not owned
    clientOptions *shadowOptions; // owned when present
    policyObject_t *policy;       // owned unless the session is a twin (58)
    int32_t ownsPolicy;           // made by this session, not taken from a clone
    pswdFileInfo *pswdFI;         // password-file information; null unless GENERATE
    sessVerbLink *link;           // not owned; set: verbs go over it, not the method
    Comm_p *comm;                 // from the session's pool
    int commLoaded;               // the method of attribute 26 is loaded into comm

    uint8_t *verbBuffer; // SESS_VERB_BUFFER_SIZE bytes, from the pool

    // Texts (attribute id in brackets).  Pool copies take any length.
    char nodeName[SESS_TEXT_SIZE];    // 5
    char *language;                   // 6, pool copy
    char platform[SESS_TEXT_SIZE];    // 7, "Linux86" from construction
    char owner[SESS_TEXT_SIZE];       // 8
    char *commAddress;                // 9, pool copy
    char serverType[33];              // 33
    char serverName[SESS_TEXT_SIZE];  // 34
    char nodePlatform[17];            // 35
    char fromNode[SESS_TEXT_SIZE];    // 38, follows 5
    char fromOwner[SESS_TEXT_SIZE];   // 39, follows 8
    char userId[SESS_TEXT_SIZE];      // 57
    char loginText[SESS_TEXT_SIZE];   // 63
    char asNode[SESS_TEXT_SIZE];      // 75
    char peerAddress[SESS_TEXT_SIZE]; // 77
    char saName[SESS_TEXT_SIZE];      // 84
    char saType[33];                  // 85
    char taskLabel[31];               // 89
    char keyPswd[SESS_TEXT_SIZE];     // 93, the generated encryption-key password
    char password[SESS_TEXT_SIZE];    // upper case
    // The session key the challenge exchange agreed (session_key.h); wiped
    // when replaced, cleared or when the session is freed.
    uint8_t sessKey[SESS_KEY_SIZE];
    int32_t sessKeyHeld;
    int32_t startPort; // the port passed at start-up

    // Sign-on and authentication values.
    char adminChars[2];      // 1, 2
    uint8_t connKind;        // 4: 0 the client connected, 2 on the server's request
    uint8_t serverCodeSet;   // 10
    uint8_t signOnB11;       // 11
    uint8_t adminFlag;       // 12
    uint8_t signOnB12;       // 13
    uint8_t signOnB13;       // 14
    uint8_t signOnB14;       // 15
    uint8_t authOn;          // 16
    int32_t pswdLoaded;      // 17
    uint8_t identifyB4;      // 18
    uint8_t signOnType;      // 19, 4 from construction
    uint8_t compression;     // 20
    uint8_t registration;    // 21
    uint8_t signOnAs;        // 22, 2 from construction
    uint8_t sessionKey;      // 23
    int32_t needAgent;       // 24
    uint16_t maxTxnObjs;     // 25
    uint16_t commMethod;     // 26
    int32_t restoreStream;   // 43
    int32_t code19Taken;     // 45
    uint32_t code19Count;    // 46
    uint32_t commTimeout;    // 42
    uint16_t authority;      // 49
    int32_t dedupWorkerSess; // 52
    uint8_t userIdMatch;     // 53, 1 from construction
    uint8_t userIdKind;      // 54
    int32_t signOnAsUser;    // 55
    uint8_t pswdVerdict;     // 56, 1 from construction
    int32_t twin;            // 58
    uint16_t signOnEcho;     // 59
    uint8_t subfile;         // 60
    uint8_t sessMode;        // 61: 0 direct, 1 LAN-free, 2 object set, 3 client to client
    uint8_t renameLevel;     // 62, 2 from construction
    uint16_t maxSessions;    // 65
    int32_t noAuthSignOn;    // 67
    int32_t recvIntoCaller;  // 68
    int32_t migrator;        // 69
    int32_t attr70;          // 70
    void *schedPing;         // 71
    int32_t asNodeWanted;    // 73
    int32_t proxy;           // 74
    uint32_t peerPort;       // 78
    uint8_t encryptType;     // 79
    int32_t saNoAes;         // 80
    uint8_t saCodeSet;       // 81
    uint8_t saIdentifyB4;    // 83
    uint8_t funcMapReason;   // 86, reason of the last capability test
    uint16_t proxyValue;     // 87
    int32_t switchLogged;    // 88
    int32_t localBackupSet;  // 90
    int32_t txnConsumer;     // 94
    uint32_t dedupEcho;      // 95
    uint8_t dedup8[2];       // 96, 97
    uint64_t dedup64[4];     // 98, 102, 103, 107
    uint32_t dedup32[9];     // 99-101, 104-106, 108-110
    uint8_t dedupWorker;     // 111
    uint32_t loginContext;   // handed to the login callback

    sessStateType state;   // 32 (as a byte)
    int32_t serverSession; // made as a server session: close signs off
    uint8_t commFailed;    // 31: a communication failure; close sends no SignOff
    uint8_t crcLevel;      // 64, set only: 0 none, 1 data verbs, 2 every verb
    int32_t largeBuffers;  // 40: raises the receive limit to 1 MiB
    int32_t noTiming;      // 50: send, receive and flush leave 36 alone
    int32_t commActive;    // 36: a send, receive or flush is in progress
    uint32_t commStartSec; // 36 as u32: when it started
    uint32_t commStartUsec;

    // Buffer modes: own buffer, pooled buffers, pooled buffers owned by
    // the method (it hands written buffers to its peer and delivers
    // received verbs in pool buffers).
    int32_t pooledBuffers; // 66
    int methodOwnsBuffers;
    uint8_t extraBuffers; // 72
    int32_t shmPool;
    uint8_t *curRecvBuf;   // the buffer the last received verb lies in
    int32_t crcFollowing;  // receiving the verb that a CRC verb announced
    int32_t showOptions;   // the options are still to be shown once
    uint32_t crcTestTimer; // the CRC test facility's schedule
    uint32_t crcTestCount;

    uint8_t clientFuncMap[16]; // bit n: byte n / 8, mask 0x80 >> (n % 8)
    uint8_t serverFuncMap[16];
    uint8_t saFuncMap[16];
    uint16_t serverLevel[4]; // version, release, level, sublevel
    uint16_t saLevel[4];
    nfDate serverDate;        // 27
    nfDate lastAccessDate;    // 30
    nfDate saDate;            // 82
    uint8_t eventVector[125]; // one bit per event number 14000 to 14999

    sessEventEntry *eventCache; // oldest first

    // Typed attributes by id.  An id that an accessor does not know is a
    // program error.
    const char *sessGetString(uint8_t id);
    // A text longer than its buffer is ignored and the old value stays;
    // pool copies take any length.  A null text stores nothing (but see 75).
    void sessSetString(uint8_t id, const char *text);
    uint8_t sessGetUint8(uint8_t id);
    void sessSetUint8(uint8_t id, uint8_t value);
    uint16_t sessGetUint16(uint8_t id);
    void sessSetUint16(uint8_t id, uint16_t value);
    uint32_t sessGetUint32(uint8_t id);
    void sessSetUint32(uint8_t id, uint32_t value);
    uint64_t sessGetUint64(uint8_t id);
    void sessSetUint64(uint8_t id, uint64_t value);
    int32_t sessGetBool(uint8_t id);
    void sessSetBool(uint8_t id, int32_t value);
    char sessGetChar(uint8_t id);
    // An id the date accessors do not know reads as an all-zero date.
    void sessGetDate(uint8_t id, nfDate *date);
    void sessSetDate(uint8_t id, const nfDate *date);
    void *sessGetVoid(uint8_t id);
    void sessSetVoid(uint8_t id, void *value);

    // At most 64 characters, ASCII letters upper-cased.
    void sessSetPassword(const char *text);
    // 65 zero bytes over the password (and 17 cleared) or over 93.
    void sessClearPassword();
    void sessClearEncryptKey();

    void sessGetServerLevel(uint16_t *version, uint16_t *release, uint16_t *level,
                            uint16_t *sublevel);
    void sessSetServerLevel(uint16_t version, uint16_t release, uint16_t level, uint16_t sublevel);
    void sessGetSALevel(uint16_t *version, uint16_t *release, uint16_t *level, uint16_t *sublevel);
    void sessSetSALevel(uint16_t version, uint16_t release, uint16_t level, uint16_t sublevel);

    // Capability maps: 16 bytes each.
    void sessCopyFuncMap(const uint8_t *map);
    void sessCopySAFuncMap(const uint8_t *map);
    // 1 when the server announced the function (in LAN-free mode the
    // storage agent must have it too, except for 11 and 31); the reason is
    // kept in attribute 86.
    int sessTestFuncMap(uint8_t bit);
    // The reason of a capability test as a return code: 994 (0), 995 (1),
    // 996 to 998 (2 to 4, each with its message), otherwise 0.
    int sessFuncMapReasonRCToRC(uint8_t reason, uint8_t bit);
    int sessTestSAFuncMap(uint8_t bit);
    int sessHaveSAFuncMap();
    int sessTestClientFuncMap(uint8_t bit);
    void sessResetClientFuncMap(uint8_t bit);

    // The server's event vector: copied only when size is 125, else left
    // all zero.  The test is false outside 14000 to 14999.
    void sessSetEventVector(const uint8_t *vector, uint16_t size);
    int sessTestEventVector(uint16_t event);

    // Fillers the sign-on parsers call with response bytes.
    void sessFillSCBsignon(uint8_t registration, uint8_t compression, uint8_t b11, uint8_t b12,
                           uint8_t b13, uint8_t b14, uint8_t auth, uint16_t maxTxnObjs);
    void sessFillSCBsignonE(uint32_t commTimeout, uint8_t subfile);
    void sessFillSCBproxyResp(uint8_t compression, uint8_t b11, uint8_t b12, uint8_t b13,
                              uint8_t b14, uint16_t maxTxnObjs, uint8_t subfile,
                              uint8_t renameLevel, uint16_t maxSessions, uint8_t crcLevel);
    void sessFillSCBadmin(char c1, char c2, uint8_t adminFlag);
    void sessFillSCBstartUp(const char *address, int port, const char *node, uint16_t method,
                            int largeBuffers, const char *language, const char *ignored);

    // Twin sessions.
    sessCloneData *sessExtractCloneData();
    void sessCopyCloneData(sessCloneData *clone);

    // Shows the capabilities of the server, the storage agent (LAN-free)
    // and the client.
    void sessShowSess();
    // Shows the options once per session that is not a twin.
    void sessDisplayOpt(clientOptions *opts);

    // Communication values of the method: the address text (3) and the
    // TLS information (6); 0 when the method gives none.
    int sessGetCommAddrString(char *out);
    int sessGetSSLInfo(char *out);
    void sessTcpShutDown();
    int sessIsUnicodeEnabled() { return 0; }

    // Keeps the verb (allocated with the guarded allocator; the session
    // then owns it) until sessFlushEvent sends it.  0.
    int sessCacheEvent(uint8_t *verb);
    // Sends every cached verb in order and empties the cache; the first
    // failing send ends the flush with its code (the rest stay cached).
    int sessFlushEvent();

    // One more reference for another thread: 0, or -1 when the session is
    // not registered (no reference is taken).
    int sessRequestToShare();

    // TRYLOCK, GETLOCK, HAVELOCK or FREELOCK on the nested session mutex;
    // the mutex call's result.
    int sessLock(sessLockType_t action);

    // The buffer in which the next verb is built: a pool buffer in the
    // pooled modes, else the session's own buffer.  Null when the pool
    // has none (the connection ended): the session is then marked failed
    // and closed.
    uint8_t *sessGetBufferP();
    // Gives a pool buffer back (pooled modes only).
    void sessRetBuffer(uint8_t *buffer);
    // Verbs go through pool buffers: a pooled mode over the method (a verb
    // link always uses the session's own buffer).
    bool sessUsesPool() const { return pooledBuffers && link == nullptr; }
    // True when a buffer from sessGetBufferP is still the session's after
    // sessSendVerb; in the pooled modes the send gives it back to the pool
    // or over to the peer.
    bool sessBufferKeptAfterSend() const { return !sessUsesPool(); }
    // Forgets the current receive buffer.
    void sessResetVerbP() { curRecvBuf = nullptr; }

    // The state machine.  Each operation first checks its transition: a
    // refused one gives 136 and, unless the session was already in
    // sTRANSERR, moves it there; only sessInit leaves sTRANSERR.  Every
    // communication failure sets attribute 31 and closes the session, so
    // that no SignOff is sent afterwards.
    // Chooses the communication method from the session mode and attribute
    // 26 and loads it; with a verb link attached there is nothing to load.
    int sessInit();
    // Connects through the link or the method and ends signed on.
    int sessOpen();
    // From sOpened or sSignedOn, a server session whose connection has not
    // failed sends SignOff (and flushes) first; then the connection closes
    // and the state is sInit.  From sUninit and sInit the state stays.
    int sessClose();
    int sessFlushVerb();
    // Allowed from sUninit and sInit only; releases the method's buffer
    // pool and ends in sUninit.
    int sessTerminate();
    // Message 20051; logged when log is set, else traced.
    void PrintTransition(const char *operation, int32_t from, int32_t to, int log);

    // Sends the framed verb (header already built), preceded by a CRC verb
    // when the server has capability 23 and the CRC level asks for one.
    // -72 without a connection.
    int sessSendVerb(uint8_t *verb);
    // Receives the next verb and points *verb at it; the verb stays valid
    // until the next receive.  -72 without a connection; 136 for a verb
    // whose header is not valid or that is over the receive limit (the
    // session is then closed); after a CRC verb, 113 when the next verb is
    // another one than announced and 236 when its CRC differs (the session
    // stays open).  With attribute 68 set the verb is read into the buffer
    // *verb points to.
    int sessRecvVerb(uint8_t **verb);
    // Receives a verb the method delivers in a pool buffer.
    int sessRecvBuff(uint8_t **verb);
    // Attaches (or with null detaches) the verb link.  Attaching to a
    // session that is not open initialises and opens it over the link.
    void sessSetVerbLink(sessVerbLink *newLink);

    // Internal steps of the operations above.
    // 0 with the state the event leads to, or 136 (refused: the operation's
    // message is logged and the session moves to sTRANSERR).
    int sessCheckTransition(sessEventType event, const char *operation, unsigned message,
                            sessStateType *next);
    int sessCommFailure(int rc);
    void sessStartTiming();
    void sessStopTiming();
    int sessHasConnection() const { return link != nullptr || commLoaded; }
    int sessWrite(uint8_t *verb, uint32_t length);
    int sessRead(uint8_t *buffer, uint32_t length);
    void SendCRC(const uint8_t *verb);
    int CheckCRC(uint8_t **verb);
    int recvAnnouncedVerb(uint8_t **verb);
};

// A new session for the options (which may be null), with its own policy
// object; null when memory runs out.
Sess_o *new_SessionObject(clientOptions *options, int isServerSession);
// Drops one reference; the last one frees the session, its policy object,
// its event cache and its buffer, wipes the secrets and sets the caller's
// pointer to null.  Null is accepted.
void delete_SessionObject(Sess_o *&session);

// Signs on as the administrator admin: sends the administrative sign-on
// verb (with the token password when sendToken is not 0) and receives its
// response.  The first failure, or 0.
int scSignOnAsAdmin(Sess_o *session, char *admin, char *password, uint16_t sendToken);

// Wipes both password fields of a clone record.
void sessClearCloneDataPwd(sessCloneData *clone);
// The name of a client or a server capability bit ("<unknown>" for a bit
// without one); out takes at least 128 bytes.
void ClientBitMapToString(unsigned bit, char *out);
void ServerBitMapToString(unsigned bit, char *out);

// The length and code of a framed verb, from its short or extended header.
uint32_t sessVerbLength(const uint8_t *verb);
uint32_t sessVerbCode(const uint8_t *verb);
