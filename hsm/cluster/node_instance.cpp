// This node's instance number, failover switch and the administration
// command's presence.
#include "hsm/cluster/node_instance.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hsm/cluster/cluster_query.h"
#include "hsm/cluster/node_info.h"
#include "hsm/cluster/nodeset_repository.h"
#include "hsm/common/file_owner.h"
#include "hsm/common/program_identity.h"
#include "messages/trace.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

std::atomic<int16_t> myInstance{-1};

bool exists(const char *path) {
    struct stat st;
    return stat(path, &st) == 0;
}

// The number of a valid instance file; -1 (the file removed when it was
// opened but holds no number above 0) otherwise.
int16_t readInstanceFile() {
    int fd = open(INSTANCE_FILE, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        TRACE(TR_SM, "getMyInstanceNo: cannot open %s, errno(%d)\n", INSTANCE_FILE, errno);
        return -1;
    }
    int16_t number = -1;
    ssize_t n = read(fd, &number, sizeof(number));
    close(fd);
    if (n == (ssize_t)sizeof(number) && number > 0)
        return number;
    TRACE(TR_SM, "getMyInstanceNo: %s holds no instance number\n", INSTANCE_FILE);
    unlink(INSTANCE_FILE);
    return -1;
}

// The valid number last read from the instance file, with the file as it
// was then: the number stands while the file is the same.
std::mutex peekedMutex;
int16_t peekedNumber = -1;
struct stat peekedFile;

