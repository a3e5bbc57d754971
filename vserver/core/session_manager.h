// The session manager of the object-set mode, shared by all its sessions:
// the verb codec, the handlers every mode shares in form and the session
// loop.  It keeps no state of a session in itself.
#pragma once

#include "vserver/core/virtual_server_cu.h"

struct LinkedList_t;
class ZolVirtualServerSession;

class ZolVirtualServerSessionManager {
public:
    ZolVirtualServerSessionManager();
    ~ZolVirtualServerSessionManager();
    ZolVirtualServerSessionManager(const ZolVirtualServerSessionManager &) = delete;
    ZolVirtualServerSessionManager &operator=(const ZolVirtualServerSessionManager &) = delete;

    int AddSessionToList(ZolVirtualServerSession *) { return 0; }
    int RemoveSessionFromList(ZolVirtualServerSession *) { return 0; }
    static int RcToAbortCode(int rc);

    // Each handler works on the verb in the session's buffer object and
    // sends it as the answer or gives it back.
    void DoIdentify(ZolVirtualServerSession *s, void *context);
    void DoPing(ZolVirtualServerSession *s, void *context);
    int DoBeginTxn(ZolVirtualServerSession *s, void *context);
    int DoEndTxn(ZolVirtualServerSession *s, void *context);
    // Sign-on of the object-set mode: no password is exchanged.
    int DoSignOn(ZolVirtualServerSession *s, void *context);

    // Serves the session until it signs off: 0 after SignOff, 102 without a
    // buffer object, 113 for a verb the state does not accept, or the
    // receive error.
    int smExecuteSession(ZolVirtualServerSession *s);

    ZolVirtualServerCU cu;

private:
    LinkedList_t *sessionList;
};
