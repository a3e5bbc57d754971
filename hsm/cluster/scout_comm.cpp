// The calls to the scout daemons.
#include "hsm/cluster/scout_comm.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hsmH.h"

#include "hsm/cluster/comm_partners.h"
#include "hsm/cluster/soap_client.h"
#include "messages/trace.h"

// Finds the scout daemon responsible for a file system and runs one operation on it over SOAP.
// Most functions hand a small lambda to scoutCall, which opens an HSMCommCall, asks findManager
// for the address and turns a missing manager or a failed call into -1. The status and query
// result calls follow the same path by hand because they return more than an int. The search and
// the operation share one context and one hold of hsmCommMutex, so a slow scout delays the other
// client calls of the process.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

// Turns a null C string into an empty one, since building a std::string from null is undefined.
std::string str(const char *s) { return s != nullptr ? s : ""; }

// The address of the scout that manages the file system; empty when none.
std::string findManager(HSMCommCall &call, const char *fileSystem) {
    // Must run inside the caller's HSMCommCall, whose context it uses for the probes. An empty
    // result also covers a context that could not be set up, so callers need no ok() check of
    // their own.
    const char *fn = call.name();
    if (!call.ok())
        return "";
    std::vector<cCommunicationPartner> partners;
    FindCommunicationPartners(partners, call.soap(), CommunicationPartner_Scout_Port);
    for (const cCommunicationPartner &p : partners) {
        TRACE(TR_SMVERBOSE, "(%s): Testing \"%s\" for Scout that manages the filesystem \"%s\"\n",
              fn, p.address().c_str(), str(fileSystem).c_str());
        // Starts at -1 so that a probe which leaves the result unset is not taken for the answer
        // 0, which means yes.
        int result = -1;
        hsm::soap_call_hsm__IsScoutManagerOfFileSystem(call.soap(), p.address().c_str(), "",
                                                       str(fileSystem), result);
        TRACE(TR_SMVERBOSE, "(%s): Call IsScoutManagerOfFileSystem returned as result %d\n", fn,
              result);
        // A scout that cannot be reached is passed over and the next one is asked; one dead node
        // does not end the search.
        if (HadSOAPCommunicationAnError(fn, call.soap(), 1))
            continue;
        if (result == 0) {
            TRACE(TR_SMVERBOSE, "(%s): Found Scout that handle the filesystem \"%s\"\n", fn,
                  str(fileSystem).c_str());
            return p.address();
        }
    }
    TRACE(TR_ERROR, "(%s): Failed to find communication partner\n", fn);
    return "";
}

// A scout-directed call whose answer is an int result.
template <typename F> int scoutCall(const char *fn, const char *fileSystem, F op) {
    // The frame lives until the return, so the mutex stays held from the search to the end of the
    // operation. The op gets the context, the scout's address and the result to fill.
    HSMCommCall call(fn);
    std::string manager = findManager(call, fileSystem);
    if (manager.empty())
        return -1;
    TRACE(TR_SMVERBOSE, "(%s): Calling the scout at %s for \"%s\"\n", fn, manager.c_str(),
          str(fileSystem).c_str());
    int result = -1;
    op(call.soap(), manager.c_str(), result);
    // The transport error is checked before the result is used. A scout that itself answers -1
    // looks the same to the caller as a failed call.
    if (HadSOAPCommunicationAnError(fn, call.soap(), 1))
        return -1;
    return result;
}

} // namespace

int HSM_Comm_ScoutScanFileSystemNow(const char *fileSystem) {
    return scoutCall("HSM_Comm_ScoutScanFileSystemNow", fileSystem,
                     [&](struct soap *s, const char *a, int &r) {
                         hsm::soap_call_hsm__ScoutScanFileSystemNow(s, a, "", str(fileSystem), r);
                     });
}

int HSM_Comm_ScoutCommandManager(const char *fileSystem, unsigned int command) {
    return scoutCall("HSM_Comm_ScoutCommandManager", fileSystem,
                     [&](struct soap *s, const char *a, int &r) {
                         // The file system only selects the scout here; the command message itself
                         // does not carry it.
                         hsm::soap_call_hsm__ScoutCommand(s, a, "", (int)command, r);
                     });
}

int HSM_Comm_ScoutReclaimFileSystem(const char *fileSystem) {
    return scoutCall("HSM_Comm_ScoutReclaimFileSystem", fileSystem,
                     [&](struct soap *s, const char *a, int &r) {
                         hsm::soap_call_hsm__ScoutReclaimFileSystem(s, a, "", str(fileSystem), r);
                     });
}

int HSM_Comm_ScoutStopWorkOnFilesystem(const char *fileSystem) {
    return scoutCall("HSM_Comm_ScoutStopWorkOnFilesystem", fileSystem,
                     [&](struct soap *s, const char *a, int &r) {
                         hsm::soap_call_hsm__ScoutStopWorkOnFilesystem(s, a, "", str(fileSystem),
                                                                       r);
                     });
}

int HSM_Comm_StartObjectQuery(const char *fileSystem, const char *ruleSet) {
    return scoutCall("HSM_Comm_StartObjectQuery", fileSystem,
                     [&](struct soap *s, const char *a, int &r) {
                         hsm::soap_call_hsm__StartObjectQuery(s, a, "", str(fileSystem),
                                                              str(ruleSet), r);
                     });
}

int HSM_Comm_StopObjectQuery(const char *fileSystem, unsigned int queryId) {
    return scoutCall("HSM_Comm_StopObjectQuery", fileSystem,
                     [&](struct soap *s, const char *a, int &r) {
                         // The interface carries the query id as an int, so the unsigned id is
                         // cast here and in HSM_Comm_GetOneQueryResult alike.
                         hsm::soap_call_hsm__StopObjectQuery(s, a, "", str(fileSystem),
                                                             (int)queryId, r);
                     });
}

