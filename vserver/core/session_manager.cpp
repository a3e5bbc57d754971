// The object-set session manager's shared handlers and its session loop.
#include "vserver/core/session_manager.h"

#include <cstring>

#include "foundation/dates.h"
#include "foundation/linked_list.h"
#include "messages/trace.h"
#include "verbs/verb_fields.h"
#include "vserver/backupset/backupset_verbs.h"
#include "vserver/backupset/volume_reader.h"
#include "vserver/core/vs_session.h"

// Runs the verb dialogue of an object-set session. smExecuteSession receives a verb, looks it up
// in the table of the current state, calls the handler and moves to the state the row names: 0
// until an identify, 1 until a sign-on, then 2 for queries and transactions. The session's buffer
// object carries the verb along this path; a handler sends it as the answer or leaves it to be
// given back. What belongs to one session lives in the loop's variables or in the session, since
// the manager is shared.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

constexpr int RC_PROTOCOL = 136;
constexpr int RC_NO_MEMORY = 102;
constexpr int RC_NOT_ALLOWED = 113;
constexpr int STATE_ENDED = 8;

struct stateRow_t {
    uint32_t code;
    int next;
};

// The verbs each state of the loop accepts.
const stateRow_t state0[] = {{VS_VB_IDENTIFY, 1}, {VS_VB_PING, 0}};
const stateRow_t state1[] = {{VS_VB_SIGNON, 2}};
const stateRow_t state2[] = {{VS_VB_BEGINTXN, 2},
                             {VS_VB_FSOBJECTSETQRY, 2},
                             {VS_VB_OBJECTDESCQRY, 2},
                             {VS_VB_OBJECTNOQUERYRESTORE, 2},
                             {VS_VB_OBJECTSETCONTENTSQUERY, 2},
                             {VS_VB_OBJECTSETQUERY, 2},
                             {VS_VB_OPTQRY, 2},
                             {VS_VB_PING, 2},
                             {VS_VB_SIGNOFF, STATE_ENDED}};

const stateRow_t *findRow(int state, uint32_t code) {
    const stateRow_t *rows = nullptr;
    size_t n = 0;
    switch (state) {
    case 0: rows = state0; n = std::size(state0); break;
    case 1: rows = state1; n = std::size(state1); break;
    case 2: rows = state2; n = std::size(state2); break;
    default: break;
    }
    for (size_t i = 0; i < n; i++)
        if (rows[i].code == code)
            return &rows[i];
    return nullptr;
}

// Gives the verb of the buffer object back.
void releaseCurrent(ZolVirtualServerSession *s) {
    JyxccBuffer *b = s->getSessionBufferObject();
    if (b != nullptr && b->data != nullptr) {
        uint8_t *verb = b->data;
        // Emptying the object before the return makes a second call harmless. The loop relies on
        // this: it releases after the switch even when the handler has done so already.
        b->Attach(nullptr, 0);
        s->returnSessionBuffer(verb);
    }
}

// Makes a fresh pool buffer the session's current one: false without one.
bool takeFreshBuffer(ZolVirtualServerSession *s) {
    uint8_t *buffer = s->getSessionBuffer();
    if (buffer == nullptr)
        return false;
    // Attach only overwrites the pointer, so the previous buffer must already be sent or released,
    // or it would be lost to the pool.
    s->getSessionBufferObject()->Attach(buffer, JyxccSession::poolBufferSize());
    return true;
}

} // namespace

ZolVirtualServerSessionManager::ZolVirtualServerSessionManager()
    : sessionList(new_LinkedList(nullptr, 0)) {}

ZolVirtualServerSessionManager::~ZolVirtualServerSessionManager() {
    if (sessionList != nullptr)
        delete_LinkedList(sessionList);
}

// Folds result codes into a smaller set: 4205 becomes 43, 101 becomes 3, and a code not listed,
// such as 136, becomes 1.
int ZolVirtualServerSessionManager::RcToAbortCode(int rc) {
    switch (rc) {
    case 0: return 0;
    case 2: return 2;
    case 42: return 42;
    case 101: return 3;
    case 109: case 110: case 112: case 114: case 4203: case 4204: case 4205: case 4206:
    case 4207: case 4210: return 43;
    case 253: return 253;
    default: return 1;
    }
}

void ZolVirtualServerSessionManager::DoIdentify(ZolVirtualServerSession *s, void *) {
    if (cu.vscuGetIdentifyRequest(s) == 0)
        cu.vscuSendIdentifyResp(s);
    else
        releaseCurrent(s);
}

void ZolVirtualServerSessionManager::DoPing(ZolVirtualServerSession *s, void *) {
    if (cu.vscuGetPingRequest(s) == 0)
        cu.vscuSendPingResp(s);
    else
        releaseCurrent(s);
}

int ZolVirtualServerSessionManager::DoBeginTxn(ZolVirtualServerSession *s, void *) {
    return cu.vscuGetBeginTxnRequest(s);
}

int ZolVirtualServerSessionManager::DoEndTxn(ZolVirtualServerSession *s, void *) {
    return cu.vscuSendEndTxnResp(s, 0);
}

