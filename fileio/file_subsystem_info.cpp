// The process's file-subsystem information record and its accessors.
#include "fileio/file_subsystem_info.h"

#include "platform/file_subsystem.h"

#include <cctype>
#include <mutex>

namespace {

fileSybsystemInfo_t fsubInfo{};
// Makes the first cluster set-up and the test for it one step, so that two
// threads asking at once do not both set the cluster up.
std::mutex clusterInitMutex;

} // namespace

fileSybsystemInfo_t *getFileSubsystemInfoHandle() {
    return &fsubInfo;
}

int FileSubsystemInit() {
    {
        std::lock_guard<std::mutex> guard(clusterInitMutex);
        // Clears the flags stored by the setters as well, so they have to be set after this call.
        // The lock keeps the reset apart from the test and mark in fsubCheckClusterInit; it is
        // released before the platform call, so that code reached from there can take it.
        fsubInfo = fileSybsystemInfo_t{};
    }
    int rc = psFileSubsystemInit();
    if (rc == 0)
        fsubInfo.initialized = 1;
    return rc;
}

int fsubCheckClusterInit() {
    std::lock_guard<std::mutex> guard(clusterInitMutex);
    if (fsubInfo.clusterStarted)
        return 0;
    // Marked before the set-up runs, so a failed set-up is not tried again: its code goes to the
    // first caller, and later ones get 0 until FileSubsystemInit clears the record.
    fsubInfo.clusterStarted = 1;
    return psInitClusterEnv();
}

int fsubClusterDisksOnly() {
    return fsubInfo.clusterDisksOnly ? 1 : 0;
}

int fsubGetClusterRS() {
    return fsubInfo.clusterRS;
}

int fsubGetClusterRC() {
    return fsubInfo.clusterRC;
}

int fsubIsClusterAvailable() {
    return fsubInfo.clusterAvailable ? 1 : 0;
}

int fsubIsClusterEnabled() {
    return fsubInfo.clusterNode && fsubInfo.clusterAvailable ? 1 : 0;
}

const char *fsubGetClusterName() {
    return fsubInfo.clusterName;
}

void fsubSetCaseSensitiveAware(int32_t flag) {
    fsubInfo.caseSensitiveAware = flag;
}

void fsubSetClusterNodeFlag(int32_t flag) {
    fsubInfo.clusterNode = flag;
}

void fsubSetClusterDisksOnlyFlag(int32_t flag) {
    fsubInfo.clusterDisksOnly = flag;
}

int FileSubsystemPostInit() {
    return fsubInfo.initialized ? psFileSubsystemPostInit() : 0;
}

int FileSubsystemTerm() {
    psFileSubsystemTerm();
    return 0;
}

int IsClusterNode() {
    return fsubInfo.clusterNode;
}

int fsubIsCaseSensitiveAware() {
    return fsubInfo.caseSensitiveAware;
}

void SetLogicalFileGroupingFlag(int32_t flag) {
    fsubInfo.logicalFileGrouping = flag;
}

int GetClusterName(char *buffer) {
    unsigned i = 0;
    // Stops at index 255 at the latest, which leaves room for the terminator.
    for (; i + 1 < FSUB_CLUSTER_NAME_SIZE && fsubInfo.clusterName[i] != '\0'; ++i)
        buffer[i] = (char)tolower((unsigned char)fsubInfo.clusterName[i]);
    buffer[i] = '\0';
    return 0;
}

int IsSupportedSystemObjType(unsigned type) {
    // Keeps the index inside the bitmap: 32 bytes cover types 0 to 255. Type 10, for example, is
    // looked up in byte 1 under the mask 0x80 >> 2, that is 0x20.
    if (type / 8 >= sizeof fsubInfo.supportedSysObjTypes)
        return 0;
    bool marked = (fsubInfo.supportedSysObjTypes[type / 8] & (0x80 >> (type % 8))) != 0;
    return marked && psIsSysObjAvailable() ? 1 : 0;
}

int IsSupportedObjType(unsigned) {
    return psIsSupportedObjType();
}

int GetSupportedObjTypes() {
    return psGetSupportedObjTypes();
}
