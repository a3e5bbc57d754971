// Test support for the recall daemon: a node on which the built program
// vudrecalld runs as a child process against real things, for its tests and
// its benchmark.  The caller runs in a private mount namespace whose /run,
// /etc/pelk/Tarnwell and /usr/opk/vrexfs are its own (empty tmpfs); there
// `RecalldNode::setUp`
//   - loop-mounts an ext4 image on base/mnt and starts the DMAPI broker of
//     the build for it on the default socket (/run/vuddmapi/broker.sock,
//     which the program, having no test hooks, uses without a
//     configuration file), reads raising their own ranges (openrecall=no);
//   - makes the mount this node's managed file system (instance 1) with its
//     state file;
//   - starts the storage-server test peer on loopback with sign-on
//     (account NODEA, the password kept in a password file as the
//     space-management client keeps it), transactions, the policy set, the
//     object store and the retrieve handlers, and writes the program's
//     installation directory (catalogue, vud.sys naming the peer, vud.opt);
//   - opens a DMAPI session "vudtest" and a verb session to the peer for
//     the test's own work.
// `migrate` sends a file with sdSendObj (type 21) in a transaction of its
// own and makes it a stub through the DMAPI layer's prepare and finish
// steps; `startDaemon` runs the program (detached unless told otherwise).
// Nothing here uses gtest: failures come back as texts.
#pragma once

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "backup/txn_block.h"
#include "emulation/dmapi/dmapi.h"
#include "fileio/file_attrib.h"
#include "fileio/file_spec.h"
#include "foundation/memory_pools.h"
#include "hsm/common/program_identity.h"
#include "hsm/dmapi/dmi_answer.h"
#include "hsm/dmapi/dmi_daemon_events.h"
#include "hsm/dmapi/dmi_file.h"
#include "hsm/dmapi/dmi_migrate.h"
#include "hsm/dmapi/dmi_session_ids.h"
#include "hsm/dmapi/dmi_state_file.h"
#include "hsm/dmapi/mig_file.h"
#include "hsm/dmapi/mig_record.h"
#include "hsm/dmapi/xdsmapi.h"
#include "hsm/migration/confirm_pacing.h"
#include "hsm/migration/migrate_out.h"
#include "hsm/migration/send_obj.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "options/tests/wire_items.h"
#include "session/password_file.h"
#include "session/session_object.h"
#include "session/verb_framing.h"
#include "testing/build_paths.h"
#include "testing/dmapi_hooks/dmemu.h"
#include "testing/managed_node.h"
#include "testing/node_password.h"
#include "testing/peer/loopback.h"
#include "testing/peer/peer_logon.h"
#include "testing/peer/peer_objects.h"
#include "testing/peer/peer_restore.h"
#include "testing/peer/peer_signon.h"
#include "testing/peer/peer_txn.h"
#include "testing/peer/space_server.h"
#include "testing/peer/storage_peer.h"
#include "transforms/key_ring.h"
#include "verbs/txn_verbs.h"
#include "testing/mig_work_record.h"

namespace vudtest {

constexpr const char *kRecalldPidFile = "/etc/pelk/Tarnwell/vudrecalld.pid";
constexpr const char *kRecalldSocket = "/run/vuddmapi/broker.sock";

inline std::string recalldReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline long recalldClock() { return 1900000000; }

// The processes named vudrecalld (pid, parent) as /proc shows them.
struct RecalldProc {
    pid_t pid;
    pid_t ppid;
};
inline std::vector<RecalldProc> recalldProcesses() {
    std::vector<RecalldProc> out;
    DIR *d = opendir("/proc");
    if (d == nullptr)
        return out;
    while (dirent *e = readdir(d)) {
        pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0)
            continue;
        std::string stat = recalldReadFile("/proc/" + std::string(e->d_name) + "/stat");
        size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        if (stat.substr(open + 1, close - open - 1) != "vudrecalld")
            continue;
        // ") S ppid": a zombie counts no more.
        if (close + 4 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X')
            out.push_back({pid, static_cast<pid_t>(std::atoi(stat.c_str() + close + 4))});
    }
    closedir(d);
    return out;
}

// The storage server (its peer, store and restores) is the node's own.
class RecalldNode : public vudpeer::SpaceServer {
public:
    ~RecalldNode() { tearDown(); }

