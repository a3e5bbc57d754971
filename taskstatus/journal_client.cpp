// The journal-daemon client: sign-on, the exchanges of a session, each with
// a response pipe of its own made around it, and the validation of every
// daemon message before its fields are used.
#include "taskstatus/journal_client.h"

#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "fileio/file_spec.h"
#include "fileio/full_q_name.h"
#include "foundation/fifo.h"
#include "foundation/guarded_memory.h"
#include "foundation/memory_pools.h"
#include "messages/trace.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "platform/fixed_answers.h"
#include "platform/threads.h"
#include "session/comm_method.h"
#include "taskstatus/journal_pipe.h"
#include "verbs/verb_fields.h"

// Talks to the journal daemon over pipes: requests go out on a session pipe, and answers come back
// on a response pipe whose name travels inside the request. jnlSignon learns the session pipe's
// name through the well-known pipe, and jnlWrite signs on again when the session is severed. An
// exchange creates the response pipe, writes the request, accepts the daemon's connection and then
// reads, usually through jnlRead, which validates the message first. Query answers can be read
// directly or by a thread that feeds a queue. Fields lie at fixed byte offsets shared by builders
// and readers.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

// While this is set, jnlSignon skips the platform check and jnlInitComm loads the FIFO method
// instead of communication method 2.
int g_testSupport = 0;
std::string g_testPipeDir;

constexpr char kDefaultJournalPipe[] = "/run/zimjbbd.pipe.jnlSessionMgr";
constexpr unsigned kMaxName = 1279; // longest name in a daemon message

// ---- message fields ---------------------------------------------------------------

void put32(uint8_t *m, unsigned at, uint32_t v) {
    // Fields are copied bytewise in host byte order, so an offset need not suit the alignment of
    // the value's type.
    memcpy(m + at, &v, 4);
}
void put16(uint8_t *m, unsigned at, uint16_t v) {
    memcpy(m + at, &v, 2);
}
uint32_t get32(const uint8_t *m, unsigned at) {
    uint32_t v;
    memcpy(&v, m + at, 4);
    return v;
}
uint16_t get16(const uint8_t *m, unsigned at) {
    uint16_t v;
    memcpy(&v, m + at, 2);
    return v;
}

// Allocates a zeroed message with its total length in bytes 0 to 3 and its verb in byte 4. The
// builders rely on the zero fill for the fields and padding they do not set. The caller frees the
// result with VUD_FREE; null means no memory.
uint8_t *newMessage(uint32_t length, uint8_t verb) {
    uint8_t *m = static_cast<uint8_t *>(VUD_CALLOC(1, length));
    if (m != nullptr) {
        put32(m, 0, length);
        m[4] = verb;
    }
    return m;
}

void putPipeName(uint8_t *m, const char *name) {
    // The copy stops one byte short of the field, and the message starts out zeroed, so the name
    // keeps its closing NUL. A null name leaves the field empty.
    if (name != nullptr)
        strncpy(reinterpret_cast<char *>(m + 8), name, JNL_PIPE_NAME_SIZE - 1);
}

uint32_t verbLength(const uint8_t *m) {
    return get32(m, 0);
}

const char *journalPipeName() {
    // The configured name wins when it is not empty. jnlInitComm compares against this same result
    // to recognise the well-known pipe, so both uses must keep going through this function.
    return optionsP != nullptr && optionsP->journalpipe[0] ? optionsP->journalpipe
                                                           : kDefaultJournalPipe;
}

const char *pipeNameOf(Comm_p *c) {
    return reinterpret_cast<const char *>(c->commInfo + 4);
}

// The response pipes' directory, made when missing; false when it is not a
// directory of the effective user closed to everyone else.
bool pipeDirReady(std::string &dir) {
    if (!g_testPipeDir.empty())
        dir = g_testPipeDir;
    else if (geteuid() == 0)
        dir = JNL_PIPE_DIR_ROOT;
    else
        dir = std::string(JNL_PIPE_DIR) + "." + std::to_string(static_cast<unsigned>(geteuid()));
    // The result is ignored because the directory normally exists already; the lstat below decides
    // whether it can be used.
    mkdir(dir.c_str(), 0700);
    struct stat st {};
    // lstat does not follow a symbolic link, so a link to a directory fails the S_ISDIR test. The
    // mask 077 refuses any permission for group or others: 0700 passes, 0750 does not.
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 077) != 0) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_JOURNAL,
                     "jnlInitInbound(): pipe directory '%s' is missing or open to others.\n",
                     dir.c_str());
        return false;
    }
    return true;
}

void freeComm(Comm_p *c) {
    if (c != nullptr)
        VUDP_DESTROY(c->poolHandle);
}

// Ends a response pipe that was never announced to the daemon.
void dropPipe(Comm_p *c) {
    // Unlike jnlClose on a response pipe, this sends the daemon no PipeClose message.
    if (c != nullptr) {
        commClose(c);
        freeComm(c);
    }
}

// ---- daemon messages ----------------------------------------------------------------

bool knownDaemonVerb(uint8_t verb) {
    // These are the verbs jnlRead accepts. JNL_VERB_PING is not among them although the daemon
    // answers a ping with it, so jnlPing has to read its answer without jnlRead.
    return verb == JNL_VERB_FILESPACEID_RESP || verb == JNL_VERB_QUERYOBJ_RESP ||
           verb == JNL_VERB_QUERYINCNEEDED_RESP || verb == JNL_VERB_PING_RESP ||
           verb == JNL_VERB_LOCKJOURNAL_RESP || verb == JNL_VERB_SIGNON_RESP;
}

bool exactLength(const char *what, uint32_t len, uint32_t want) {
    if (len == want)
        return true;
    trLogDiagMsg(trSrcFile, __LINE__, TR_JOURNAL,
                 "validateResponseVerb(): Invalid verb length %u in %s Verb, expected %u .\n", len,
                 what, want);
    return false;
}

// A name field at offset at whose NUL must make the verb fixed + name bytes long.
bool nameField(const char *what, const uint8_t *m, uint32_t len, unsigned at, unsigned fixed) {
    // The fixed size counts the bytes before the name plus three more, which include the NUL. For
    // a query answer with the name "abc" at offset 28 the verb must be 31 + 3 = 34 bytes long; any
    // other length is refused, as is a name whose NUL lies beyond the message.
    unsigned nameLen = 0;
    if (!checkField(reinterpret_cast<const char *>(m + at), len - at, &nameLen) ||
        nameLen > kMaxName || len != fixed + nameLen) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_JOURNAL,
                     "validateResponseVerb(): Invalid name field in %s Verb, length %u .\n", what,
                     len);
        return false;
    }
    return true;
}

