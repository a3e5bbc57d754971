// Communication partners and the reporting of SOAP failures.
#include "hsm/cluster/comm_partners.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <map>
#include <sys/stat.h>

#include "hsmH.h"

#include "foundation/text_exception.h"
#include "hsm/cluster/node_info.h"
#include "hsm/cluster/nodeset_repository.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "messages/trace_output.h"

// Finds the nodes whose daemon answers on a given port and reports failed SOAP calls.
// FindCommunicationPartners reads the node set, builds an address for each node from the port its
// selector picks, probes it with Check and keeps those that answered in one cache per selector.
// The status-change time of the private node-set copy decides whether a kept list still holds.
// CommunicationPartnersKnownNone consults the same caches without reading or probing, and
// hsmCommForgetPartners empties them. The caches are shared under hsmCommMutex, which
// FindCommunicationPartners does not take itself, so its caller must hold it.
static const char trSrcFile[] = __FILE_NAME__;

cSyncObjectMutex hsmCommMutex;

namespace {

// Either valid is set and partners belongs to the copy's time in time, or failed marks a read that
// went wrong, or neither is set and a read is due. A valid list may be empty: the nodes were
// probed and none answered.
struct PartnerCache {
    std::vector<cCommunicationPartner> partners;
    bool valid = false;
    struct timespec time = {0, 0};
    // A node set that could not be read is read again once its private
    // copy changed, else only after a pause: every read of an outdated or
    // unreadable copy runs the administration command, and a call is made
    // for every migrated file.
    bool failed = false;
    struct timespec failedTime = {0, 0};
    time_t failedAt = 0;
};

// In seconds, compared with the difference of two time() values.
constexpr time_t FAILED_READ_PAUSE = 10;

// One list per selector; guarded by hsmCommMutex.
std::map<CommunicationPartnerPortSelector, PartnerCache> g_caches;

// The private copy's status-change time to the nanosecond: a change in the
// same second as the last look still counts.
bool nodeSetTime(struct timespec &out) {
    // The status-change time also moves when the file is replaced by a rename or its mode is
    // changed, not only when it is written.
    struct stat st;
    if (stat(NSR_CONFIG_DIR "/" NSR_NODESET_FILE, &st) != 0)
        return false;
    out = st.st_ctim;
    return true;
}

// What a look finds in the cache: the kept list, a pause after a failed
// read (nothing), or a read due.
enum class Kept { List, FailedPause, Read };
// Without a file time no list is trusted, so a read is due unless a recent failure holds it back.
// The pause applies only while the file is as it was at the failure: still absent, or present with
// the same time. A failure noted at second 100 still pauses at 109 and allows a read at 110.
Kept keptAnswer(const PartnerCache &cache, bool haveTime, const struct timespec &now) {
    bool changed = !cache.valid || !haveTime || now.tv_sec != cache.time.tv_sec ||
                   now.tv_nsec != cache.time.tv_nsec;
    if (!changed)
        return Kept::List;
    if (cache.failed && haveTime == (cache.failedTime.tv_sec != -1) &&
        (!haveTime ||
         (now.tv_sec == cache.failedTime.tv_sec && now.tv_nsec == cache.failedTime.tv_nsec)) &&
        time(nullptr) - cache.failedAt < FAILED_READ_PAUSE)
        return Kept::FailedPause;
    return Kept::Read;
}

// The time is taken after the failed read, so a change that the read itself made to the copy does
// not end the pause. A tv_sec of -1 records that the file had no readable time, which keptAnswer
// tests for.
void noteFailure(PartnerCache &cache) {
    cache.failed = true;
    if (!nodeSetTime(cache.failedTime))
        cache.failedTime = {-1, 0};
    cache.failedAt = time(nullptr);
}

} // namespace

std::string MakeAddressString(const std::string &host, unsigned port, int secure) {
    std::string address = std::string(secure ? "https://" : "http://") + host + ":" +
                          std::to_string(port) + "/";
    TRACE(TR_COMM, "(%s): Returning Addressstring: \"%s\"\n", "MakeAddressString", address.c_str());
    return address;
}

