// Cluster queries: the node count and the node-set identifier.
#include "hsm/cluster/cluster_query.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "hsm/cluster/node_instance.h"
#include "hsm/common/hsm_utils.h"
#include "hsm/common/program_identity.h"
#include "hsm/common/shell_commands.h"
#include "hsm/rootd/rootd_client.h"
#include "messages/trace.h"
#include "platform/threads.h"

// Asks the cluster file system's administration command two questions and turns its text output
// into a yes/no answer and an identifier. Both query functions first check that the command is
// located, then repeat a failed query after growing pauses, which clusterRetryPause scales.
// isSingleNode asks anew on every call, whereas extractNodeSet keeps the first good identifier in
// myNodeSet and later calls copy it without running anything. The mutex covers that buffer only
// and is not held while a query runs.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

// Shared by the kept identifier and the query buffer, so an accepted answer always fits when it is
// copied into myNodeSet.
constexpr unsigned NODESET_ID_SIZE = 1025;

std::atomic<unsigned> pauseScale{1000};

// The node set's identifier once known; never cleared.
pthread_mutex_t nodeSetMutex = PTHREAD_MUTEX_INITIALIZER;
char myNodeSet[NODESET_ID_SIZE];

// Refuses the empty text as well. The cast matters because isalnum is undefined for negative char
// values.
bool validNodeSetId(const char *text) {
    if (text[0] == '\0')
        return false;
    for (const char *p = text; *p != '\0'; ++p)
        if (!isalnum((unsigned char)*p) && *p != '.' && *p != '_' && *p != '-')
            return false;
    return true;
}

// Runs one sub-command of the administration command without a shell, its
// output in buffer; the wait status or -1.
int runQuery(const char *subcommand, char *buffer, int size) {
    const char *argv[] = {VREXVUD_COMMAND, subcommand, nullptr};
    return processExecCall(argv, buffer, size, 0);
}

} // namespace

void clusterSetRetryPauseScale(unsigned perMille) { pauseScale.store(perMille); }

// The product is formed in 64 bits before the division, so a large scale does not wrap. At scale
// 500 a pause of 1000 becomes 500 ms; at scale 0 the thread does not wait.
void clusterRetryPause(unsigned milliseconds) {
    unsigned long long ms = (unsigned long long)milliseconds * pauseScale.load() / 1000;
    if (ms > 0)
        psThreadDelay((unsigned)ms);
}

int isSingleNode() {
    static const char fn[] = "isSingleNode";
    TREnterExit<char> tr(trSrcFile, __LINE__, fn);
    if (!isVREXVUDLocated()) {
        TRACE(TR_SM, "%s: <========= Exiting isSingleNode()\n", hsmWhoAmI(nullptr));
        return 0;
    }
    TRACE(TR_SM, "%s: Executing \"%s\".\n", hsmWhoAmI(nullptr),
          VREXVUD_COMMAND " vudGetNodeCount");
    long count = -1;
    static const unsigned pauses[] = {1000, 2000, 4000, 8000};
    for (int attempt = 0; attempt < 5; ++attempt) {
        char out[1025] = "";
        int status = runQuery("vudGetNodeCount", out, sizeof out);
        int code = -1;
        // An answer counts only if the command ran, ended with code 0 and printed a digit first;
        // without the digit test strtol would turn other text into a count of 0.
        if (status != -1 && rt_exit(status, &code) == 0 && code == 0 &&
            isdigit((unsigned char)out[0])) {
            count = strtol(out, nullptr, 10);
            break;
        }
        TRACE(TR_SM, "%s: \"%s\" failed with rc=%d and errno=%d. Retrying ...\n",
              hsmWhoAmI(nullptr), VREXVUD_COMMAND " vudGetNodeCount", status, errno);
        if (attempt < 4)
            clusterRetryPause(pauses[attempt]);
    }
    TRACE(TR_SM, "%s: <========= Exiting isSingleNode() with count=%d\n", hsmWhoAmI(nullptr),
          (int)count);
    // After five failures count is still -1, so an unknown count is reported as not single.
    return count == 1 ? 1 : 0;
}

int extractNodeSet(char *buffer, unsigned size) {
    static const char fn[] = "extractNodeSet";
    TREnterExit<char> tr(trSrcFile, __LINE__, fn);
    if (buffer == nullptr || size < 2)
        return -1;
    if (!isVREXVUDLocated()) {
        TRACE(TR_SM, "%s: the administration command is not installed\n", hsmWhoAmI(nullptr));
        return -1;
    }
    psMutexLock(&nodeSetMutex, 1);
    bool known = myNodeSet[0] != '\0';
    // A kept identifier that is too long for this buffer fails at once below, without a new query,
    // since the kept one does not change.
    bool fits = strlen(myNodeSet) < size;
    if (known && fits)
        strcpy(buffer, myNodeSet);
    psMutexUnlock(&nodeSetMutex);
    if (known)
        return fits ? 0 : -1;
    static const unsigned pauses[] = {1000, 2000, 4000, 8000};
    char out[NODESET_ID_SIZE];
    int rc = -1;
    for (int attempt = 0; attempt < 4; ++attempt) {
        memset(out, 0, sizeof out);
        if (isRootUser()) {
            // Whatever its exit code, a command that ran answers with its
            // output, which is checked below.
            rc = runQuery("vudGetNodesetId", out, sizeof out) == -1 ? -1 : 0;
        } else {
            rc = rpcRunVrexvudScript(5, out, sizeof out, nullptr);
        }
        if (rc == 0)
            break;
        TRACE(TR_SM, "%s: \"%s\" failed with rc=%d and errno=%d. Retrying ...\n",
              hsmWhoAmI(nullptr), VREXVUD_COMMAND " vudGetNodesetId", rc, errno);
        clusterRetryPause(pauses[attempt]);
    }
    if (rc != 0)
        return -1;
    out[sizeof out - 1] = '\0';
    size_t len = strlen(out);
    // A length of 1 is at most the newline, which leaves no identifier.
    if (len <= 1)
        return -1;
    out[len - 1] = '\0'; // the newline
    if (!validNodeSetId(out)) {
        TRACE(TR_SM, "%s: the node-set identifier \"%s\" is not valid\n", hsmWhoAmI(nullptr), out);
        return -1;
    }
    // For "abc" and its newline len is 4: three characters plus the terminator need a size of at
    // least 4, so size 3 is refused.
    if (len - 1 >= size)
        return -1;
    // Another thread may have stored an identifier while this one was querying; the first one
    // stored stays.
    psMutexLock(&nodeSetMutex, 1);
    if (myNodeSet[0] == '\0')
        strcpy(myNodeSet, out);
    strcpy(buffer, myNodeSet);
    psMutexUnlock(&nodeSetMutex);
    return 0;
}
