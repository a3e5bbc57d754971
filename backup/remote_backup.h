// A backup performed by another client node: the request goes over an
// authenticated client-to-client session to the other node's agent, and its
// verbs are served until it ends the transaction.  Per-object results
// become failure reports of the local task, statistics are copied into the
// local statistics, progress goes to the status callback.
#pragma once

#include <cstdint>
#include <string>

#include "backup/txn_spec.h"

class C2C;
class clientOptions;
struct Sess_o;

// The request fields sent to the other node.
struct baRemoteRequest {
    std::string node, address, port; // the other node: name, address, acceptor port
    std::string localNode;           // this node's name
    std::string fs, hl, ll;
    uint8_t backType = 0;
    int dirSpec = 0, dirContents = 0, subdirs = 0, processRoot = 0, dirsOnly = 0, filesOnly = 0;
    int journaled = 0, entireFs = 0, emptyPath = 0, queryScope = 0;
    uint32_t objType = 0, compression = 0, compressAlways = 0;
    int remoteEndSession = 0; // close the session after this request
    int remoteKillPid = 0;    // a process of the other node to stop (0: a backup)
};

// The session with the other node, kept across requests.
struct baRemoteSession {
    C2C *c2c = nullptr; // made on first use, owned
    short handle = -1;
    int open = 0;
    clientOptions *options = nullptr; // for opening the session
    Sess_o *session = nullptr;        // lends its login context
};

// What the other node's statistics left in the local task.
struct baRemoteStats {
    int finalSeen = 0;
    uint8_t state = 0;
    double totalBytes = 0;
    double compressedBytes = 0;
    uint32_t objectsCompleted = 0;
    uint64_t lastProgressBytes = 0; // of the last progress report
};

// Codes of the remote backup.
constexpr int BA_REMOTE_RC_FAILED = 5750;
constexpr int BA_REMOTE_MSG_FAILED = 5281;

// 0; 109 without a request or session record; 102; 113 for a verb it does
// not know; 5750 when a failure was recorded during the request; 140 when a
// backup ended with an abort vote and nothing else recorded; or the
// failure of a session operation.  The status callback (may be null) gets
// 66 for every object result, 68 when the request was sent, 83 for message
// lines (an answer of 101 makes the next response verb ask the other node
// to stop) and 67 for progress.
int baHandleRemote(baRemoteSession *remote, const baRemoteRequest *request,
                   baStatusCallback_t callback, void *callbackData, baRemoteStats *stats);

// Ends the session (if open) and frees the manager.
void baRemoteClose(baRemoteSession *remote);