// Checks a message whose verb and overall length jnlRead has already accepted. The length comes
// first in every case, so that no field is read beyond the bytes received.
bool validateResponseVerb(const uint8_t *m, uint32_t len) {
    switch (m[4]) {
    case JNL_VERB_FILESPACEID_RESP:
        // The upper bound on the state matters to jnlContact, which uses the value as an index
        // into its table of state names.
        return exactLength("FileSpaceIDResp", len, 12) && get32(m, 8) <= FSNotJournaled;
    case JNL_VERB_QUERYOBJ_RESP: {
        // A query answer has 28 bytes before its name, so the shorter ones must be turned away
        // before the action and entry type are read. exactLength is called here to log the
        // mismatch and return false.
        if (len < 31)
            return exactLength("QueryObjResp", len, 31);
        uint32_t action = get32(m, 8), entryType = get32(m, 12);
        if (action > 23 || entryType > 2)
            return false;
        // Entry type 0 carries no name and has the bare size of 31 bytes; types 1 and 2 must have
        // a well-formed name field.
        if (entryType == 0)
            return exactLength("QueryObjResp", len, 31);
        return nameField("QueryObjResp", m, len, 28, 31);
    }
    case JNL_VERB_QUERYINCNEEDED_RESP:
        if (len < 15)
            return exactLength("QueryIncNeededResp", len, 15);
        return nameField("QueryIncNeededResp", m, len, 12, 15);
    case JNL_VERB_PING_RESP:
        return exactLength("PingResp", len, 8);
    case JNL_VERB_LOCKJOURNAL_RESP:
        return exactLength("LockJournalResp", len, 12);
    case JNL_VERB_SIGNON_RESP: {
        // The size is 12 bytes up to the name plus a 256-byte name field. With a non-zero result
        // at offset 8 the name is not checked, because jnlSignon then reports the error and does
        // not use it.
        if (!exactLength("SignonResp", len, 268))
            return false;
        unsigned nameLen = 0;
        // The session pipe's name must end within the message.
        return get32(m, 8) != 0 || (checkField(reinterpret_cast<const char *>(m + 12), 256, &nameLen) &&
                                    nameLen > 0);
    }
    default:
        return false;
    }
}

pid_t threadIdNumber() {
    return static_cast<pid_t>(syscall(SYS_gettid));
}

// Sends message over session, waits for the daemon on responsePipe and reads
// its answer, which must be the verb expected.
int exchange(Comm_p *session, Comm_p *responsePipe, uint8_t *message, uint8_t expected,
             uint8_t *answer) {
    // The message belongs to this function from here on and is freed whatever the write returns. A
    // null message counts as out of memory, which lets callers pass a builder's result directly.
    // The response pipe stays with the caller, and answer must hold JNL_MAX_VERB bytes.
    if (message == nullptr)
        return 102;
    int rc = jnlWrite(session, message, 0);
    VUD_FREE(message);
    if (rc != 0)
        return rc;
    // The daemon learns the response pipe's name from the request, so its connection can be
    // awaited only after the write has succeeded.
    rc = commAcceptInbound(responsePipe, nullptr, 0, 0, 0);
    if (rc != 0)
        return rc == JNL_PIPE_RC_TIMEOUT ? JNL_RC_NO_ANSWER : rc;
    uint32_t size = 0;
    // Passing the session lets jnlRead ping the daemon when an answer is slow instead of giving up
    // at the first timeout.
    rc = jnlRead(session, responsePipe, answer, &size);
    if (rc == 0 && answer[4] != expected) {
        TRACE(TR_JOURNAL, "jnlRead(): expected verb %s, got %s.\n", jnlVerbToStr(expected),
              jnlVerbToStr(answer[4]));
        rc = JNL_RC_PROTOCOL;
    }
    return rc;
}

// ---- the query response thread ------------------------------------------------------

void *JnlQueryResponseThread(void *argument) {
    // Reads query answers until the end of the list, a failure or a refused queue insert. The
    // argument must outlive the thread, which writes result and running into it just before it
    // returns.
    auto *args = static_cast<jnlQueryRespThreadArgs *>(argument);
    args->running = 1;
    int result = 0;
    uint8_t *buffer = static_cast<uint8_t *>(VUD_MALLOC(JNL_MAX_VERB));
    for (;;) {
        if (buffer == nullptr) {
            result = 102;
            break;
        }
        // Cleared for each round so that nothing of a longer previous answer remains behind a
        // shorter one.
        memset(buffer, 0, JNL_MAX_VERB);
        uint32_t size = 0;
        int rc = jnlRead(args->session, args->responsePipe, buffer, &size);
        jnlFlag event;
        int code = 0;
        if (rc != 0) {
            event = journalReadError;
            code = rc;
            // jnlRead may have filled part of the buffer before it failed, so the entry is queued
            // without any message bytes.
            size = 0;
        } else if (buffer[4] != JNL_VERB_QUERYOBJ_RESP) {
            TRACE(TR_JOURNAL, "JnlQueryResponseThread(): protocol violation - expected QueryRespVerb\n");
            event = journalReadError;
            // Action 0 ends the list and action 21 reports a failed query. Both are queued before
            // the thread stops, so the consumer learns why no more entries follow.
            code = JNL_RC_PROTOCOL;
        } else if (get32(buffer, 8) == 0) {
            event = noMoreEntries;
        } else if (get32(buffer, 8) == 21) {
            event = journalQueryFailure;
            code = -1;
        } else {
            // The consumer decodes the action from the copied message itself, so ordinary entries,
            // progress reports and heartbeats need no event of their own.
            event = ignoreEvent;
        }
        // The entry is sized for the message it holds, with 16 bytes for the fields before it.
        // After a successful insert it belongs to the queue, and jnlNextQueryResp frees it; after
        // a refused insert it is freed here.
        auto *entry = static_cast<jnlQueueEntry *>(VUD_MALLOC(size + 16));
        if (entry == nullptr) {
            TRACE(TR_JOURNAL, "No memory to allocate queue entry.\n");
            result = 102;
            break;
        }
        entry->event = event;
        entry->rc = code;
        entry->verbLength = size;
        memcpy(entry->verb, buffer, size);
        int qrc = fifoQinsert(args->queue, entry);
        if (qrc != 0) {
            VUD_FREE(entry);
            // A refusal with code 947 ends the thread with result 0, as a normal end does; other
            // queue errors are passed on as the result.
            result = qrc == 947 ? 0 : qrc;
            break;
        }
        if (event == noMoreEntries) {
            result = 0;
            break;
        }
        if (event == journalReadError || event == journalQueryFailure) {
            result = -1;
            break;
        }
    }
    if (buffer != nullptr)
        VUD_FREE(buffer);
    args->result = result;
    // Cleared after result is stored, so the final result is written before the thread declares
    // itself finished.
    args->running = 0;
    return nullptr;
}

} // namespace

// ---- names --------------------------------------------------------------------------