// Takes two verbs and sends three answers. The first verb brings the node name; the second,
// received here and not by the loop, brings the user id. The enhanced response goes out in the
// second verb's buffer, and each later answer needs a fresh one, because a sent buffer may belong
// to the peer. The first failure ends the exchange and is returned; without a pool buffer that is
// 136.
int ZolVirtualServerSessionManager::DoSignOn(ZolVirtualServerSession *s, void *) {
    JyxccBuffer *b = s->getSessionBufferObject();
    vsSignOn_t signOn{};
    int rc = cu.vscuGetSignOn(s, b->data, 21, &signOn);
    releaseCurrent(s);
    if (rc != 0)
        return rc;
    s->sessSetString(vsNodeName, signOn.id);

    uint8_t *verb = nullptr;
    rc = s->sessRecvVerb(&verb);
    if (rc != 0) {
        TRACE(TR_VERBINFO, "Rc from sessRecv() = %d\n", rc);
        return rc;
    }
    // Once detached, the verb is this code's to send or give back; left in the slot, the next
    // receive would give it back as well.
    s->clearCurRecvBufferP(verb);
    b->Attach(verb, JyxccSession::poolBufferSize());
    vsSignOnEnhanced_t enhanced{};
    rc = cu.vscuGetSignOnEnhanced(s, verb, 21, &enhanced);
    if (rc != 0) {
        releaseCurrent(s);
        return rc;
    }
    s->sessSetString(vsUserId, enhanced.userId);
    rc = cu.vscuSendSignOnEnhancedResp(s, 0);
    if (rc != 0)
        return rc;
    if (!takeFreshBuffer(s))
        return RC_PROTOCOL;
    rc = cu.vscuSendSignOnResp(s, 0, 0);
    if (rc != 0)
        return rc;

    char node[64] = {}, user[64] = {};
    signOn.id.copyTo(node, sizeof node);
    enhanced.userId.copyTo(user, sizeof user);
    if (!takeFreshBuffer(s))
        return RC_PROTOCOL;
    nfDate never{};
    // Equal node and user names, compared with case, get the extended result; node A with user B
    // gets the plain one.
    if (strcmp(node, user) == 0)
        return cu.vscuSendAuthResultEx(s, &never, &never, 1, 1);
    return cu.vscuSendAuthResult(s, &never, 1);
}

int ZolVirtualServerSessionManager::smExecuteSession(ZolVirtualServerSession *s) {
    JyxccBuffer *b = s->getSessionBufferObject();
    if (b == nullptr)
        return RC_NO_MEMORY;
    int state = 0;
    bool inTxn = false;
    int result = 0;
    while (result == 0 && state != STATE_ENDED) {
        uint8_t *verb = nullptr;
        int rc = s->sessRecvVerb(&verb);
        if (rc != 0) {
            TRACE(TR_VERBINFO, "Rc from sessRecv() = %d\n", rc);
            result = rc;
            break;
        }
        s->clearCurRecvBufferP(verb);
        b->Attach(verb, JyxccSession::poolBufferSize());
        uint32_t code = cuGetVerbCode(verb);
        const stateRow_t *row = findRow(state, code);
        if (row == nullptr) {
            // Inside a transaction an unexpected verb only ends it: an identify after BEGINTXN
            // gets the end-transaction answer, and the state stays 2. The same verb outside a
            // transaction is given back and ends the session with 113.
            if (inTxn) {
                DoEndTxn(s, nullptr);
                inTxn = false;
            } else {
                TRACE(TR_VERBINFO, "smExecuteSession(): verb %#x not accepted in state %d\n",
                      code, state);
                releaseCurrent(s);
                result = RC_NOT_ALLOWED;
            }
            continue;
        }
        switch (code) {
        case VS_VB_BEGINTXN:
            DoBeginTxn(s, nullptr);
            inTxn = true;
            break;
        case VS_VB_FSOBJECTSETQRY: DoObjectSetFsQuery(s, nullptr); break;
        case VS_VB_OBJECTDESCQRY:
            DoObjectDescQry(s, nullptr);
            inTxn = false;
            break;
        case VS_VB_OBJECTNOQUERYRESTORE:
            DoObjectNoQueryRestore(s, nullptr);
            inTxn = false;
            break;
        case VS_VB_OBJECTSETCONTENTSQUERY:
            DoObjectSetContentsQuery(s, nullptr);
            inTxn = false;
            break;
        case VS_VB_OBJECTSETQUERY:
            DoObjectSetQuery(s, nullptr);
            inTxn = false;
            break;
        case VS_VB_OPTQRY:
            // The table accepts OPTQRY in state 2, but it counts only as the end of an open
            // transaction; without one it ends the session with 113, like a refused verb.
            if (inTxn) {
                DoEndTxn(s, nullptr);
                inTxn = false;
            } else {
                releaseCurrent(s);
                result = RC_NOT_ALLOWED;
            }
            break;
        case VS_VB_PING: DoPing(s, nullptr); break;
        case VS_VB_SIGNON: DoSignOn(s, nullptr); break;
        case VS_VB_IDENTIFY: DoIdentify(s, nullptr); break;
        case VS_VB_SIGNOFF: releaseCurrent(s); break;
        default: releaseCurrent(s); break;
        }
        // Whatever a handler left behind goes back.
        releaseCurrent(s);
        state = row->next;
    }
    // Reached after a sign-off, a refused verb and a receive error alike. The reader is made on
    // first use and kept in the session, so it is released here, and the pointer is cleared so
    // that none is left dangling.
    auto *reader = static_cast<ZolPvrSessionBase *>(s->sessGetPointer(vsPvrSession));
    if (reader != nullptr) {
        static_cast<ZolPvrSession *>(reader)->releaseVolume();
        delete reader;
        s->sessSetPointer(vsPvrSession, nullptr);
    }
    return result;
}