int HSM_Comm_RemoveStubRestoreInformations(const char *fileSystem) {
    return scoutCall("HSM_Comm_RemoveStubRestoreInformations", fileSystem,
                     [&](struct soap *s, const char *a, int &r) {
                         hsm::soap_call_hsm__RemoveStubRestoreInformations(s, a, "",
                                                                           str(fileSystem), r);
                     });
}

bool HSM_Comm_NoScoutKnown() {
    return CommunicationPartnersKnownNone(CommunicationPartner_Scout_Port);
}

int HSM_Comm_ChangeFileStatus(const char *fileSystem, const char *filePath, const char *fileName,
                              int statusCode) {
    return scoutCall("HSM_Comm_ChangeFileStatus", fileSystem,
                     [&](struct soap *s, const char *a, int &r) {
                         // Positive gSOAP time-outs are seconds, so connecting and each send may
                         // take 10 seconds. This covers just the final call: findManager has
                         // already run with the configured time-outs, and the context ends with
                         // this call.
                         s->send_timeout = 10;
                         s->connect_timeout = 10;
                         hsm::soap_call_hsm__ChangeFileStatus(s, a, "", str(fileSystem),
                                                              str(filePath), str(fileName),
                                                              statusCode, r);
                     });
}

// Each output pointer may be null and is then skipped. Without a manager the outputs get defaults,
// with last error 1; when a manager was found but the call to it failed, -1 comes back and the
// outputs keep what they held.
int HSM_Comm_ScoutGetStatusOfFilesystem(const char *fileSystem, long *nextScanTime,
                                        int *scanStarted, int *searchStarted, int *creationStarted,
                                        int *lastError) {
    const char *fn = "HSM_Comm_ScoutGetStatusOfFilesystem";
    HSMCommCall call(fn);
    std::string manager = findManager(call, fileSystem);
    if (manager.empty()) {
        if (nextScanTime != nullptr)
            *nextScanTime = 0;
        if (scanStarted != nullptr)
            *scanStarted = 0;
        if (searchStarted != nullptr)
            *searchStarted = 0;
        if (creationStarted != nullptr)
            *creationStarted = 0;
        if (lastError != nullptr)
            *lastError = 1;
        return -1;
    }
    TRACE(TR_SMVERBOSE, "(%s): Asking the scout at %s for the status of \"%s\"\n", fn,
          manager.c_str(), str(fileSystem).c_str());
    hsm::hsm__ScoutGetStatusOfFilesystemResponse out;
    hsm::soap_call_hsm__ScoutGetStatusOfFilesystem(call.soap(), manager.c_str(), "",
                                                   str(fileSystem), out);
    if (HadSOAPCommunicationAnError(fn, call.soap(), 1))
        return -1;
    if (nextScanTime != nullptr)
        *nextScanTime = (long)out.response.NextScanTime;
    // The flags are brought to exactly 0 or 1 for callers that compare them as ints.
    if (scanStarted != nullptr)
        *scanStarted = out.response.ScanStarted ? 1 : 0;
    if (searchStarted != nullptr)
        *searchStarted = out.response.SearchStarted ? 1 : 0;
    if (creationStarted != nullptr)
        *creationStarted = out.response.CreationStarted ? 1 : 0;
    if (lastError != nullptr)
        *lastError = (int)out.response.LastError;
    return 0;
}

char *HSM_Comm_GetOneQueryResult(const char *fileSystem, unsigned int queryId) {
    const char *fn = "HSM_Comm_GetOneQueryResult";
    HSMCommCall call(fn);
    std::string manager = findManager(call, fileSystem);
    if (manager.empty())
        return nullptr;
    TRACE(TR_SMVERBOSE, "(%s): Asking the scout at %s for a result of query %u\n", fn,
          manager.c_str(), queryId);
    char *result = nullptr;
    hsm::soap_call_hsm__GetOneQueryResult(call.soap(), manager.c_str(), "", str(fileSystem),
                                          (int)queryId, result);
    // A null result without a transport error also gives null, so the caller cannot tell a failed
    // call from a scout that had nothing to return.
    if (HadSOAPCommunicationAnError(fn, call.soap(), 1) || result == nullptr)
        return nullptr;
    return strdup(result); // the context frees its own copy
}

int HSM_Comm_ScoutCommandAll(unsigned int command) {
    const char *fn = "HSM_Comm_ScoutCommandAll";
    HSMCommCall call(fn);
    if (!call.ok())
        return -1;
    std::vector<cCommunicationPartner> partners;
    FindCommunicationPartners(partners, call.soap(), CommunicationPartner_Scout_Port);
    // Becomes 0 with the first scout that answers 0 and is not set back. With answers 0, 5 and a
    // failed call the function returns 0, and the remaining scouts are still called.
    int rc = -1;
    for (const cCommunicationPartner &p : partners) {
        TRACE(TR_SMVERBOSE, "(%s): Sending command %d to Scout on \"%s\"\n", fn, (int)command,
              p.address().c_str());
        int result = -1;
        hsm::soap_call_hsm__ScoutCommand(call.soap(), p.address().c_str(), "", (int)command,
                                         result);
        TRACE(TR_SMVERBOSE, "(%s): Call ScoutCommand returned result %d\n", fn, result);
        if (!HadSOAPCommunicationAnError(fn, call.soap(), 1) && result == 0)
            rc = 0;
    }
    return rc;
}