    // imageSize: the ext4 image (sparse), e.g. "64M".  False with why set
    // when the node cannot be made here; *skip tells whether that is a
    // lack of the machine (no loop device, no pre-content events).
    bool setUp(const std::string &baseDir, const std::string &imageSize, std::string *why,
               bool *skip) {
        base = baseDir;
        *skip = false;
        mnt = base + "/mnt";
        mkdir(mnt.c_str(), 0755);
        std::string img = base + "/ext4.img";
        std::string cmd = "truncate -s " + imageSize + " '" + img + "' && mkfs.ext4 -q -F -b 4096 '" +
                          img + "' >/dev/null 2>&1 && mount -o loop '" + img + "' '" + mnt + "'";
        if (std::system(cmd.c_str()) != 0) {
            *why = "no loop-mounted ext4 here";
            *skip = true;
            return false;
        }
        mounted_ = true;
        chmod(mnt.c_str(), 0755);
        mkdir("/run/vuddmapi", 0700);
        std::string config = base + "/dmapi.conf";
        std::ofstream(config, std::ios::binary | std::ios::trunc)
            << "socket " << kRecalldSocket << "\nmanaged " << mnt << " store=" << mnt
            << "/.vuddmapi openrecall=no\n";
        setenv("VUD_DMAPI_CONFIG", config.c_str(), 1);
        setenv("VUD_DMAPI_BROKER", buildPath("/emulation/dmapi/broker/vuddmapid").c_str(), 1);
        dmemu_set_mode(DMEMU_BROKER);
        brokerPid = dmemu_broker_pid();
        if (brokerPid <= 0) {
            *why = "the broker does not start";
            return false;
        }
        if (dmemu_dump().find("\"kernel\":true") == std::string::npos) {
            *why = "the kernel gives no pre-content events for ext4 here";
            *skip = true;
            return false;
        }
        configureManagedNode(mnt);
        if (dlopen(buildPath("/emulation/vrex/libvrex.so").c_str(), RTLD_NOW | RTLD_GLOBAL) ==
            nullptr) {
            *why = "no libvrex.so in the build tree";
            return false;
        }
        hsmSetWhoAmI("vudtest");
        facade = XDSMAPI::getXDSMAPI();
        if (facade->initService() != 1 || (sid = facade->createSession(0, "vudtest", 0)) == 0) {
            *why = std::string("no DMAPI session: ") + strerror(errno);
            return false;
        }
        facade->setSID(sid);
        dmiSetSid(sid);
        mpPoolInit();
        keyInitGlobalKeyRing();
        savedOptions_ = optionsP;
        opts_.reset(new clientOptions(ctCLSpaceMGT, optionTable, 999, optSharedOptionTable));
        opts_->dmSessionId = sid;
        opts_->diskbuffsize = 256;
        optionsP = opts_.get();
        list_.reset(new activeMigrations());
        dmiSetMigClock(recalldClock);
        if (dmiCreateFSState(sid, mnt.c_str()) != 0) {
            *why = std::string("no state file: ") + strerror(errno);
            return false;
        }
        if (!startPeer(why))
            return false;
        return writeInstallation(why) && openVerbSession(why);
    }

    void tearDown() {
        if (base.empty())
            return;
        stopDaemon();
        if (session != nullptr) {
            session->sessSetVerbLink(nullptr);
            delete_SessionObject(session);
            session = nullptr;
        }
        link_.reset();
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
        peer.stop();
        dmiSetMigClock(nullptr);
        if (sid != 0 && facade != nullptr)
            facade->destroySession(sid, 1);
        sid = 0;
        dmiSetSid(0);
        if (savedOptions_ != nullptr || opts_)
            optionsP = savedOptions_;
        opts_.reset();
        if (brokerPid > 0) {
            dmemu_stop_broker();
            for (int i = 0; i < 300 && kill(brokerPid, 0) == 0; i++)
                usleep(10000);
        }
        brokerPid = 0;
        if (mounted_)
            std::system(("umount -l '" + mnt + "' 2>/dev/null").c_str());
        mounted_ = false;
        base.clear();
    }

