// The daemon SOAP calls the failover code makes, behind one seam: ask the
// scout that manages a file system to stop working on it, and ask the watch
// daemons of every other node to synchronise their DMAPI dispositions.
// The defaults go to the daemon SOAP client; tests set their own.
#pragma once

struct FailoverComm {
    // 0 or -1; the result is only traced.
    int (*scoutStopWorkOnFilesystem)(const char *fsName);
    // The one-way request to every other node of the node set: 0, or -1
    // when this host's name cannot be read or no request could be sent.
    int (*synchronizeDMAPIDispositions)();
};

// The calls in use.
const FailoverComm &failoverComm();
// Replaces the calls (null: the defaults).
void failoverSetComm(const FailoverComm *comm);