const char *jnlVerbToStr(int verb) {
    switch (verb) {
    case 1: return "FileSpaceID";
    case 2: return "FileSpaceIDResp";
    case 3: return "QueryObj";
    case 4: return "QueryObjResp";
    case 5: return "Notify";
    case 6: return "QueryIncNeeded";
    case 7: return "QueryIncNeededResp";
    case 8: return "PipeClose";
    case 9: return "Ping";
    case 10: return "PingResp";
    case 11: return "LockJournal";
    case 12: return "UnlockJournal";
    case 13: return "LockJournalResp";
    case 14: return "Signon";
    case 15: return "SigonResp";
    case 16: return "CloseSession";
    case 255: return "Shutdown";
    default: return "unknown";
    }
}

const char *jnlFlagToStr(int flag) {
    // The table is indexed by the value of jnlFlag and ends at ignoreEvent, so a change to the
    // enumeration needs the matching change here or the names shift.
    static const char *names[] = {
        "journalValid", "journalInvalidActive", "journalInActive", "FSNotJournaled",
        "isNotEntireFilespace", "isEntireFilespaceIncr", "successfulFilespaceIncr",
        "addJournalEntry", "deleteJournalEntry", "deleteRestoreEntry", "resetJournal",
        "addExpireDirEntry", "deleteExpireDirEntry", "deleteAllExpireDir", "expireDirEntryList",
        "expireDirEntryCount", "renameDirOldName", "renameDirNewName", "expireObject",
        "backupFileorDir", "attribChange", "noMoreEntries", "journalReadError",
        "journalQueryInProgress", "journalQueryResults", "journalQueryHeartbeat",
        "journalQueryFailure", "startingInitialBackup", "ignoreEvent"};
    return flag >= 0 && flag <= ignoreEvent ? names[flag] : "unknown";
}

const char *jnlActionToStr(int action) {
    // Indexed by the action number of the messages, 0 to 23, the same range that
    // validateResponseVerb accepts in a query answer.
    static const char *names[] = {
        "none", "RenameDirOld", "RenameDirNew", "Del", "Add", "Attrib", "FileChange", "FullIncr",
        "KillDB", "AddEntry", "DelEntry", "DelRestoreEntry", "AddIncNeeded", "DelIncNeeded",
        "RestartIncDB", "SubDirsYes", "SubDirsNo", "SubDirsNoNoEof", "QueryInProgress",
        "QueryResults", "QueryHeartbeat", "QueryFailed", "StartingBackup", "ResetJournal"};
    return action >= 0 && action <= 23 ? names[action] : "???Unknown???";
}

// Succeeds when a NUL lies within the first size bytes and then gives the length without it: "abc"
// in a field of 6 bytes gives 3. The length is left untouched on failure, and an empty string is
// accepted, so callers that need a name test for zero themselves.
bool checkField(const char *field, unsigned size, unsigned *length) {
    if (size == 0 || field == nullptr)
        return false;
    const void *nul = memchr(field, '\0', size);
    if (nul == nullptr)
        return false;
    *length = static_cast<unsigned>(static_cast<const char *>(nul) - field);
    return true;
}

// ---- message builders ---------------------------------------------------------------

uint8_t *jnlBuildPipeVerb(uint8_t verb, const char *pipeName) {
    // The message is the 8-byte header followed by the pipe name field. It serves sign-on, ping
    // and pipe close alike, which differ only in the verb.
    uint8_t *m = newMessage(264, verb);
    if (m != nullptr)
        putPipeName(m, pipeName);
    return m;
}

uint8_t *jnlBuildCloseSession() {
    return newMessage(12, JNL_VERB_CLOSESESSION);
}

uint8_t *jnlBuildFileSpaceId(const char *pipeName, const char *server, const char *node,
                             const char *name, uint8_t verb, uint32_t flagOrAction) {
    size_t sl = strlen(server), nl = strlen(node), fl = strlen(name);
    // The server name's length is stored in one byte and the others in 16 bits, so longer names
    // are refused before they would be cut. Callers see the same null as for lack of memory.
    if (sl > 255 || fl > 0xFFFF || sl + nl > 0xFFFF)
        return nullptr;
    // 283 is the 280 bytes before the names plus one NUL for each of the three. With "/home",
    // "SRV" and "N1" the message has 283 + 5 + 3 + 2 = 293 bytes: the name starts at 280, the
    // server at 286 and the node at 290.
    uint8_t *m = newMessage(static_cast<uint32_t>(283 + fl + sl + nl), verb);
    if (m == nullptr)
        return nullptr;
    putPipeName(m, pipeName);
    // Server and node share one combined length at offset 278, so the server's own length is kept
    // here to tell where it ends. None of the lengths counts a NUL.
    m[264] = static_cast<uint8_t>(sl);
    put32(m, 268, flagOrAction);
    put16(m, 272, 0);
    put16(m, 274, static_cast<uint16_t>(fl));
    put16(m, 276, static_cast<uint16_t>(fl));
    put16(m, 278, static_cast<uint16_t>(sl + nl));
    char *p = reinterpret_cast<char *>(m + 280);
    memcpy(p, name, fl + 1);
    memcpy(p + fl + 1, server, sl + 1);
    memcpy(p + fl + 1 + sl + 1, node, nl + 1);
    return m;
}

uint8_t *jnlBuildQueryIncNeeded(const char *pipeName, const char *server, const char *node,
                                const char *fsName, uint32_t request) {
    size_t sl = strlen(server), nl = strlen(node), fl = strlen(fsName);
    if (sl > 255 || fl > 0xFFFF || sl + nl > 0xFFFF)
        return nullptr;
    uint8_t *m = newMessage(static_cast<uint32_t>(283 + fl + sl + nl), JNL_VERB_QUERYINCNEEDED);
    if (m == nullptr)
        return nullptr;
    putPipeName(m, pipeName);
    m[264] = static_cast<uint8_t>(sl);
    // The layout differs from jnlBuildFileSpaceId although the total size and the names at 280 are
    // the same: the 16-bit fields begin at 266 instead of 272, and the request word follows them
    // at 276.
    put16(m, 266, 0);
    put16(m, 268, static_cast<uint16_t>(fl));
    put16(m, 270, static_cast<uint16_t>(fl));
    put16(m, 272, static_cast<uint16_t>(sl + nl));
    put32(m, 276, request);
    char *p = reinterpret_cast<char *>(m + 280);
    memcpy(p, fsName, fl + 1);
    memcpy(p + fl + 1, server, sl + 1);
    memcpy(p + fl + 1 + sl + 1, node, nl + 1);
    return m;
}