    // The file at path (below mnt) sent to the peer as object id, then a
    // stub; flag1 goes into its migration record (e.g. partial recall).
    bool migrate(const std::string &path, const s_midExtObjId &id, uint32_t flag1,
                 std::string *why) {
        return stubOver(path, id, flag1, true, why);
    }
    // A premigrated file made a stub again over its object id, whose bytes
    // are the file's still: nothing is sent.
    bool restub(const std::string &path, const s_midExtObjId &id, std::string *why) {
        return stubOver(path, id, 0, false, why);
    }
    bool stubOver(const std::string &path, const s_midExtObjId &id, uint32_t flag1,
                  bool sendData, std::string *why) {
        struct timespec t[2] = {{recalldClock() - 600, 0}, {recalldClock() - 600, 0}};
        if (utimensat(AT_FDCWD, path.c_str(), t, 0) != 0) {
            *why = "cannot age " + path;
            return false;
        }
        std::unique_ptr<mkMigFile> rec = vudtest::newMigWorkRecord(mnt, path, sid);
        rec->extObjId = id;
        if (dmiPrepareMig(sid, rec.get()) != 0) {
            *why = std::string("dmiPrepareMig: ") + strerror(errno);
            return false;
        }
        if (sendData && !send(path, id, why))
            return false;
        rec->resStat = DMI_MIG_MIGRATED;
        rec->dataSize = 0;
        rec->flag1 = flag1;
        if (dmiFinishMig(sid, rec.get()) != 0) {
            *why = std::string("dmiFinishMig: ") + strerror(errno);
            return false;
        }
        if (state(path) != DMI_MIG_MIGRATED) {
            *why = "not a stub after the finish";
            return false;
        }
        return true;
    }

    int state(const std::string &path) {
        xdsm_handle_t h{};
        if (handleSetWithPath(&h, path.c_str()) != 1)
            return -2;
        int s = dmiGetFileMigStat(sid, h, DM_NO_TOKEN, nullptr);
        handleFree(&h);
        return s;
    }