bool sameFile(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The number of a valid instance file, or -1; the file is left as it is
// (another process may be writing it).  Read again only when the file
// changed since its number was read.
int16_t peekInstanceFile() {
    struct stat now;
    if (stat(INSTANCE_FILE, &now) != 0)
        return -1;
    std::lock_guard<std::mutex> lock(peekedMutex);
    if (peekedNumber > 0 && sameFile(now, peekedFile))
        return peekedNumber;
    peekedNumber = -1;
    int fd = open(INSTANCE_FILE, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int16_t number = -1;
    struct stat read0;
    bool figures = fstat(fd, &read0) == 0;
    ssize_t n = read(fd, &number, sizeof(number));
    close(fd);
    if (n != (ssize_t)sizeof(number) || number <= 0)
        return -1;
    if (figures) {
        peekedNumber = number;
        peekedFile = read0;
    }
    return number;
}

// Written beside the file and renamed over it, so that a reader never sees
// it half written.
bool writeInstanceFile(int16_t number) {
    static const char temp[] = INSTANCE_FILE ".new";
    unlink(temp);
    int fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        TRACE(TR_SM, "getMyInstanceNo: cannot create %s, errno(%d)\n", INSTANCE_FILE, errno);
        return false;
    }
    bool ok = write(fd, &number, sizeof number) == (ssize_t)sizeof number;
    if (close(fd) != 0)
        ok = false;
    if (ok)
        changeFileStat(temp, -1, 0644);
    if (!ok || rename(temp, INSTANCE_FILE) != 0) {
        TRACE(TR_SM, "getMyInstanceNo: cannot write %s, errno(%d)\n", INSTANCE_FILE, errno);
        unlink(temp);
        unlink(INSTANCE_FILE);
        return false;
    }
    return true;
}

// The first start of a node's daemons comes all at once: one of them asks
// the cluster for the number and enters the node in the node set, the
// others wait on this lock and then find the number it wrote.  Without the
// lock file (no configuration directory) nothing can be written anyway.
class FirstStartLock {
public:
    FirstStartLock() : m_fd(open(NSR_CONFIG_DIR "/instance.lock",
                                 O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)) {
        if (m_fd >= 0)
            while (flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    ~FirstStartLock() {
        if (m_fd >= 0)
            close(m_fd);
    }
    FirstStartLock(const FirstStartLock &) = delete;
    FirstStartLock &operator=(const FirstStartLock &) = delete;

private:
    int m_fd;
};

int16_t fail() {
    unlink(INSTANCE_FILE);
    return -1;
}

} // namespace

int16_t getMyInstanceNo() {
    static const char fn[] = "getMyInstanceNo";
    TREnterExit<char> tr(trSrcFile, __LINE__, fn);
    if (exists(NSR_CONFIG_DIR "/" NSR_NODESET_FILE)) {
        int16_t number = peekInstanceFile();
        if (number > 0)
            return number;
    }
    FirstStartLock firstStart;
    bool haveInstanceFile = exists(INSTANCE_FILE);
    if (!exists(NSR_CONFIG_DIR "/" NSR_NODESET_FILE)) {
        // Without the private copy the number and this node's record are
        // checked again.
        if (haveInstanceFile)
            unlink(INSTANCE_FILE);
    } else if (haveInstanceFile) {
        int16_t number = readInstanceFile();
        if (number > 0)
            return number;
    }
    if (!isVREXVUDLocated())
        return -1;
    int number = -1;
    static const unsigned pauses[] = {1000, 2000, 4000, 8000};
    for (int attempt = 0; attempt < 5; ++attempt) {
        number = getNodeNumber();
        if (number > 0)
            break;
        if (attempt < 4)
            clusterRetryPause(pauses[attempt]);
    }
    if (number <= 0) {
        TRACE(TR_SM, "%s: the cluster gives no node number\n", fn);
        return -1;
    }
    int16_t mine = (int16_t)number;
    if (!writeInstanceFile(mine))
        return -1;

    // Another node may publish between this node's read and its write: the
    // write is then refused as outdated and the private copy dropped, so
    // read again and enter this node in the newer node set.
    for (int attempt = 0;; ++attempt) {
        NodeInformations nodes;
        int read = -1;
        try {
            read = nodes.ReadNodeInformation();
        } catch (const std::exception &e) {
            TRACE(TR_SM, "%s: reading the node set failed: %s\n", fn, e.what());
        }
        if (read == 0) {
            if (nodes.FindNodeInfo(mine) != nullptr)
                return mine;
        } else if (checkPrivateNSR() != 2) {
            TRACE(TR_SM, "%s: the node set cannot be read\n", fn);
            return fail();
        } else {
            nodes = NodeInformations(); // the first record of the node set
        }

        NodeInfo me;
        me.NodeID = mine;
        me.Lock = exists(FAILOVER_DISABLED_FILE) ? 1 : 0;
        me.HostID = (uint32_t)gethostid();
        char host[NODEINFO_HOSTNAME_SIZE] = "";
        if (gethostname(host, sizeof host) != 0 || strnlen(host, sizeof host) >= sizeof host - 1) {
            TRACE(TR_SM, "%s: cannot get the host name\n", fn);
            return fail();
        }
        if (char *dot = strchr(host, '.'))
            *dot = '\0';
        memcpy(me.Hostname, host, sizeof host);
        // The daemon ports stay 0 until the daemons publish them; the agent's
        // port keeps its default.
        if (nodes.AddNewNodeInfo(me) != 0)
            return fail();
        if (nodes.WriteNodeInformation() == 0)
            return mine;
        if (attempt == 4) {
            TRACE(TR_SM, "%s: cannot enter node %d in the node set\n", fn, mine);
            return fail();
        }
        TRACE(TR_SM, "%s: entering node %d was refused, reading the node set again\n", fn, mine);
        clusterRetryPause(pauses[attempt % 4] / 4);
    }
}

int16_t getInstanceNo() {
    int16_t known = myInstance.load();
    if (known != -1)
        return known;
    int16_t number = getMyInstanceNo();
    if (number > 0)
        myInstance.store(number);
    return number;
}

// isFailover and initiateFailover live with the failover code
// (failover_switch.cpp, failover.cpp).

int isVREXVUDLocated() {
    struct stat st;
    if (stat(VREXVUD_COMMAND, &st) != 0) {
        int err = errno;
        TRACE(TR_ERROR, "%s: stat(%s) failed due to errno(%d), reason(%s)\n", hsmWhoAmI(nullptr),
              VREXVUD_COMMAND, err, strerror(err));
        errno = err;
        return 0;
    }
    return 1;
}