uint8_t *jnlBuildLock(uint8_t verb, const char *pipeName, uint32_t timeStamp, uint16_t duration,
                      const char *fsName) {
    size_t fl = strlen(fsName);
    if (fl > 0xFFFF)
        return nullptr;
    // One size serves both verbs. The name ends at 274 + fl + 1 in a lock and two bytes earlier in
    // an unlock, and the zeroed bytes left over count in the message length.
    uint8_t *m = newMessage(static_cast<uint32_t>(276 + fl), verb);
    if (m == nullptr)
        return nullptr;
    putPipeName(m, pipeName);
    put32(m, 264, timeStamp);
    // Only a lock carries a duration. Without it the unlock's name offset, name length and name
    // each move forward by two bytes.
    if (verb == JNL_VERB_LOCKJOURNAL) {
        put16(m, 268, duration);
        put16(m, 270, 0);
        put16(m, 272, static_cast<uint16_t>(fl));
        memcpy(m + 274, fsName, fl + 1);
    } else {
        put16(m, 268, 0);
        put16(m, 270, static_cast<uint16_t>(fl));
        memcpy(m + 272, fsName, fl + 1);
    }
    return m;
}

uint8_t *jnlBuildNotify(uint32_t action, uint32_t kind, uint32_t noticeTime, uint32_t objectTime,
                        const char *server, const char *node, const char *objectName) {
    size_t sl = strlen(server), nl = strlen(node), ol = strlen(objectName);
    if (sl > 255 || ol > 0xFFFF || sl + nl > 0xFFFF)
        return nullptr;
    // 38 bytes precede the names, and the whole concatenation has a single NUL, which gives 39. An
    // object "/a" with server "S" and node "N" makes 39 + 2 + 1 + 1 = 43 bytes.
    uint8_t *m = newMessage(static_cast<uint32_t>(39 + ol + sl + nl), JNL_VERB_NOTIFY);
    if (m == nullptr)
        return nullptr;
    put32(m, 8, action);
    put32(m, 12, kind);
    put32(m, 16, noticeTime);
    put32(m, 20, objectTime);
    m[28] = static_cast<uint8_t>(sl);
    put16(m, 30, 0);
    put16(m, 32, static_cast<uint16_t>(ol));
    put16(m, 34, static_cast<uint16_t>(ol));
    // The previous field, the object name's length, is also the offset at which the server name
    // begins; this one covers server and node together, split by the byte at 28.
    put16(m, 36, static_cast<uint16_t>(sl + nl));
    // One concatenation, NUL-terminated; the lengths split it.
    char *p = reinterpret_cast<char *>(m + 38);
    memcpy(p, objectName, ol);
    memcpy(p + ol, server, sl);
    memcpy(p + ol + sl, node, nl + 1);
    return m;
}

// ---- pipes --------------------------------------------------------------------------

Comm_p *jnlInitComm(const char *pipeName, int inbound, Comm_p *object) {
    // Opens or creates one pipe. With a null object it makes a Comm_p in a pool of its own, which
    // the caller later frees through that pool; with a given object it reuses that memory and
    // leaves its ownership alone. Names that would not fit the pipe name field are refused, which
    // also bounds the strcpy below.
    if (pipeName == nullptr || strlen(pipeName) >= JNL_PIPE_NAME_SIZE)
        return nullptr;
    int pool = -1;
    Comm_p *c = object;
    if (c == nullptr) {
        pool = VUDP_CREATE(4);
        if (pool < 0)
            return nullptr;
        c = commNewCommMethod(pool);
        if (c == nullptr) {
            VUDP_DESTROY(pool);
            return nullptr;
        }
    }
    int rc = 0;
    if (g_testSupport) {
        jnlLoadFifoMethod(c);
    } else {
        rc = commLoad(c, 2); // the named-pipe method: not on this platform
    }
    if (rc == 0) {
        // commInfo holds a 32-bit word followed by the pipe name at offset 4, where pipeNameOf
        // finds it again. The old contents are cleared because a reused object still carries its
        // previous pipe.
        memset(c->commInfo, 0, sizeof c->commInfo);
        strcpy(reinterpret_cast<char *>(c->commInfo + 4), pipeName);
        if (inbound) {
            rc = commInitInbound(c, 0);
        } else {
            // The first word tells the communication method whether an outgoing connection goes to
            // the daemon's well-known pipe (1) or to a session pipe (0).
            uint32_t wellKnown = strcmp(pipeName, journalPipeName()) == 0 ? 1 : 0;
            memcpy(c->commInfo, &wellKnown, 4);
            rc = commOpen(c);
        }
    }
    if (rc == 0) {
        TRACE(TR_JOURNAL, "jnlInitComm():NP Connection Established.\n");
        return c;
    }
    if (inbound)
        trLogDiagMsg(trSrcFile, __LINE__, TR_JOURNAL,
                     "jnlInitComm(): Error %d Establishing  NP connection.\n", rc);
    else
        TRACE(TR_JOURNAL, "jnlInitComm(): Error %d Establishing  NP connection.\n", rc);
    if (!inbound)
        commClose(c);
    // A reused object has no pool from this call, so pool is still -1 and the object survives the
    // failure for its owner.
    if (pool >= 0)
        VUDP_DESTROY(pool);
    return nullptr;
}

Comm_p *jnlInitInbound(char *base) {
    std::string dir;
    if (!pipeDirReady(dir))
        return nullptr;
    // The buffer is larger than the limit so that an overlong name is still recognised by its
    // length; a name cut by snprintf has JNL_PIPE_NAME_SIZE + 63 characters and is refused below.
    char name[JNL_PIPE_NAME_SIZE + 64];
    // Process and thread numbers keep the pipes of different threads apart. For base
    // "jnlPingResp", process 4210 and thread 4215 the file is
    // "zimjddb.pipe.jnlPingResp_4210_4215". Within one thread only the base differs, so exchanges
    // that can nest need different bases.
    int pid = static_cast<int>(getpid()), tid = static_cast<int>(threadIdNumber());
    if (base != nullptr)
        snprintf(name, sizeof name, "%s%s_%d_%d", (dir + "/zimjddb.pipe.").c_str(), base, pid, tid);
    else
        snprintf(name, sizeof name, "%s_%d_%d", (dir + "/zimjbbd.pipe.jnlResponse").c_str(), pid,
                 tid);
    Comm_p *c = strlen(name) < JNL_PIPE_NAME_SIZE ? jnlInitComm(name, 1, nullptr) : nullptr;
    if (c == nullptr) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_JOURNAL,
                     "jnlInitInbound(): Error creating inbound client connection on pipe '%s' .\n",
                     name);
        return nullptr;
    }
    // base is both input and output: it is overwritten with the full path, so the caller's buffer
    // must have JNL_PIPE_NAME_SIZE bytes. Callers then put that path into their request.
    if (base != nullptr)
        strcpy(base, name);
    return c;
}

char *JnlGetRealVolume(fileSpec_t *spec) {
    if (spec == nullptr || spec->fs == nullptr)
        return nullptr;
    // The copy comes from the spec's own memory pool, which is why the callers here do not free
    // it.
    return mpStrDup(spec->memPool, spec->fs);
}

// ---- writing and reading ------------------------------------------------------------