bool cCommunicationPartner::Check(struct soap *soap) const {
    // Starts as -1 so that a call that never fills in the result cannot pass for a partner's
    // answer of 0.
    int result = -1;
    hsm::soap_call_hsm__CheckCommunicationPartner(soap, m_address.c_str(), "", result);
    // A TCP error is kept off the console, as a node that is down is an ordinary outcome of
    // probing; other errors are printed to stdout.
    HadSOAPCommunicationAnError("cCommunicationPartner::Check", soap,
                                soap->error == SOAP_TCP_ERROR ? 0 : 1);
    return soap->error == SOAP_OK && result == 0;
}

// The selectors do double duty: each picks the port to probe and is also the key of its own list
// in g_caches. A port of 0 or less leaves the node out.
int CommunicationPartner_Scout_Port(const NodeInfo &n) { return n.VudscoutPort; }
int CommunicationPartner_Recall_Port(const NodeInfo &n) { return n.VudrecallPort; }
int CommunicationPartner_Automig_Port(const NodeInfo &n) { return n.VudautomigPort; }
int CommunicationPartner_Monitor_Port(const NodeInfo &n) { return n.VudmonitorPort; }
int CommunicationPartner_Root_Port(const NodeInfo &n) { return n.VudrootPort; }
int CommunicationPartner_Watch_Port(const NodeInfo &n) { return n.VudwatchPort; }

void FindCommunicationPartners(std::vector<cCommunicationPartner> &out, struct soap *soap,
                               CommunicationPartnerPortSelector selector) {
    const char *fn = "FindCommunicationPartners";
    PartnerCache &cache = g_caches[selector];
    struct timespec now = {0, 0};
    bool haveTime = nodeSetTime(now);
    Kept kept = keptAnswer(cache, haveTime, now);
    // Here and on a failed read out is left as the caller passed it; only a kept or newly built
    // list overwrites it.
    if (kept == Kept::FailedPause) {
        TRACE(TR_SMVERBOSE, "(%s): the node set could not be read a moment ago\n", fn);
        return;
    }
    if (kept == Kept::Read) {
        // The old list is dropped before the read, so a failure cannot leave outdated partners
        // marked valid.
        cache.partners.clear();
        cache.valid = false;
        NodeInformations nodes;
        try {
            // The read can fail by return value or by cTextException; both paths note the failure
            // so that the next calls pause.
            if (nodes.ReadNodeInformation() != 0) {
                TRACE(TR_SM, "(%s): Failed to read NSR Nodeset information\n", fn);
                noteFailure(cache);
                return;
            }
        } catch (const cTextException &e) {
            trLogDiagMsg(trSrcFile, __LINE__, TR_SM, "(%s): Failed to read NSR Nodeset information.\n",
                         fn);
            TRACE(TR_SM, "(%s): Catched exception: \"%s\"\n", fn, e.what());
            noteFailure(cache);
            return;
        }
        cache.failed = false;
        // The time of what was read: a change made while the endpoints are
        // probed is seen by the next call.
        haveTime = nodeSetTime(now);
        // An SSL context in the soap structure selects https for all addresses built in this pass.
        bool secure = soap->ctx != nullptr;
        for (const auto &[id, info] : nodes.nodes()) {
            int port = selector(info);
            if (port <= 0)
                continue;
            cCommunicationPartner p(MakeAddressString(info.Hostname, (unsigned)port, secure));
            // A node that does not answer now stays out of the list until the node-set copy
            // changes or hsmCommForgetPartners is called.
            if (p.Check(soap))
                cache.partners.push_back(p);
        }
        // If the file time could not be had, the list serves this call only and the next call
        // reads again.
        cache.valid = haveTime;
        cache.time = now;
    }
    out = cache.partners;
}

