// The server session Sess_o: one conversation with a storage server.
//
// This holds what the option, policy and verb layers use of a session so
// far: the option object it was made with and its own policy object, the
// typed attributes they read and set, the capability maps, the event vector
// and event cache, the nested session lock, the verb buffer, and the
// sending and receiving of one framed verb.  Verbs travel over a verb link
// (sessVerbLink below); a session without a link has no connection and
// every send or receive fails with -72.
#pragma once

#include <cstdint>

#include "platform/threads.h"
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

// Where the session's verbs go and come from.  The communication methods
// of the session layer stand here; tests put canned server answers here.
// The session does not own its link.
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

struct Sess_o {
    // Made by new_SessionObject; the fields below are private to the
    // session code.
    int32_t refCount;
    int32_t constructed;
    MutexDesc *sessMutex; // nested; behind sessLock

    clientOptions *options; // not owned
    policyObject_t *policy; // owned unless the session is a twin (58)
    sessVerbLink *link;     // not owned; null: no connection

    uint8_t *verbBuffer; // SESS_VERB_BUFFER_SIZE bytes

    // Texts (attribute id in brackets).
    char nodeName[SESS_TEXT_SIZE];  // 5
    char platform[SESS_TEXT_SIZE];  // 7, "Linux86" from construction
    char fromNode[SESS_TEXT_SIZE];  // 38, follows 5
    char userId[SESS_TEXT_SIZE];    // 57
    char loginText[SESS_TEXT_SIZE]; // 63
    char keyPswd[SESS_TEXT_SIZE];   // 93, the generated encryption-key password
    char password[SESS_TEXT_SIZE];  // upper case

    uint8_t serverCodeSet; // 10
    uint8_t userIdKind;    // 54
    uint8_t pswdVerdict;   // 56, 1 from construction
    uint8_t sessMode;      // 61: 0 direct, 1 LAN-free, 2 object set, 3 client to client
    uint8_t funcMapReason; // 86, reason of the last capability test
    int32_t signOnAsUser;  // 55
    int32_t twin;          // 58
    uint32_t loginContext; // handed to the login callback

    sessStateType state;   // 32 (as a byte)
    int32_t serverSession; // made as a server session: close signs off
    uint8_t commFailed;    // 31: a communication failure; close sends no SignOff
    uint8_t connKind;      // 4: 0 the client connected, 2 on the server's request
    uint8_t crcLevel;      // 64, set only: 0 none, 1 data verbs, 2 every verb
    int32_t largeBuffers;  // 40: raises the receive limit to 1 MiB
    int32_t noTiming;      // 50: send, receive and flush leave 36 alone
    int32_t commActive;    // 36: a send, receive or flush is in progress
    uint32_t commStartSec; // 36 as u32: when it started

    uint8_t serverFuncMap[16]; // bit n: byte n / 8, mask 0x80 >> (n % 8)
    uint8_t saFuncMap[16];
    uint8_t eventVector[125]; // one bit per event number 14000 to 14999

    sessEventEntry *eventCache; // oldest first

    // Typed attributes by id.  An id that an accessor does not know is a
    // program error.
    const char *sessGetString(uint8_t id);
    // A text longer than 64 characters is ignored and the old value stays.
    void sessSetString(uint8_t id, const char *text);
    uint8_t sessGetUint8(uint8_t id);
    void sessSetUint8(uint8_t id, uint8_t value);
    int32_t sessGetBool(uint8_t id);
    void sessSetBool(uint8_t id, int32_t value);

    // At most 64 characters, ASCII letters upper-cased.
    void sessSetPassword(const char *text);

    // Capability maps: 16 bytes each.
    void sessCopyFuncMap(const uint8_t *map);
    void sessCopySAFuncMap(const uint8_t *map);
    // 1 when the server announced the function (in LAN-free mode the
    // storage agent must have it too, except for 11 and 31); the reason is
    // kept in attribute 86.
    int sessTestFuncMap(uint8_t bit);
    int sessTestSAFuncMap(uint8_t bit);
    int sessHaveSAFuncMap();

    // The server's event vector: copied only when size is 125, else left
    // all zero.  The test is false outside 14000 to 14999.
    void sessSetEventVector(const uint8_t *vector, uint16_t size);
    int sessTestEventVector(uint16_t event);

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

    // The buffer in which the next verb is built, and in which received
    // verbs arrive; null when there is none.
    uint8_t *sessGetBufferP();

    // The state machine.  Each operation first checks its transition: a
    // refused one gives 136 and, unless the session was already in
    // sTRANSERR, moves it there; only sessInit leaves sTRANSERR.  Every
    // communication failure sets attribute 31 and closes the session, so
    // that no SignOff is sent afterwards.
    int sessInit();
    // Connects through the link and ends signed on (sSignedOn).
    int sessOpen();
    // From sOpened or sSignedOn, a server session whose connection has not
    // failed sends SignOff (and flushes) first; then the link closes and the
    // state is sInit.  From sUninit and sInit the state stays.
    int sessClose();
    int sessFlushVerb();
    // Allowed from sUninit and sInit only; ends in sUninit.
    int sessTerminate();
    // Traces the transition of the operation; with log set it is an error.
    void PrintTransition(const char *operation, int32_t from, int32_t to, int log);

    // Sends the framed verb (header already built), preceded by a CRC verb
    // when the server has capability 23 and the CRC level asks for one.
    // -72 without a link.
    int sessSendVerb(uint8_t *verb);
    // Receives the next verb into the verb buffer and points *verb at it;
    // the verb stays valid until the next send or receive.  -72 without a
    // link; 136 for a verb whose header is not valid or that is over the
    // receive limit (the session is then closed); after a CRC verb, 113
    // when the next verb is another one than announced and 236 when its CRC
    // differs (the session stays open).
    int sessRecvVerb(uint8_t **verb);
    // Attaches (or with null detaches) the verb link.  Attaching to a
    // session that is not open initialises and opens it over the link.
    void sessSetVerbLink(sessVerbLink *newLink);

    // Internal steps of the operations above.
    int sessCheckTransition(sessEventType event, const char *operation);
    int sessCommFailure(int rc);
    void sessStartTiming();
    void sessStopTiming();
    void SendCRC(const uint8_t *verb);
    int CheckCRC(uint8_t **verb);
};

// A new session for the options (which may be null), with its own policy
// object; null when memory runs out.
Sess_o *new_SessionObject(clientOptions *options, int isServerSession);
// Drops one reference; the last one frees the session, its policy object,
// its event cache and its buffer, wipes the secrets and sets the caller's
// pointer to null.  Null is accepted.
void delete_SessionObject(Sess_o *&session);

// The length and code of a framed verb, from its short or extended header.
uint32_t sessVerbLength(const uint8_t *verb);
uint32_t sessVerbCode(const uint8_t *verb);
