// The session manager of the object-set mode, shared by all its sessions:
// the verb codec, the handlers every mode shares in form and the session
// loop.  It keeps no state of a session in itself.
#pragma once

#include "vserver/core/virtual_server_cu.h"

struct LinkedList_t;
class ZolVirtualServerSession;
class ZolPvrSession;
class JyxccBuffer;
struct filterItem_t;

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

    // The backup-set requests (vserver/backupset/backupset_server.cpp).
    // Each answers the client itself; the loop ignores their results.
    int DoObjectSetQuery(ZolVirtualServerSession *s, void *context);
    int DoObjectDescQry(ZolVirtualServerSession *s, void *context);
    int DoObjectSetFsQuery(ZolVirtualServerSession *s, void *context);
    int DoObjectSetContentsQuery(ZolVirtualServerSession *s, void *context);
    int DoObjectNoQueryRestore(ZolVirtualServerSession *s, void *context);
    // The session's volume reader (made on first use) at the start of
    // volume 1: 0, 102, or the reader's error.
    int CheckInitPvrSession(ZolVirtualServerSession *s, ZolPvrSession **out);
    // Reads the stream up to the header of the set of the node and data
    // type (255: any), which is left in buffer: 0; 42 no such set; 49; 101;
    // 253 not a backup set; a read error.
    int LocateObjectSet(JyxccBuffer *buffer, ZolPvrSession *reader, const char *node,
                        uint8_t dataType);
    // Adds an include (1) or exclude (2) pattern at the head of the list
    // (an equal item already there is kept instead): 0, 102, 119 for a
    // pattern too long, or the pattern error 411, 412, 148, 149.
    static int AddFilterItem(filterItem_t **head, const wchar_t *pattern, int mode);
    // The first item whose pattern matches the name decides; no match, no
    // list or a name too long: false.
    static bool WantObject(const filterItem_t *head, const char *name);

    ZolVirtualServerCU cu;

private:
    LinkedList_t *sessionList;
};