// True means that a lookup now would yield no partner without any read or probe. False covers both
// a list with partners and a state not known yet, such as a selector never looked up. Takes
// hsmCommMutex itself.
bool CommunicationPartnersKnownNone(CommunicationPartnerPortSelector selector) {
    struct timespec now = {0, 0};
    bool haveTime = nodeSetTime(now);
    pthread_mutex_lock(&hsmCommMutex.m_mutex);
    bool none = false;
    auto it = g_caches.find(selector);
    if (it != g_caches.end()) {
        Kept kept = keptAnswer(it->second, haveTime, now);
        none = kept == Kept::FailedPause || (kept == Kept::List && it->second.partners.empty());
    }
    pthread_mutex_unlock(&hsmCommMutex.m_mutex);
    return none;
}

// Returns 0 without output when the last call succeeded, else 1 after reporting. It reads the
// error state left in soap, so it must run before that structure is used for another call.
int HadSOAPCommunicationAnError(const char *name, struct soap *soap, int toConsole) {
    if (soap->error == SOAP_OK)
        return 0;
    FILE *nul = nullptr;
    FILE *out = stdout;
    if (!toConsole) {
        // If the null device cannot be opened, the messages go to stdout after all.
        nul = fopen("/dev/null", "we");
        if (nul != nullptr)
            out = nul;
    }
    if (name != nullptr)
        TRACE(TR_SM, "(%s): SOAP-Error code %d\n", name, soap->error);
    // With a fault present its string is the detail shown; without one the text of the saved errno
    // takes its place.
    const char *fault = soap->fault != nullptr ? soap_fault_string(soap) : nullptr;
    if (soap->fault != nullptr) {
        unsigned msg = 9594;
        switch (soap->error) {
        case SOAP_EOF: msg = 9596; break;
        case SOAP_EOM: msg = 9595; break;
        case SOAP_UDP_ERROR: msg = 9591; break;
        case SOAP_TCP_ERROR: msg = 9592; break;
        case SOAP_HTTP_ERROR: msg = 9593; break;
        default: break;
        }
        nlfprintf(out, msg);
        if (name != nullptr && fault != nullptr) {
            nlfprintf(out, 9590, name, fault);
            TRACE(TR_SM, "(%s): SOAP-Error \"%s\"\n", name, fault);
        }
    } else {
        nlfprintf(out, 9594);
        if (name != nullptr) {
            const char *text = strerror(soap->errnum);
            nlfprintf(out, 9590, name, text);
            TRACE(TR_SM, "(%s): SOAP-Error: errno = %d \"%s\"\n", name, soap->errnum, text);
        }
    }
    fflush(out);
    if (nul != nullptr)
        fclose(nul);
    return 1;
}

// The errno matters for SOAP_TCP_ERROR alone: with ECONNREFUSED the result is 2, with EACCES it is
// 1. Codes not listed give 1.
int determineSoapError(int soapError, int systemErrno) {
    switch (soapError) {
    case SOAP_OK: return 0;
    case SOAP_EOF:
    case SOAP_SYNTAX_ERROR:
    case SOAP_NO_TAG:
    case SOAP_NO_METHOD:
    case SOAP_NO_DATA:
    case SOAP_HTTP_ERROR:
    case SOAP_DIME_ERROR:
    case SOAP_MIME_ERROR:
    case SOAP_DATAENCODINGUNKNOWN:
    case SOAP_REQUIRED:
    case SOAP_PROHIBITED: return 2;
    case SOAP_TCP_ERROR:
        return systemErrno == ETIMEDOUT || systemErrno == ECONNREFUSED ||
                       systemErrno == EHOSTDOWN || systemErrno == EHOSTUNREACH
                   ? 2
                   : 1;
    default: return 1;
    }
}

int determineSoapError(struct soap *soap) { return determineSoapError(soap->error, soap->errnum); }

// Also drops the failure marks, so the next lookup reads the node set at once instead of waiting
// out a pause.
void hsmCommForgetPartners() {
    pthread_mutex_lock(&hsmCommMutex.m_mutex);
    g_caches.clear();
    pthread_mutex_unlock(&hsmCommMutex.m_mutex);
}
