// The snapshot-manager mode's per-session manager.  It finds its databases
// through the snapshot-manager store in slot 1 of the virtual server's
// anchor; while there is none every session ends at once with 131, and a
// store whose databases failed to initialise ends it with that result.
#pragma once

class ZolVirtualServerSession;

class ZolQZVirtualServerSessionManager {
public:
    // 0 after a SignOff, else the code that ended the session (131: no
    // store).
    int smExecuteSession(ZolVirtualServerSession *session);
};