int jnlWrite(Comm_p *pipe, uint8_t *message, int noWait) {
    // The message stays with the caller, who frees it after the call; keeping it intact is what
    // makes resending possible. A null argument returns 109.
    if (pipe == nullptr || message == nullptr)
        return 109;
    const int maxRetries = 3;
    uint32_t length = verbLength(message);
    // Allows four writes with three new sign-ons between them. The fourth severed write, at retry
    // 3, returns JNL_RC_SEVERED; any other write error ends the loop at once.
    for (int retry = 0;; ++retry) {
        int rc = noWait ? commWriteAsync(pipe, message, length) : commWrite(pipe, message, length);
        // A pending asynchronous write counts as sent; its later outcome is not reported here.
        if (rc == 0 || rc == JNL_PIPE_RC_PENDING)
            return 0;
        if (rc != JNL_PIPE_RC_SEVERED) {
            trLogDiagMsg(trSrcFile, __LINE__, TR_JOURNAL, "jnlWrite(): Write failed, rc %d from %s.\n",
                         rc, noWait ? "commWriteAsync()" : "commWrite()");
            return JNL_RC_WRITE_FAILED;
        }
        if (retry == maxRetries)
            return JNL_RC_SEVERED;
        commClose(pipe);
        // Signing on with the same object puts the new session pipe into pipe itself, so the
        // pointers held by callers remain valid. If it fails, the object is closed but still
        // belongs to the caller.
        if (jnlSignon(pipe) == nullptr) {
            trLogDiagMsg(trSrcFile, __LINE__, TR_JOURNAL, "jnlWrite(): Reconnect failed.\n");
            return JNL_RC_WRITE_FAILED;
        }
        TRACE(TR_JOURNAL, "jnlWrite(): Successfully reconnected, resending buffer (retry %d of %d).\n",
              retry + 1, maxRetries);
    }
}

int jnlRead(Comm_p *session, Comm_p *pipe, uint8_t *buffer, uint32_t *size) {
    // The buffer must hold JNL_MAX_VERB bytes, whatever the expected answer. size may be null and
    // is set only on success.
    if (pipe == nullptr || buffer == nullptr)
        return 109;
    const int maxWaits = 10;
    int got = 0;
    for (int wait = 1;; ++wait) {
        // The 8-byte header is read first because it holds the total length needed for the second
        // read.
        int rc = commReadAvailable(pipe, buffer, 8, &got);
        if (rc == 0)
            break;
        // Up to ten reads are tried, with a ping after each of the first nine timeouts. An error
        // other than a timeout ends the wait immediately.
        if (rc != JNL_PIPE_RC_TIMEOUT || wait == maxWaits)
            return JNL_RC_NO_ANSWER;
        // A ping shows whether the daemon is merely slow or gone. jnlSignon passes a null session,
        // so its first timeout is final; this also keeps a sign-on from starting pings of its own.
        if (session == nullptr || !jnlPing(session)) {
            trLogDiagMsg(trSrcFile, __LINE__, TR_JOURNAL,
                         "jnlRead(): Ping failed, Journal Daemon not responding.\n");
            return JNL_RC_NO_ANSWER;
        }
        TRACE(TR_JOURNAL, "jnlRead(): Ping successful, Retrying (%d of %d) ...\n", wait, maxWaits);
    }
    uint32_t length = get32(buffer, 0);
    uint8_t verb = buffer[4];
    if (!knownDaemonVerb(verb)) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_JOURNAL, "jnlRead(): Unknown verb 0x%02x.\n", verb);
        return JNL_RC_PROTOCOL;
    }
    // The length includes the header, so less than 8 is impossible, and the upper bound keeps the
    // next read within the caller's buffer. A sign-on answer of 268 bytes leaves 260 to read.
    if (length < 8 || length > JNL_MAX_VERB) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_JOURNAL,
                     "jnlRead(): Invalid verb length: verb=0x%02x, length=%d.\n", verb,
                     static_cast<int>(length));
        return JNL_RC_PROTOCOL;
    }
    if (length > 8 && commReadAvailable(pipe, buffer + 8, length - 8, &got) != 0)
        return JNL_RC_NO_ANSWER;
    if (!validateResponseVerb(buffer, length)) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_JOURNAL, "jnlRead(): verb validation failed: verb=0x%02x .\n",
                     verb);
        return JNL_RC_PROTOCOL;
    }
    if (size != nullptr)
        *size = length;
    return 0;
}

// ---- sign-on and closing ------------------------------------------------------------

Comm_p *jnlSignon(Comm_p *reuse) {
    // Signs on in two steps: the well-known pipe gives the name of a session pipe, which is then
    // opened. With a null reuse the result is a new object that the caller ends with jnlClose;
    // otherwise the given object is used for both pipes in turn and returned.
    if (!psIsJournalSupported() && !g_testSupport) {
        TRACE(TR_JOURNAL, "jnlSignon(): Journal backup is not supported for this platform\n");
        return nullptr;
    }
    Comm_p *wellKnown = jnlInitComm(journalPipeName(), 0, reuse);
    if (wellKnown == nullptr)
        return nullptr;
    // The well-known pipe is written directly: a severed write there ends
    // the sign-on instead of signing on again.
    auto sendDirect = [&](uint8_t *m) {
        int rc = m ? commWrite(wellKnown, m, verbLength(m)) : 102;
        if (m)
            VUD_FREE(m);
        return rc;
    };
    auto leaveWellKnown = [&] {
        // A new object is told goodbye with CloseSession and freed. A reused one is merely closed,
        // because its owner needs it again for the session pipe.
        if (reuse == nullptr)
            sendDirect(jnlBuildCloseSession());
        commClose(wellKnown);
        if (reuse == nullptr)
            freeComm(wellKnown);
    };
    char base[JNL_PIPE_NAME_SIZE] = "jnlSignonResp";
    // The response pipe must exist before the sign-on message is sent, since the message carries
    // its name.
    Comm_p *resp = jnlInitInbound(base);
    if (resp == nullptr) {
        leaveWellKnown();
        return nullptr;
    }
    uint8_t answer[JNL_MAX_VERB] = {};
    int rc = sendDirect(jnlBuildPipeVerb(JNL_VERB_SIGNON, base));
    if (rc == 0)
        rc = commAcceptInbound(resp, nullptr, 0, 0, 0);
    if (rc == 0)
        rc = jnlRead(nullptr, resp, answer, nullptr);
    // The clean-up runs for success and failure alike, with rc examined afterwards. PipeClose goes
    // out while the well-known pipe is still open, so leaveWellKnown has to come last.
    commTerminateInbound(resp);
    sendDirect(jnlBuildPipeVerb(JNL_VERB_PIPECLOSE, base));
    dropPipe(resp);
    leaveWellKnown();
    if (rc != 0)
        return nullptr;
    // jnlRead accepts any known daemon verb, so the kind of answer still needs checking before the
    // result and name are used.
    if (answer[4] != JNL_VERB_SIGNON_RESP) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_JOURNAL,
                     "jnlSignon(): protocol violation, expected jnlSignon Response verb.\n");
        return nullptr;
    }
    int32_t result = static_cast<int32_t>(get32(answer, 8));
    if (result != 0) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_JOURNAL,
                     "jnlSignon(): Journal Daemon reported signon error %d.\n", result);
        return nullptr;
    }
    // The name was checked by validateResponseVerb to be non-empty and to end within the message.
    // If this open fails, a reused object is left closed and is not freed.
    return jnlInitComm(reinterpret_cast<const char *>(answer + 12), 0, reuse);
}

