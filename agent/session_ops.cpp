// The session operations of the management interface: open, close and ping
// a session, the agent's information, the two login steps and the GUI
// configuration (which the agent does not keep).
#include "agent/brivane_factory.h"
#include "agent/brivane_version.h"
#include "messages/trace.h"

// Answers the session calls of the SOAP interface in one common shape. A handler passes the
// request to the shared Factory's HandleHeader with a constant for the kind of call, does its own
// work and returns SOAP_OK; an HsmException on the way is written to the soap context and becomes
// SOAP_FAULT. Handlers that use the Factory further take its lock after the header step and hold
// it while they do so.
static const char trSrcFile[] = __FILE_NAME__;

namespace vhsm {

int vhsm__OpenSession(struct soap *soap, int &result) {
    TREnterExit<char> guard(trSrcFile, __LINE__, "vhsm__OpenSession");
    try {
        Factory.HandleHeader(soap, HeaderOpenSession);
        // Set only once the header step has passed; on a fault, result keeps the value the caller
        // gave it.
        result = 0;
        return SOAP_OK;
    } catch (const HsmException &e) {
        soap << e;
        return SOAP_FAULT;
    }
}

int vhsm__CloseSession(struct soap *soap, int &result) {
    TREnterExit<char> guard(trSrcFile, __LINE__, "vhsm__CloseSession");
    try {
        Factory.HandleHeader(soap, HeaderCloseSession);
        result = 0;
        return SOAP_OK;
    } catch (const HsmException &e) {
        soap << e;
        return SOAP_FAULT;
    }
}

int vhsm__PingSession(struct soap *soap, int &result) {
    TREnterExit<char> guard(trSrcFile, __LINE__, "vhsm__PingSession");
    try {
        // This step is the whole of the ping. It uses the kind of an ordinary request, not the one
        // for opening or closing.
        Factory.HandleHeader(soap, HeaderRequest);
        result = 0;
        return SOAP_OK;
    } catch (const HsmException &e) {
        soap << e;
        return SOAP_FAULT;
    }
}

int vhsm__GetAgentInfo(struct soap *soap, struct vhsm__GetAgentInfoResponse &r) {
    TREnterExit<char> guard(trSrcFile, __LINE__, "vhsm__GetAgentInfo");
    try {
        Factory.HandleHeader(soap, HeaderRequest);
        // Taken after HandleHeader and held until the return, so the options are read under the
        // lock.
        cFactoryLockGuard lock;
        CopyStringToSoap(soap, r.response.agentVersion, BRIVANE_RELEASE_VERSION);
        r.response.sessionTimeout = int64_t(Factory.Options().SessionTimeOut);
        return SOAP_OK;
    } catch (const HsmException &e) {
        soap << e;
        return SOAP_FAULT;
    }
}

// The header goes first, so its failure is reported in place of the not-implemented fault. The
// lock is given back before the throw, and no path returns SOAP_OK.
static int notKept(struct soap *soap, const char *routine) {
    try {
        Factory.HandleHeader(soap, HeaderRequest);
        cFactoryLockGuard lock;
        lock.release();
        throw HsmException(routine, BRIVANE_RC_NOT_IMPLEMENTED, "NOT IMPLEMENTED YET!");
    } catch (const HsmException &e) {
        soap << e;
        return SOAP_FAULT;
    }
}

int vhsm__SaveGUIconfiguration(struct soap *soap, char *, int &) {
    TREnterExit<char> guard(trSrcFile, __LINE__, "vhsm__SaveGUIconfiguration");
    return notKept(soap, "vhsm__SaveGUIconfiguration");
}

int vhsm__LoadGUIconfiguration(struct soap *soap, char *&) {
    TREnterExit<char> guard(trSrcFile, __LINE__, "vhsm__LoadGUIconfiguration");
    return notKept(soap, "vhsm__LoadGUIconfiguration");
}

int vhsm__DoAuthenticationPart1(struct soap *soap, char *NodeName, xsd__hexBinary Message,
                                struct vhsm__DoAuthenticationPart1Response &r) {
    TREnterExit<char> guard(trSrcFile, __LINE__, "vhsm__DoAuthenticationPart1");
    try {
        Factory.HandleHeader(soap, HeaderAuthenticate);
        cFactoryLockGuard lock;
        Factory.DoAuthenticationPart1(soap, NodeName, Message, r.AnswerMessage);
        return SOAP_OK;
    } catch (const HsmException &e) {
        soap << e;
        return SOAP_FAULT;
    }
}

int vhsm__DoAuthenticationPart2(struct soap *soap, xsd__hexBinary Message, int &result) {
    TREnterExit<char> guard(trSrcFile, __LINE__, "vhsm__DoAuthenticationPart2");
    try {
        Factory.HandleHeader(soap, HeaderAuthenticate);
        cFactoryLockGuard lock;
        // Unlike in the open, close and ping calls, result is left to the Factory to set.
        Factory.DoAuthenticationPart2(soap, Message, result);
        return SOAP_OK;
    } catch (const HsmException &e) {
        soap << e;
        return SOAP_FAULT;
    }
}

} // namespace vhsm
