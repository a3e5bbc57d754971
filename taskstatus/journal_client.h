// The client of the journal daemon, which records the changes of local file
// systems for journal-based backup.  The two sides talk over local named
// pipes: the daemon's well-known pipe (the JOURNALPIPE option) for signing
// on, the session pipe the daemon names in its answer for every request, and
// a response pipe the client makes for each exchange.  Messages begin with an
// 8-byte header (total length, 32-bit in the machine's byte order; verb
// code; three reserved bytes); numbers are in the machine's byte order,
// names NUL-terminated.
//
// This platform has no journal support (psIsJournalSupported), so jnlSignon
// answers null at once and touches no pipe; every user then holds a null
// session and goes without the journal.  The rest works over FIFOs
// (taskstatus/journal_pipe.h) where support is switched on, which only the
// tests do.
#pragma once

#include <cstdint>
#include <pthread.h>

struct Comm_p;
struct fileSpec_t;
struct fifoObject;

// Verb codes.
enum : uint8_t {
    JNL_VERB_FILESPACEID = 1,
    JNL_VERB_FILESPACEID_RESP = 2,
    JNL_VERB_QUERYOBJ = 3,
    JNL_VERB_QUERYOBJ_RESP = 4,
    JNL_VERB_NOTIFY = 5,
    JNL_VERB_QUERYINCNEEDED = 6,
    JNL_VERB_QUERYINCNEEDED_RESP = 7,
    JNL_VERB_PIPECLOSE = 8,
    JNL_VERB_PING = 9,
    JNL_VERB_PING_RESP = 10,
    JNL_VERB_LOCKJOURNAL = 11,
    JNL_VERB_UNLOCKJOURNAL = 12,
    JNL_VERB_LOCKJOURNAL_RESP = 13,
    JNL_VERB_SIGNON = 14,
    JNL_VERB_SIGNON_RESP = 15,
    JNL_VERB_CLOSESESSION = 16,
    JNL_VERB_SHUTDOWN = 255
};

// jnlFlag values: journal states (0 to 3), requests and query outcomes.
typedef int jnlFlag;
enum : int {
    journalValid = 0,
    journalInvalidActive = 1,
    journalInActive = 2,
    FSNotJournaled = 3,
    isNotEntireFilespace = 4,
    isEntireFilespaceIncr = 5,
    successfulFilespaceIncr = 6,
    addJournalEntry = 7,
    deleteJournalEntry = 8,
    deleteRestoreEntry = 9,
    resetJournal = 10,
    addExpireDirEntry = 11,
    deleteExpireDirEntry = 12,
    deleteAllExpireDir = 13,
    expireDirEntryList = 14,
    expireDirEntryCount = 15,
    renameDirOldName = 16,
    renameDirNewName = 17,
    expireObject = 18,
    backupFileorDir = 19,
    attribChange = 20,
    noMoreEntries = 21,
    journalReadError = 22,
    journalQueryInProgress = 23,
    journalQueryResults = 24,
    journalQueryHeartbeat = 25,
    journalQueryFailure = 26,
    startingInitialBackup = 27,
    ignoreEvent = 28
};

// Codes of this client; the pipes' own codes pass through.
constexpr int JNL_RC_NO_ANSWER = -1;
constexpr int JNL_RC_QUERY_PIPE = -190;
constexpr int JNL_RC_WRITE_FAILED = -191;
constexpr int JNL_RC_SEVERED = -192;
constexpr int JNL_RC_PROTOCOL = 113;

// The largest daemon message; jnlRead's buffer holds this many bytes.
constexpr uint32_t JNL_MAX_VERB = 2351;
// Room of a pipe name in the messages and in jnlInitInbound's buffer.
constexpr unsigned JNL_PIPE_NAME_SIZE = 256;

// The directory of the response pipes, one per effective user: root's
// JNL_PIPE_DIR_ROOT, any other user's JNL_PIPE_DIR "." and the user id, so
// that no user can take another's first.  Made by the client with mode
// 0700; an existing one must belong to the effective user and be closed to
// others.
#define JNL_PIPE_DIR "/tmp/zimjddb"
#define JNL_PIPE_DIR_ROOT "/run/zimjddb"

// Names of verbs ("unknown" for others), flags ("unknown") and event types
// ("???Unknown???").
const char *jnlVerbToStr(int verb);
const char *jnlFlagToStr(int flag);
const char *jnlActionToStr(int action);

// True with *length the position of the first NUL within size bytes of
// field; false for size 0 or no NUL.
bool checkField(const char *field, unsigned size, unsigned *length);

// Signs on to the daemon: the session pipe, or null (always null on this
// platform).  reuse, when given, becomes the session pipe.
Comm_p *jnlSignon(Comm_p *reuse);

// Ends a session (CloseSession, close, the pipe's pool freed): 0 for null,
// else the close result.
int jnlClose(Comm_p *session);
// Ends a response pipe (PipeClose on the session, close, pool freed): 0 for
// null, else the close result.
int jnlClose(Comm_p *session, Comm_p *responsePipe);

// The journal state of the file specification's file system into *flag
// (journalValid ... FSNotJournaled); whole asks for the whole file space.  0
// or an error code; -1 when no response pipe can be made.
int jnlContact(Comm_p *session, Comm_p *unused, const char *server, const char *node,
               fileSpec_t *spec, int whole, jnlFlag *flag);

