// Device location of the cluster file system's devices.
#include "hsm/common/device_location.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "hsm/cluster/node_instance.h"
#include "hsm/common/hsm_utils.h"
#include "hsm/common/program_identity.h"
#include "hsm/common/shell_commands.h"
#include "hsm/rootd/rootd_client.h"
#include "messages/trace.h"

// Keeps a map from device name to local or not, filled by running the cluster's administration
// command and parsing the file it writes. Root makes that file and runs the command directly;
// other users go through the rootd client, which hands back the file's name. getAllLocationInfo()
// obtains the file, ReadVrexvudOutfile() turns it into map entries, and isVREXDeviceLocal()
// answers from the map, refilling it after a miss.
static const char trSrcFile[] = __FILE_NAME__;

VrexDevLocationInfo *VrexDevLocationInfo::vrexDevLocationInfoInstance = nullptr;

namespace {

constexpr unsigned SCRIPT_OUTPUT_SIZE = 1025;
constexpr int VREXVUD_SCRIPT_NUMBER = 4;

const char *who() { return hsmWhoAmI(nullptr); }

} // namespace

// A failed fill is only traced: the object stays usable with an empty map, and the next question
// about a device runs the command again.
VrexDevLocationInfo::VrexDevLocationInfo() {
    int rc = getAllLocationInfo();
    TRACE(TR_SM, "%s: getAllLocationInfo() returned with %d.\n", who(), rc);
}

int VrexDevLocationInfo::getAllLocationInfo() {
    if (!isVREXVUDLocated()) {
        TRACE(TR_SM, "%s: %s is not installed; no device counts as local.\n", who(),
              VREXVUD_COMMAND);
        return -1;
    }
    char outFile[1025] = {};
    int rc;
    if (isRootUser()) {
        int n = snprintf(outFile, sizeof(outFile), "%s/%s", VREXVUD_OUTFILE_DIR,
                         VREXVUD_OUTFILE_TEMPLATE);
        if (n < 0 || (size_t)n >= sizeof(outFile)) {
            TRACE(TR_SM, "%s: %s: sprintf() failed due to errno(%d), reason(%s)\n", who(),
                  "getAllLocationInfo", ENAMETOOLONG, strerror(ENAMETOOLONG));
            return -1;
        }
        // mkstemp() replaces the X characters in outFile itself, so the same buffer then names the
        // file for the command, the reader and unlink().
        int fd = mkstemp(outFile);
        if (fd < 0) {
            int err = errno;
            TRACE(TR_SM, "%s: %s: mkstemp() failed due to errno(%d), reason(%s)\n", who(),
                  "getAllLocationInfo", err, strerror(err));
            trNlsLogPrintf(trSrcFile, __LINE__, TR_SM, 9159, who());
            return -1;
        }
        close(fd);
        // Run from an argument vector, its standard error merged into the
        // captured output: nothing of the file name reaches a shell.
        const char *argv[] = {VREXVUD_COMMAND, "vudGetFileSystems", outFile, "norefresh",
                              nullptr};
        char output[SCRIPT_OUTPUT_SIZE] = {};
        int status = processExecCall(argv, output, sizeof(output), 1);
        int value = 0;
        // A run that failed, or whose status yields no exit value, becomes -1; otherwise rc is the
        // command's own exit value.
        rc = status == -1 ? -1 : rt_exit(status, &value) == 0 ? value : -1;
        TRACE(TR_SM, "%s: %s vudGetFileSystems %s norefresh returned: rc(%d)\n", who(),
              VREXVUD_COMMAND, outFile, rc);
    } else {
        char output[SCRIPT_OUTPUT_SIZE] = {};
        rc = rpcRunVrexvudScript(VREXVUD_SCRIPT_NUMBER, output, sizeof(output), outFile);
        TRACE(TR_SM, "%s: rpcRunVrexvudScript(%d) returned: rc(%d) buff(%s) tmpFileName(%s)\n",
              who(), VREXVUD_SCRIPT_NUMBER, rc, output, outFile);
    }
    if (rc == 0) {
        rc = ReadVrexvudOutfile(outFile);
        TRACE(TR_SM, "%s: ReadVrexvudOutfile() returned with %d.\n", who(), rc);
    } else if (rc == VREXVUD_NO_DEVICES) {
        TRACE(TR_SM, "%s: No VREX devices known at this cluster.\n", who());
    } else {
        TRACE(TR_SM, "%s: Unexpected rc=%d. Returning...\n", who(), rc);
    }
    // The name is still empty when the remote call supplied none, and then there is nothing to
    // remove.
    if (outFile[0] != '\0') {
        if (isRootUser())
            unlink(outFile);
        else
            rpcUnlink(outFile);
    }
    return rc;
}

int VrexDevLocationInfo::ReadVrexvudOutfile(const char *path) {
    FILE *f = fopen(path, "re");
    if (f == nullptr) {
        int err = errno;
        trNlsLogPrintf(trSrcFile, __LINE__, TR_SM, 9178, who(), path, strerror(err));
        return -1;
    }
    // fscanf() takes its width from the literal in the format, not from the constant: a smaller
    // constant would make the buffer too short for a 16383-character name and its final zero.
    static_assert(VREX_DEVICE_NAME_MAX == 16383, "the scan width below");
    std::vector<char> name(VREX_DEVICE_NAME_MAX + 1);
    char *device = name.data();
    int location = 0;
    for (;;) {
        int got = fscanf(f, "%d:%16383s", &location, device);
        // End of file or text that is not a number ends the loop. A number without a name has been
        // consumed, so the next round moves on.
        if (got < 1)
            break;
        if (got < 2)
            continue;
        TRACE(TR_SM, "%s: Read loc(%d), devName(%s).\n", who(), location, device);
        // The first record of a device wins: "2:vd1" followed by "0:vd1" leaves vd1 non-local.
        if (map_.count(device) != 0) {
            TRACE(TR_SM, "%s: %s already in my map. Skipping...\n", who(), device);
            continue;
        }
        map_[device] = location == 0 ? 1 : 0;
        TRACE(TR_SM, "%s: Adding %s to map as %slocal device.\n", who(), device,
              location == 0 ? "" : "non ");
    }
    fclose(f);
    return 0;
}

int VrexDevLocationInfo::isVREXDeviceLocal(const char *device) {
    if (device == nullptr)
        return 0;
    auto it = map_.find(device);
    if (it != map_.end()) {
        TRACE(TR_SM, "%s: %s is a %slocal device.\n", who(), device, it->second ? "" : "non ");
        return it->second;
    }
    TRACE(TR_SM, "%s: %s not found in map, recreating.\n", who(), device);
    // The reader skips names already in the map, so without this clear a device whose location
    // changed would keep its old value.
    map_.clear();
    int rc = getAllLocationInfo();
    TRACE(TR_SM, "%s: getAllLocationInfo() returned with %d.\n", who(), rc);
    it = map_.find(device);
    if (it != map_.end()) {
        TRACE(TR_SM, "%s: %s is a %slocal device.\n", who(), device, it->second ? "" : "non ");
        return it->second;
    }
    TRACE(TR_SM, "%s: %s still not found in map, returning.\n", who(), device);
    return 0;
}