int jnlClose(Comm_p *session) {
    if (session == nullptr)
        return 0;
    // A failure to deliver CloseSession is just logged, and the pipe is closed regardless. The
    // object is freed below, so the session pointer must not be used after this call.
    if (uint8_t *m = jnlBuildCloseSession()) {
        int rc = jnlWrite(session, m, 0);
        VUD_FREE(m);
        if (rc != 0)
            trLogDiagMsg(trSrcFile, __LINE__, TR_JOURNAL,
                         "jnlClose(): Error sending CloseSession verb on pipe '%s', jnlWrite(): rc=%d .\n",
                         pipeNameOf(session), rc);
    }
    int rc = commClose(session);
    freeComm(session);
    return rc;
}

int jnlClose(Comm_p *session, Comm_p *responsePipe) {
    if (responsePipe == nullptr)
        return 0;
    // The inbound side is ended first, then the daemon is told by name, and the object is freed
    // last because pipeNameOf points into it. Without a session the message is left out.
    commTerminateInbound(responsePipe);
    if (session != nullptr) {
        if (uint8_t *m = jnlBuildPipeVerb(JNL_VERB_PIPECLOSE, pipeNameOf(responsePipe))) {
            int rc = jnlWrite(session, m, 0);
            VUD_FREE(m);
            if (rc != 0)
                trLogDiagMsg(trSrcFile, __LINE__, TR_JOURNAL,
                             "jnlClose(): Error sending CloseSession verb for pipe '%s', jnlWrite(): rc=%d .\n",
                             pipeNameOf(responsePipe), rc);
        }
    }
    int rc = commClose(responsePipe);
    freeComm(responsePipe);
    return rc;
}

// ---- exchanges ----------------------------------------------------------------------

int jnlContact(Comm_p *session, Comm_p *, const char *server, const char *node, fileSpec_t *spec,
               int whole, jnlFlag *flag) {
    // Asks for the journal state of the spec's file system. The second parameter is ignored, since
    // a response pipe is made and closed here; flag is written only when the result is 0.
    if (session == nullptr || spec == nullptr || flag == nullptr)
        return 109;
    char *fsName = JnlGetRealVolume(spec);
    if (fsName == nullptr)
        return 102;
    char base[JNL_PIPE_NAME_SIZE] = "jnlFsIdResp";
    Comm_p *resp = jnlInitInbound(base);
    if (resp == nullptr)
        return -1;
    uint8_t answer[JNL_MAX_VERB] = {};
    int rc = exchange(session, resp,
                      jnlBuildFileSpaceId(base, server, node, fsName, JNL_VERB_FILESPACEID,
                                          whole ? isEntireFilespaceIncr : isNotEntireFilespace),
                      JNL_VERB_FILESPACEID_RESP, answer);
    if (rc == 0) {
        *flag = static_cast<jnlFlag>(get32(answer, 8));
        static const char *states[] = {"valid", "Invalid but active", "inactive", "Not Journaled"};
        TRACE(TR_JOURNAL, "jnlContact(): journal of '%s' is %s.\n", fsName, states[*flag]);
    }
    // Also runs after a failed exchange, so the response pipe is released on both paths.
    jnlClose(session, resp);
    return rc;
}

int jnlQuery(Comm_p *session, Comm_p **responsePipe, const char *server, const char *node,
             fileSpec_t *spec, int subdirs) {
    if (session == nullptr || responsePipe == nullptr || spec == nullptr)
        return 109;
    *responsePipe = nullptr;
    char base[JNL_PIPE_NAME_SIZE] = "jnlQryResp";
    Comm_p *resp = jnlInitInbound(base);
    if (resp == nullptr) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_JOURNAL, "jnlQuery(): Error creating query response pipe .\n");
        return JNL_RC_QUERY_PIPE;
    }
    *responsePipe = resp;
    // The pipe now belongs to the caller. Later failures return with *responsePipe still set, so
    // it has to be closed then as well as after success, when it is ready for jnlNextQueryResp.
    std::string name;
    bool noPath = (spec->hl == nullptr || spec->hl[0] == '\0') &&
                  (spec->ll == nullptr || spec->ll[0] == '\0');
    if (noPath) {
        name = spec->fs ? spec->fs : "";
        name += name.size() == 1 ? "*" : "/*";
    } else {
        const char *full = fmGetFullName(spec);
        if (full == nullptr)
            return 102;
        name = full;
    }
    cuEncodePattern(name.data());
    // The word that holds the whole-file-space flag in jnlContact carries an action here: 15
    // includes subdirectories and 16 does not, as jnlActionToStr names them.
    uint8_t *m = jnlBuildFileSpaceId(base, server, node, name.c_str(), JNL_VERB_QUERYOBJ,
                                     subdirs ? 15 : 16);
    if (m == nullptr)
        return 102;
    int rc = jnlWrite(session, m, 0);
    VUD_FREE(m);
    if (rc != 0)
        return rc;
    if (commAcceptInbound(resp, nullptr, 0, 0, 0) != 0) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_JOURNAL,
                     "jnlQuery(): Error Accepting Connection on pipe '%s' .\n", base);
        return JNL_RC_QUERY_PIPE;
    }
    return 0;
}

int JnlStartQueryResponseThread(Comm_p *session, Comm_p *responsePipe, fifoObject *queue,
                                jnlQueryRespThreadArgs *args) {
    if (args == nullptr || queue == nullptr || responsePipe == nullptr)
        return 109;
    // The argument block is filled in before the thread exists. Setting running afterwards could
    // overwrite the 1 that the thread stores when it starts. args, queue and pipe must stay valid
    // until the thread has ended.
    args->session = session;
    args->responsePipe = responsePipe;
    args->queue = queue;
    args->result = 0;
    args->running = 0;
    ThreadCreate request;
    request.thread = &args->threadId;
    request.start = JnlQueryResponseThread;
    request.argument = args;
    int rc = psThreadCreate(&request);
    if (rc != 0) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_JOURNAL,
                     "JnlStartQueryResponseThread(): psThreadCreate(): rc=%d.\n", rc);
        return rc;
    }
    // psThreadCreate stores the identifier through request.thread, so it can be copied only after
    // the call succeeded.
    args->threadIdentity = args->threadId;
    psThreadDelay(1000);
    return rc;
}