// Starts a query for the changed objects under the file specification (with
// subdirectories when subdirs): the response pipe into *responsePipe.  0, the
// write error, or -190.
int jnlQuery(Comm_p *session, Comm_p **responsePipe, const char *server, const char *node,
             fileSpec_t *spec, int subdirs);

// The response thread's argument record.
struct jnlQueryRespThreadArgs {
    pthread_t threadId;
    pthread_t threadIdentity;
    volatile int running;
    int result;
    fifoObject *queue;
    Comm_p *session;
    Comm_p *responsePipe;
};
// A queue entry of the response thread (freed by the reader with vudFree):
// the event, the code, the verb's length, then the verb.
struct jnlQueueEntry {
    jnlFlag event;
    int rc;
    uint32_t verbLength;
    uint32_t reserved;
    unsigned char verb[1];
};
// Starts the thread that reads the query's answers into the queue; the
// thread-creation result.
int JnlStartQueryResponseThread(Comm_p *session, Comm_p *responsePipe, fifoObject *queue,
                                jnlQueryRespThreadArgs *args);

// The next answer of a query: the changed object as a new file spec marked
// as coming from the journal (the caller deletes it), or null with *flag
// telling why (journalReadError when nothing could be read or the answer is
// not one; noMoreEntries; journalQueryFailure; the query-progress flags).
// With a queue the answer comes from the response thread (blocking), else it
// is read from responsePipe.  *flag: renameDirOldName and renameDirNewName
// (the directory's name with "/" appended), expireObject, backupFileorDir,
// attribChange, each with *objectKind (2 directory, 1 otherwise); expiries,
// backups and attribute changes also give *objectTime.  *hitCount is 0
// except at noMoreEntries and journalQueryResults.  A name that is empty,
// relative or too long counts as a read error.  fsListSlot goes to
// parseFullQName.  The out pointers other than flag may be null.
fileSpec_t *jnlNextQueryResp(Comm_p *session, Comm_p *responsePipe, uint32_t *objectTime,
                             int *objectKind, uint32_t *hitCount, jnlFlag *flag,
                             char ***fsListSlot, fifoObject *queue);

// Asks for the directories whose expiry is pending: a list (flag
// expireDirEntryList) or their count.  0 or an error code.
int jnlQueryExpireDirs(Comm_p *session, Comm_p *responsePipe, const char *server,
                       const char *node, const char *fsName, jnlFlag flag);

// The next answer to jnlQueryExpireDirs: a directory as a new file spec (its
// name with "/" appended), or null.  With count the count is stored there and
// the exchange is over; at the end of the list (an empty name) likewise.  An
// exchange that is over ends the response pipe (jnlClose) and sets
// *responsePipe to null; after a read error or a refused name it is left to
// the caller.
fileSpec_t *jnlNextExpireResp(Comm_p *session, Comm_p **responsePipe, uint32_t *count);

// Locks and unlocks the journal of a file system (fsName, or the
// file specification's file space when null): the daemon's lock result, or an
// error code.
int jnlLock(Comm_p *session, Comm_p *responsePipe, uint16_t duration, fileSpec_t *spec,
            const char *fsName);
int jnlUnlock(Comm_p *session, Comm_p *responsePipe, fileSpec_t *spec);

// Sends one notice for an object; no answer is read.  0 or an error code.
int jnlNotify(Comm_p *session, const char *server, const char *node, const char *objectName,
              uint32_t objectTime, uint16_t kindBits, jnlFlag notice, int noWait);

// True when the daemon answered a ping.
bool jnlPing(Comm_p *session);
// A ping that expects no answer.
void jnlShortPing(Comm_p *session);

// Building blocks.
int jnlWrite(Comm_p *pipe, uint8_t *message, int noWait);
int jnlRead(Comm_p *session, Comm_p *pipe, uint8_t *buffer, uint32_t *size);
Comm_p *jnlInitComm(const char *pipeName, int inbound, Comm_p *object);
// base (JNL_PIPE_NAME_SIZE bytes) names the exchange and receives the full
// name; null base gives the generic response name.
Comm_p *jnlInitInbound(char *base);
// A copy of the file specification's file-space name in its pool.
char *JnlGetRealVolume(fileSpec_t *spec);

// The client messages, built into a new buffer (vudFree it); null when
// memory is short or a name is too long for its 16-bit length field.
uint8_t *jnlBuildPipeVerb(uint8_t verb, const char *pipeName); // Signon, Ping, PipeClose
uint8_t *jnlBuildCloseSession();
uint8_t *jnlBuildFileSpaceId(const char *pipeName, const char *server, const char *node,
                             const char *name, uint8_t verb, uint32_t flagOrAction);
uint8_t *jnlBuildQueryIncNeeded(const char *pipeName, const char *server, const char *node,
                                const char *fsName, uint32_t request);
uint8_t *jnlBuildLock(uint8_t verb, const char *pipeName, uint32_t timeStamp, uint16_t duration,
                      const char *fsName);
uint8_t *jnlBuildNotify(uint32_t action, uint32_t kind, uint32_t noticeTime, uint32_t objectTime,
                        const char *server, const char *node, const char *objectName);

// Test hooks (set only from testing/): journal support on, so that the client
// works over FIFOs; and the directory of the response pipes, null for
// JNL_PIPE_DIR.
void jnlSetSupportForTesting(int on);
void jnlSetPipeDirForTesting(const char *dir);
