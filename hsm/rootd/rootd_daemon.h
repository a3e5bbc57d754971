// The root daemon vudrootd: start-up, the pid lock, the dispatcher of its
// RPC program, the check of each connection's user, the clean-up at a
// termination signal, and what the server procedures share.
//
// Server procedures (procedure N: <name>_1_svc, declared by the generated
// interfaces/vudrootd.h) may live in any source file of this folder; the
// dispatcher's table names them all.  A procedure that is not linked into
// the program is answered PROC_UNAVAIL.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <vector>

#include "hsm/rootd/rootd_protocol.h"
#include "hsm/rootd/rootd_registry.h"

// The registry, the pid file's descriptor and the six clean-up signals.
extern dmiObject_t *dmiObjectP;
extern int fdOfLockFile;
extern sigset_t vudrootd_signals_to_block;

constexpr const char *ROOTD_PID_FILE = "/etc/pelk/Tarnwell/vudrootd.pid";

// Blocks the clean-up signals for its lifetime (procedures that change the
// registry); a failure of either change is traced and otherwise ignored.
class RootdSignalBlock {
public:
    RootdSignalBlock();
    ~RootdSignalBlock();
    RootdSignalBlock(const RootdSignalBlock &) = delete;
    RootdSignalBlock &operator=(const RootdSignalBlock &) = delete;

private:
    sigset_t old_;
    bool blocked_ = false;
};

// ---------------------------------------------------------------------------
// The caller of a request: the user of its connection, which the kernel
// named when the connection was accepted (rootd_transport.h); only root
// and the members of the served groups have connections.  The procedures
// ask what that user may touch.

struct RootdCaller {
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);  // primary group
    std::vector<gid_t> groups;           // every group of the user
    bool isRoot() const { return uid == 0; }
    bool inGroup(gid_t g) const;
};

// The caller of the request rq (never null: outside a request of a
// connection it is nobody, uid -1).
const RootdCaller *rootdCaller(const svc_req *rq);
// Root, or the process runs under the caller's user.
bool rootdCallerMayUsePid(const svc_req *rq, pid_t pid);
// Root, or the session is one the daemon created for the caller's user.
bool rootdCallerMaySession(const svc_req *rq, dm_sessid_t sid);
// Whether the caller may read (write false) or write a file of that owner,
// group and mode by its permission bits; root may always.
bool rootdCallerMayAccess(const svc_req *rq, uid_t fileUid, gid_t fileGid, mode_t mode,
                          bool write);
// The same for the file of a DMAPI handle, whose status is read through the
// given session, with the access ACL of a regular file applied as the kernel
// applies it; false when the status or the ACL cannot be read.
bool rootdCallerMayHandle(const svc_req *rq, dm_sessid_t sid, void *hanp, size_t hlen,
                          bool write);

// Steps every server procedure opens with: clear the reply, errno 0, check
// the caller token under the procedure module's name.  False when refused:
// the reply's error field is then 13 and it has no parts; the line
// "invalid permission for rpc call\n" is traced (class SMLOG).
bool rootdBeginRequest(confirm_t *token, return_t *reply);
// Builds the data part from rec (the caller token appended); false when
// it cannot be allocated (the error field then ENOMEM).
bool rootdFinishReply(return_t *reply, RootdRecord &rec, const confirm_t &token);

// The bytes of an invisible read (procedure 12) sent from the file itself:
// the dispatcher offers the procedure a place (null when it does not, as
// outside a connection of the transport), and the procedure, once the
// request has passed every check, puts there the descriptor the read goes
// through (checked as dm_read_invis checks the call), the offset and the
// count instead of reading the bytes into the reply.  The descriptor
// raises no events and stays in the daemon; no caller is ever given it.
struct RootdFilePart {
    int fd = -1;
    uint64_t off = 0;
    uint32_t count = 0;
};
RootdFilePart *rootdFilePartOffered();
// The procedures of the invisible read road: the null procedure, the
// handle check, the file status and the read.  They change no file and
// start no process, so they may run while file parts of replies before
// them are still to be sent (before any other, the dispatcher has those
// parts read: rootdCaptureFileParts); they are all the read socket serves.
bool rootdIsReadProc(unsigned proc);

// The served groups: root and the members of these groups are served
// (the GROUPS option of the system options: names between blanks); none
// means root only.
void rootdSetServedGroups(const char *names);

// ---------------------------------------------------------------------------
// Start-up and shut-down.

// 0 when the daemon is ready to register its program, 1 when start-up
// failed.  Detaches unless descriptor 0 is a stream socket (started by the
// inet daemon).
int initRpcServer(int argc, char **argv);
// The whole program: start-up, registration, service loop; returns the
// exit code (the clean-up exits with 2 itself).
int rootdMain(int argc, char **argv);
// One shut-down pass (run from the service loop after a clean-up signal);
// exits with 2 when nothing is left, else arms a 2-second alarm.
void cleanUp(int sig);
// The dispatcher of program 300767 version 1.
void vudrootd_1(struct svc_req *rq, SVCXPRT *transp);
// The argument decoder of a procedure (null for 0 and numbers above 43) and
// room for any decoded argument record (the fuzz target decodes with them).
xdrproc_t rootdArgumentDecoder(unsigned proc);
size_t rootdArgumentSize();
