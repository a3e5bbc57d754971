// This node's instance number, failover switch and the administration
// command's presence.
#include "hsm/cluster/node_instance.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hsm/common/program_identity.h"
#include "messages/trace.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {
std::atomic<int16_t> myInstance{-1};
}

int16_t getMyInstanceNo() {
    int fd = open(INSTANCE_FILE, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        TRACE(TR_SM, "getMyInstanceNo: cannot open %s, errno(%d)\n", INSTANCE_FILE, errno);
        return -1;
    }
    int16_t number = -1;
    ssize_t n = read(fd, &number, sizeof(number));
    close(fd);
    if (n != (ssize_t)sizeof(number) || number <= 0) {
        TRACE(TR_SM, "getMyInstanceNo: %s holds no instance number\n", INSTANCE_FILE);
        return -1;
    }
    return number;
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

int isFailover() { return 0; }

void initiateFailover() {}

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