namespace {

// The name field of a daemon answer (at offset at of a verb of len bytes) as
// a new file spec marked as coming from the journal, with suffix appended;
// null when the field holds no name that ends within the verb, or the name
// is refused.
fileSpec_t *journalName(const uint8_t *verb, uint32_t len, unsigned at, const char *suffix,
                        char ***fsListSlot) {
    unsigned nameLen = 0;
    // The first test keeps len - at from wrapping round, as both are unsigned.
    if (len <= at || !checkField(reinterpret_cast<const char *>(verb + at), len - at, &nameLen) ||
        nameLen == 0 || nameLen > kMaxName) {
        TRACE(TR_JOURNAL, "journalName(): answer without a valid name.\n");
        return nullptr;
    }
    std::string name(reinterpret_cast<const char *>(verb + at), nameLen);
    name += suffix;
    fileSpec_t *spec = parseFullQName(name.c_str(), fsListSlot);
    if (spec == nullptr) {
        TRACE(TR_JOURNAL, "journalName(): name '%s' refused.\n", name.c_str());
        return nullptr;
    }
    spec->bFromJournal = 1;
    return spec;
}

} // namespace

// Returns the next changed object, or null with flag telling why. With a queue it takes entries
// from the response thread, without one it reads the pipe itself; the two must not be mixed, or
// both would read the same pipe. Null is not the end as such: progress, results and heartbeat
// answers also return null, and the caller goes on calling.
fileSpec_t *jnlNextQueryResp(Comm_p *session, Comm_p *responsePipe, uint32_t *objectTime,
                             int *objectKind, uint32_t *hitCount, jnlFlag *flag,
                             char ***fsListSlot, fifoObject *queue) {
    jnlFlag flagDummy;
    uint32_t timeDummy, hitDummy;
    int kindDummy;
    if (flag == nullptr)
        flag = &flagDummy;
    if (objectTime == nullptr)
        objectTime = &timeDummy;
    if (hitCount == nullptr)
        hitCount = &hitDummy;
    if (objectKind == nullptr)
        objectKind = &kindDummy;
    *flag = journalReadError;
    *hitCount = 0;

    uint8_t verb[JNL_MAX_VERB] = {};
    uint32_t len = 0;
    if (queue != nullptr) {
        void *item = nullptr;
        int rc = fifoQget(queue, &item);
        if (rc != 0 || item == nullptr) {
            TRACE(TR_JOURNAL, "jnlNextQueryResp(): fifoQget(): rc=%d.\n", rc);
            return nullptr;
        }
        auto *entry = static_cast<jnlQueueEntry *>(item);
        jnlFlag event = entry->event;
        int code = entry->rc;
        // An oversized entry becomes length 0, which the length test below turns into a protocol
        // error instead of a copy beyond verb.
        len = entry->verbLength <= JNL_MAX_VERB ? entry->verbLength : 0;
        memcpy(verb, entry->verb, len);
        // The message has been copied to the local buffer, so the entry can be released before the
        // events are examined.
        VUD_FREE(entry);
        if (event == journalReadError) {
            TRACE(TR_JOURNAL, "jnlNextQueryResp(): read error in the response thread, rc=%d.\n",
                  code);
            return nullptr;
        }
        if (event == journalQueryFailure) {
            *flag = journalQueryFailure;
            return nullptr;
        }
    } else {
        int rc = jnlRead(session, responsePipe, verb, &len);
        if (rc != 0) {
            TRACE(TR_JOURNAL, "jnlNextQueryResp(): jnlRead(): rc=%d.\n", rc);
            return nullptr;
        }
    }
    // Only a query answer has the fields read below.
    if (len < 31 || verb[4] != JNL_VERB_QUERYOBJ_RESP) {
        TRACE(TR_JOURNAL, "jnlNextQueryResp(): protocol violation - expected QueryRespVerb\n");
        return nullptr;
    }

    uint32_t action = get32(verb, 8);
    jnlFlag result;
    const char *suffix = "";
    switch (action) {
    case 0:
        *flag = noMoreEntries;
        *hitCount = get32(verb, 24);
        return nullptr;
    case 18:
        *flag = journalQueryInProgress;
        return nullptr;
    case 19:
        *flag = journalQueryResults;
        *hitCount = get32(verb, 24);
        return nullptr;
    case 20:
        *flag = journalQueryHeartbeat;
        return nullptr;
    // Renamed directories get a trailing slash before the name is parsed: "/home/a" becomes
    // "/home/a/". The other actions keep the name as sent.
    case 1: result = renameDirOldName; suffix = "/"; break;
    case 2: result = renameDirNewName; suffix = "/"; break;
    case 3: result = expireObject; break;
    case 4:
    case 6: result = backupFileorDir; break;
    case 5: result = attribChange; break;
    default:
        trLogDiagMsg(trSrcFile, __LINE__, TR_JOURNAL,
                     "JnlNextQueryResp(): Unknown Response action: action type = %d.\n",
                     static_cast<int>(action));
        return nullptr;
    }
    fileSpec_t *spec = journalName(verb, len, 28, suffix, fsListSlot);
    if (spec == nullptr)
        return nullptr; // the flag stays journalReadError
    *flag = result;
    *objectKind = get32(verb, 12) == 2 ? 2 : 1;
    // Renames carry no time to the caller: for actions 1 and 2 objectTime keeps whatever it held
    // before.
    if (action >= 3)
        *objectTime = get32(verb, 20);
    TRACE(TR_JOURNAL, "jnlNextQueryResp(): %s '%s'.\n", jnlFlagToStr(result), fmGetFullName(spec));
    return spec;
}

// Reads one answer to jnlQueryExpireDirs. With count set it takes the number at offset 8 and
// closes the pipe; with a null count it returns one directory per call until the list ends.
// *responsePipe becomes null at a regular end, but stays set after a read error or a refused name,
// which is how the two kinds of null result differ and when the caller still has a pipe to close.
fileSpec_t *jnlNextExpireResp(Comm_p *session, Comm_p **responsePipe, uint32_t *count) {
    if (responsePipe == nullptr || *responsePipe == nullptr)
        return nullptr;
    uint8_t verb[JNL_MAX_VERB] = {};
    uint32_t len = 0;
    int rc = jnlRead(session, *responsePipe, verb, &len);
    if (rc != 0 || verb[4] != JNL_VERB_QUERYINCNEEDED_RESP) {
        TRACE(TR_JOURNAL, "jnlNextExpireResp(): no QueryIncNeededResp, rc=%d.\n", rc);
        return nullptr;
    }
    auto endExchange = [&] {
        jnlClose(session, *responsePipe);
        *responsePipe = nullptr;
    };
    if (count != nullptr) {
        *count = get32(verb, 8);
        endExchange();
        return nullptr;
    }
    // The daemon ends the list with an answer without a name (15 bytes).
    if (len < 16 || verb[12] == '\0') {
        TRACE(TR_JOURNAL, "JnlNextExpireResp(): No Data in Response, returning NULL.\n");
        endExchange();
        return nullptr;
    }
    return journalName(verb, len, 12, "/", nullptr);
}