    // The daemon's environment: its installation directory, the build's
    // cluster file-system library, the sanitizers' settings of the test.
    std::vector<std::string> daemonEnv() const {
        std::vector<std::string> env = {
            "VUD_DIR=" + cfg,
            "VUD_CONFIG=" + cfg + "/vud.opt",
            "VUD_LOG=" + cfg,
            "LANG=C",
            "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
            "LD_LIBRARY_PATH=" + buildPath("/emulation/vrex"),
        };
        for (const char *v : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
            if (const char *val = std::getenv(v))
                env.push_back(std::string(v) + "=" + val);
        return env;
    }

    // Runs the program with the extra arguments and waits for the process
    // started (the detaching parent, or the daemon itself with NODETACH
    // when wait is false): its exit status, or -1 when not waited for.
    int runProgram(const std::vector<std::string> &extra, bool wait, pid_t *started = nullptr) {
        std::vector<std::string> env = daemonEnv();
        std::vector<std::string> args = {"vudrecalld"};
        if (!traceFlags.empty()) {
            args.push_back("-TRACEFILE=" + cfg + "/trace.out");
            args.push_back("-TRACEFLAGS=" + traceFlags);
        }
        args.insert(args.end(), extra.begin(), extra.end());
        std::string prog = buildPath("/programs/vudrecalld");
        // The vectors are made before the fork: the child of a process with
        // threads must not allocate (a lock held by another thread at the
        // fork stays held in the child).
        std::vector<char *> a, e;
        for (std::string &s : args)
            a.push_back(s.data());
        a.push_back(nullptr);
        for (std::string &s : env)
            e.push_back(s.data());
        e.push_back(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            execve(prog.c_str(), a.data(), e.data());
            _exit(127);
        }
        if (started != nullptr)
            *started = pid;
        if (!wait)
            return -1;
        // Bounded: a parent that does not end is killed and counted as
        // failed, so that a test reports instead of hanging.
        int st = 0;
        for (int i = 0; i < 6000; ++i) {
            pid_t r = waitpid(pid, &st, WNOHANG);
            if (r == pid)
                return WIFEXITED(st) ? WEXITSTATUS(st) : 100 + WTERMSIG(st);
            if (r < 0 && errno != EINTR)
                return -2;
            usleep(10000);
        }
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
        return -3;
    }

    // Starts the daemon detached and waits until it is ready: its pid file
    // names it, it has two workers and its session holds the dispositions
    // of the file system.  Its pid, or -1.
    pid_t startDaemon(int ms = 20000) {
        int rc = runProgram({}, true);
        if (rc != 0)
            return -1;
        return waitReady(ms);
    }
    pid_t waitReady(int ms = 20000) {
        for (int i = 0; i < ms / 10; i++) {
            pid_t pid = static_cast<pid_t>(std::atoi(recalldReadFile(kRecalldPidFile).c_str()));
            if (pid > 0 && workersOf(pid).size() == 2 && recallSid() != 0 && disposed()) {
                daemon = pid;
                return pid;
            }
            usleep(10000);
        }
        return -1;
    }
    // The workers (children named vudrecalld) of master.
    static std::vector<pid_t> workersOf(pid_t master) {
        std::vector<pid_t> out;
        for (const RecalldProc &p : recalldProcesses())
            if (p.ppid == master)
                out.push_back(p.pid);
        return out;
    }
    // The session "rec1", 0 when none.
    uint64_t recallSid() {
        uint64_t found = 0;
        if (dmiGetSidByName("rec1", found, 0) != 0)
            return 0;
        return found;
    }
    // Whether the session rec1 holds the READ disposition of the file system.
    bool disposed() {
        uint64_t rs = recallSid();
        if (rs == 0)
            return false;
        std::vector<char> buf(4096);
        size_t rlen = 0;
        if (dm_getall_disp(rs, buf.size(), buf.data(), &rlen) != 0 || rlen == 0)
            return false;
        auto *d = reinterpret_cast<const dm_dispinfo_t *>(buf.data());
        for (; d != nullptr; d = DM_STEP_TO_NEXT(d, const dm_dispinfo_t *))
            if (DMEV_ISSET(DM_EVENT_READ, d->di_eventset))
                return true;
        return false;
    }
    // Waits for the daemon (a child of this process once it detached) to
    // end: its exit status, 100 + signal, or -1 after ms.
    int waitExit(pid_t pid, int ms) {
        for (int i = 0; i < ms / 10; i++) {
            int st = 0;
            pid_t r = waitpid(pid, &st, WNOHANG);
            if (r == pid) {
                if (pid == daemon)
                    daemon = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : 100 + WTERMSIG(st);
            }
            if (r < 0 && kill(pid, 0) != 0) {
                if (pid == daemon)
                    daemon = -1;
                return -2;
            }
            usleep(10000);
        }
        return -1;
    }
    void stopDaemon() {
        if (daemon > 0) {
            kill(daemon, SIGTERM);
            if (waitExit(daemon, 20000) == -1) {
                kill(daemon, SIGKILL);
                waitExit(daemon, 5000);
            }
        }
        daemon = -1;
        // Workers left by a master killed outright end with it; reap them.
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }

    // The verbs of code the peer received, as bytes.
    std::vector<vudpeer::Bytes> received(uint32_t code) const {
        std::vector<vudpeer::Bytes> out;
        for (const vudpeer::ReceivedVerb &v : peer.received())
            if (v.code == code)
                out.push_back(v.bytes);
        return out;
    }

    // The system options file naming the peer, with the stanza's extra
    // lines (each "OPTION value"); the recall worker reads it at every
    // sign-on, so a change holds from the next recall on.
    void writeSysOptions(const std::vector<std::string> &extra = {}) {
        std::ofstream out(cfg + "/vud.sys", std::ios::trunc);
        out << "MIGRATESERVER SRV1\nSERVERNAME SRV1\n   COMMMETHOD TCPIP\n   TCPSERVERADDRESS "
               "127.0.0.1\n   TCPPORT "
            << peer.port4() << "\n   NODENAME NODEA\n   PASSWORDDIR " << cfg << "\n";
        for (const std::string &line : extra)
            out << "   " << line << "\n";
    }

    std::string base, mnt, cfg;
    // The daemon's trace classes (none: no trace file).
    std::string traceFlags = "SM,SMLOG,DMI";
    int brokerPid = 0;
    XDSMAPI *facade = nullptr;
    uint64_t sid = 0;
    pid_t daemon = -1;
    Sess_o *session = nullptr;

private:
    bool startPeer(std::string *why) {
        installSpaceHandlers(base + "/objects");
        bool started = peer.startOnOptionsPort();
        if (!started)
            *why = "the test peer cannot listen on loopback";
        return started;
    }

    bool writeInstallation(std::string *why) {
        cfg = base + "/cfg";
        std::filesystem::create_directories(cfg + "/EN_US");
        std::error_code ec;
        std::filesystem::copy_file(buildPath("/messages/catalog/EN_US/vudclientV3.cat"),
                                   cfg + "/EN_US/vudclientV3.cat",
                                   std::filesystem::copy_options::overwrite_existing, ec);
        writeSysOptions();
        std::ofstream(cfg + "/vud.opt", std::ios::trunc) << "";
        std::string pswdFile = cfg + "/ZIM.PWD";
        if (ec || vudtest::writeNodePassword(pswdFile) != 0) {
            *why = "the installation directory cannot be written";
            return false;
        }
        return true;
    }

    bool openVerbSession(std::string *why) {
        fd_ = vudpeer::loopbackSocket(AF_INET, 60000, true);
        if (fd_ < 0 || !vudpeer::loopbackConnect(fd_, AF_INET, peer.port4())) {
            *why = "the test peer cannot be reached";
            return false;
        }
        link_.reset(new sessSocketLink(fd_));
        session = new_SessionObject(nullptr, 0);
        if (session == nullptr) {
            *why = "no session object";
            return false;
        }
        session->sessSetVerbLink(link_.get());
        return true;
    }

    // sdSendObj of the file in a transaction of its own.
    bool send(const std::string &path, const s_midExtObjId &id, std::string *why) {
        std::string rel = path.substr(mnt.size());
        fileSpec_t *spec = fmNewFileSpec(mnt.c_str(), "", rel.c_str());
        if (spec == nullptr) {
            *why = "no file spec";
            return false;
        }
        fmSetfsID(spec, 1);
        spec->bIsFSCaseSensitive = 1;
        TxnBlock block;
        memset(&block, 0, sizeof block);
        block.fileSpec = spec;
        block.txnType = TXN_TYPE_MIGRATE;
        bool ok = fioGetAttrib(spec, &block.attrib, 0) == 0;
        block.attrib.os = ATTRIB_OS_UNIX;
        block.attrib.clientKind = 1;
        block.attrib.build = ATTRIB_BUILD_LEVEL;
        block.attrib.mod = ATTRIB_MOD_LEVEL;
        block.attrib.mcNum = 2;
        block.attrib.cgNum = 1;
        memcpy(block.attrib.dep.objId, id.bytes, sizeof id.bytes);
        MoHandle_t handle{};
        block.migcbData = &handle;
        block.migKind = 2;
        int rc = -1;
        uint8_t vote = 0;
        if (ok && cuBeginTxn(session) == 0) {
            dsConfirmSet *confirms = dsCreateConfirmSettings(0, 60, 0, nullptr);
            dsSetupConfirmThresholds(confirms);
            dsStartTxnConfirmTimer(confirms);
            rc = sdSendObj(session, &block, nullptr, nullptr, confirms, 0, nullptr, nullptr,
                           nullptr, 0, 0, nullptr, nullptr);
            dsDestroyConfirmSettings(confirms);
            uint16_t reason = 0;
            if (cuEndTxn(session, &vote, &reason) != 0)
                rc = -1;
        }
        fmDeleteFileSpec(spec);
        if (rc != 0 || vote != 1) {
            *why = "sdSendObj of " + path + " failed with " + std::to_string(rc);
            return false;
        }
        return true;
    }

    bool mounted_ = false;
    int fd_ = -1;
    std::unique_ptr<sessSocketLink> link_;
    clientOptions *savedOptions_ = nullptr;
    std::unique_ptr<clientOptions> opts_;
    std::unique_ptr<activeMigrations> list_;
};

} // namespace vudtest
