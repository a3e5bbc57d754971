// The LAN-free proxy's per-session object.  Its verb routing between the
// client, the storage server and the storage agent is not built yet: a
// session on the LAN-free listener ends at once.
#pragma once

class ZolVirtualServerSession;

class ZolVsLanFreeProtocol {
public:
    // Serves the session; 0 when it has ended.
    int ExecuteProtocol(ZolVirtualServerSession *session);
};