int jnlQueryExpireDirs(Comm_p *session, Comm_p *responsePipe, const char *server,
                       const char *node, const char *fsName, jnlFlag flag) {
    if (session == nullptr || responsePipe == nullptr || fsName == nullptr)
        return 109;
    // Request 2 asks for the list of directories and any other flag sends 1. The caller provides
    // the response pipe and reads it afterwards with jnlNextExpireResp.
    uint8_t *m = jnlBuildQueryIncNeeded(pipeNameOf(responsePipe), server, node, fsName,
                                        flag == expireDirEntryList ? 2 : 1);
    if (m == nullptr)
        return 102;
    int rc = jnlWrite(session, m, 0);
    VUD_FREE(m);
    if (rc == 0)
        rc = commAcceptInbound(responsePipe, nullptr, 0, 0, 0);
    return rc;
}

namespace {

// LockJournal or UnlockJournal for the file system name: the daemon's lock
// result, or an error code.
int lockExchange(Comm_p *session, Comm_p *responsePipe, uint8_t verb, uint16_t duration,
                 const char *name) {
    // These tests must precede jnlBuildLock, which takes the length of name at once. They also
    // catch a spec without a file space, for which JnlGetRealVolume returns null.
    if (session == nullptr || responsePipe == nullptr || name == nullptr)
        return 109;
    uint8_t answer[JNL_MAX_VERB] = {};
    int rc = exchange(session, responsePipe,
                      jnlBuildLock(verb, pipeNameOf(responsePipe),
                                   static_cast<uint32_t>(time(nullptr)), duration, name),
                      JNL_VERB_LOCKJOURNAL_RESP, answer);
    // The daemon's 16-bit result and the local error codes share one return value; both verbs are
    // answered with LockJournalResp.
    return rc == 0 ? get16(answer, 8) : rc;
}

} // namespace

int jnlLock(Comm_p *session, Comm_p *responsePipe, uint16_t duration, fileSpec_t *spec,
            const char *fsName) {
    // The test option replaces the caller's duration, including a duration of 0.
    if (TEST_JNLLOCKDURATION.set)
        duration = static_cast<uint16_t>(TEST_JNLLOCKDURATION.number);
    return lockExchange(session, responsePipe, JNL_VERB_LOCKJOURNAL, duration,
                        fsName != nullptr ? fsName : JnlGetRealVolume(spec));
}

int jnlUnlock(Comm_p *session, Comm_p *responsePipe, fileSpec_t *spec) {
    return lockExchange(session, responsePipe, JNL_VERB_UNLOCKJOURNAL, 0, JnlGetRealVolume(spec));
}

int jnlNotify(Comm_p *session, const char *server, const char *node, const char *objectName,
              uint32_t objectTime, uint16_t kindBits, jnlFlag notice, int noWait) {
    if (session == nullptr || objectName == nullptr)
        return 109;
    std::string name = objectName;
    // Directories are reported without their trailing slash, so "/home/a/" becomes "/home/a"; the
    // size test keeps the root "/" from becoming empty.
    if (name.size() > 1 && name.back() == '/')
        name.pop_back();
    uint32_t action;
    switch (notice) {
    case addJournalEntry: action = 9; break;
    case deleteJournalEntry: action = 10; break;
    case deleteRestoreEntry: action = 11; break;
    case resetJournal: action = 23; break;
    case addExpireDirEntry: action = 12; break;
    case deleteExpireDirEntry: action = 13; break;
    case deleteAllExpireDir: action = 14; break;
    case startingInitialBackup: action = 22; break;
    case successfulFilespaceIncr: action = 7; break;
    // A notice without an action of its own is still sent, with action 0.
    default: action = 0; break;
    }
    // Only the low three bits count, and only the values 1 and 2 are passed on. For example 0x0A &
    // 7 is 2 and gives kind 2, while 3 gives 0.
    uint32_t kind = (kindBits & 7) == 1 ? 1 : (kindBits & 7) == 2 ? 2 : 0;
    uint8_t *m = jnlBuildNotify(action, kind, static_cast<uint32_t>(time(nullptr)), objectTime,
                                server ? server : "", node ? node : "", name.c_str());
    if (m == nullptr)
        return 102;
    // No response pipe is involved: success means that the notice was written, not that the daemon
    // has acted on it.
    int rc = jnlWrite(session, m, noWait || TEST_JNLENABLEASYNCNOTIFY.set);
    VUD_FREE(m);
    return rc;
}

bool jnlPing(Comm_p *session) {
    if (session == nullptr)
        return false;
    // The ping has a pipe of its own with its own base name, because jnlRead calls it while the
    // same thread still waits on another response pipe.
    char base[JNL_PIPE_NAME_SIZE] = "jnlPingResp";
    Comm_p *resp = jnlInitInbound(base);
    if (resp == nullptr)
        return false;
    uint8_t *m = jnlBuildPipeVerb(JNL_VERB_PING, base);
    int rc = m ? jnlWrite(session, m, 0) : 102;
    if (m)
        VUD_FREE(m);
    if (rc != 0) {
        // The request did not get through, so the daemon is not sent a PipeClose for a pipe it has
        // not been told about.
        dropPipe(resp);
        return false;
    }
    uint8_t answer[8] = {};
    int got = 0;
    // The answer is a bare 8-byte header and is read here directly. Going through jnlRead would
    // refuse the verb and could ping again from within a ping.
    bool ok = commAcceptInbound(resp, nullptr, 0, 0, 0) == 0 &&
              commReadAvailable(resp, answer, 8, &got) == 0;
    // The daemon answers with the ping's own verb code.
    if (ok && (get32(answer, 0) != 8 || answer[4] != JNL_VERB_PING)) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_JOURNAL,
                     "jnlPing(): Invalid ping response: verb=0x%02x, length=%d.\n", answer[4],
                     static_cast<int>(get32(answer, 0)));
        ok = false;
    }
    jnlClose(session, resp);
    return ok;
}

void jnlShortPing(Comm_p *session) {
    if (session == nullptr)
        return;
    // The empty pipe name gives the daemon nowhere to answer, and the write result is dropped, so
    // this does not tell whether the daemon is alive. A severed session still makes jnlWrite sign
    // on again.
    if (uint8_t *m = jnlBuildPipeVerb(JNL_VERB_PING, "")) {
        jnlWrite(session, m, 1);
        VUD_FREE(m);
    }
}

void jnlSetSupportForTesting(int on) {
    g_testSupport = on;
}

void jnlSetPipeDirForTesting(const char *dir) {
    // An empty directory name restores the normal choice in pipeDirReady. The replacement must
    // pass the same tests of owner and permissions.
    g_testPipeDir = dir ? dir : "";
}
