// HsmSystem's configuration, server connection and policy: the client
// options of space management, and a session with the default migration
// server for the connection and the policy.
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "emulation/mirelda/mirelda.h"
#include "emulation/mirelda/mirelda_runtime.h"
#include "foundation/dates.h"
#include "hsm/common/hsm_check_session.h"
#include "options/option_object.h"
#include "options/policy.h"
#include "session/session_object.h"

namespace {

// Takes the array by reference to know its size, so a field filled to its last byte without a
// terminator is read no further than N characters.
template <size_t N> std::string txt(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

// Restricted to arithmetic types so that character arrays go to the overload above. The unary plus
// promotes narrow integers, so a one-byte 5 becomes "5" and not a control character.
template <typename T> std::enable_if_t<std::is_arithmetic_v<T>, std::string> txt(T value) {
    return std::to_string(+value);
}

template <typename T> std::string yesNo(T value) {
    return value ? "YES" : "NO";
}

// Maps a null pointer to an empty string, since building a std::string from null is undefined. The
// result is a copy that does not depend on the source's lifetime.
std::string text(const char *p) {
    return p != nullptr ? std::string(p) : std::string();
}

// The year is stored high byte first: 7 and 232 give 7 * 256 + 232 = 2024. Year 0 counts as no
// date and gives an empty string, so a zeroed nfDate prints as nothing.
std::string dateText(const nfDate &d) {
    unsigned year = static_cast<unsigned>(d.year[0]) << 8 | d.year[1];
    if (year == 0)
        return "";
    char b[32];
    snprintf(b, sizeof b, "%04u-%02u-%02u %02u:%02u:%02u", year, d.month, d.day, d.hour, d.minute,
             d.second);
    return b;
}

// The calling thread's session with the default migration server, signed
// on; throws MIRELDA_RC_SERVER.
Sess_o *serverSession(const char *routine) {
    // Options come first, so unreadable options files are reported as MIRELDA_RC_OPTIONS and not
    // as a server failure.
    mirelda::optionsOrThrow(routine);
    Sess_o *session = nullptr;
    int rc = HsmCheckSession(&session, SESS_NO_POLICY, nullptr, 0, nullptr, 0);
    // Both are checked because callers use the session without testing it for null.
    if (rc != 0 || session == nullptr)
        throw HsmException(routine, MIRELDA_RC_SERVER,
                           "No session with the storage server (rc " + std::to_string(rc) + ")");
    return session;
}

// Copies one class of the policy list into the library's own form. Strings go through text(), so
// null names become empty and the result stays usable after the policy object is deleted.
HsmMgmtClass fromClass(const S_mclass &m) {
    HsmMgmtClass c;
    c.mcNum = m.mcNum;
    c.mcName = text(m.mcName);
    c.mcDesc = text(m.mcDescr);
    c.smTechnique = m.smTechnique;
    c.autoMigNonUse = m.autoMigNonUse;
    c.migReqBackup = static_cast<int32_t>(m.migReqBakup);
    c.migDestName = text(m.migDestName);
    // A class may lack a copy group. bcgDefined is set only inside this branch, so it has to be
    // checked before the other bcg fields mean anything; acgDefined works the same way for the
    // archive group.
    if (m.baCG != nullptr) {
        const baCopyGroup &b = *m.baCG;
        c.bcgDefined = 1;
        c.bcgName = text(b.bacgName);
        c.bcgNum = b.bacgNum;
        c.bcgFrequency = b.bafrequency;
        c.bcgVerDataExst = b.baverDataExst;
        c.bcgVerDataDltd = b.baverDataDltd;
        c.bcgRetXtraVers = b.baretXtraVers;
        c.bcgRetOnlyVers = b.baretOnlyVers;
        c.bcgCopySer = b.bacopySer;
        c.bcgCopyMode = b.bacopyMode;
        c.bcgDestName = text(b.badestName);
    }
    if (m.arCG != nullptr) {
        const arCopyGroup &a = *m.arCG;
        c.acgDefined = 1;
        c.acgName = text(a.arcgName);
        c.acgNum = a.arcgNum;
        c.acgFrequency = a.arfrequency;
        c.acgRetainVers = a.arRetention;
        c.acgCopySer = a.arcopySer;
        c.acgCopyMode = a.arcopyMode;
        c.acgDestName = text(a.ardestName);
    }
    return c;
}

} // namespace

// Works from the option object alone and opens no server session, so it can answer while the
// server is out of reach. Numbers are returned as text and switches as YES or NO.
HsmConfiguration HsmSystem::getConfiguration() const {
    const char *routine = "HsmSystem::getConfiguration";
    // Runs before any real work, so an injected failure needs neither options files nor a server.
    mirelda::checkHook(routine);
    clientOptions *o = mirelda::optionsOrThrow(routine);
    HsmConfiguration c;
    c.nodeName = txt(o->nodename);
    c.defServerName = txt(o->defaultserver);
    c.migServerName = txt(o->migrateserver);
    c.checkForOrphans = yesNo(o->checkfororphans);
    c.checkThresholds = txt(o->checkthresholds);
    c.maxRecalld = txt(o->maxrecalldaemons);
    c.minRecalld = txt(o->minrecalldaemons);
    c.maxReconcile = txt(o->maxreconcileproc);
    c.maxThreshold = txt(o->maxthresholdproc);
    c.migFileExpiration = txt(o->migfileexpiration);
    c.minMigFileSize = txt(o->minmigfilesize);
    c.maxMigrators = txt(o->maxmigrators);
    c.maxCandProcs = txt(o->maxcandprocs);
    c.overlapRecall = yesNo(o->overlaprecall);
    c.reconcileInterval = txt(o->reconcileinterval);
    c.candidatesInterval = txt(o->candidatesinterval);
    c.restoreMigState = yesNo(o->restoremigstate);
    c.errorProgram = txt(o->errorprog);
    c.dataStorageNLS = txt(o->language);
    c.errorLogName = txt(o->errorlogname);
    c.vudDirName = txt(o->dsDir);
    // Any nonzero verbose value counts as VERBOSE.
    c.messageMode = o->verbose == 0 ? "QUIET" : "VERBOSE";
    c.compression = yesNo(o->compression);
    c.changingRetries = txt(o->changingretries);
    return c;
}

// Joins two sources: the communication settings come from the local options, the server's name,
// type, level and dates from the signed-on session. Without a session it throws, even though the
// option part could be filled.
HsmConnection HsmSystem::getZimServerConnection() const {
    const char *routine = "HsmSystem::getZimServerConnection";
    mirelda::checkHook(routine);
    clientOptions *o = mirelda::optionsOrThrow(routine);
    Sess_o *s = serverSession(routine);
    HsmConnection c;
    c.commMethod = o->commmethod;
    c.tcpServerAddr = txt(o->tcpserveraddress);
    c.tcpPortNum = o->tcpport;
    c.pipeName = txt(o->namedpipename);
    c.servQueueName = "";
    c.shmPortNum = o->shmport;
    // sessGetString hands back a pointer, which text() copies and guards against null.
    c.serverName = text(s->sessGetString(34));
    c.serverType = text(s->sessGetString(33));
    uint16_t v = 0, r = 0, l = 0, sub = 0;
    s->sessGetServerLevel(&v, &r, &l, &sub);
    c.serverVersion = std::to_string(v) + "." + std::to_string(r) + "." + std::to_string(l) + "." +
                      std::to_string(sub);
    // Zeroed first, so if no date is filled in, the year stays 0 and dateText returns an empty
    // string.
    nfDate last{};
    s->sessGetDate(30, &last);
    c.lastAccessDate = dateText(last);
    c.backDelete = s->sessGetUint8(14);
    c.archDelete = s->sessGetUint8(13);
    return c;
}

HsmZimPolicy HsmSystem::getZimPolicy() const {
    const char *routine = "HsmSystem::getZimPolicy";
    mirelda::checkHook(routine);
    clientOptions *o = mirelda::optionsOrThrow(routine);
    Sess_o *s = serverSession(routine);
    // Owned by this function from here on: the normal path and the catch block must each delete it
    // exactly once.
    policyObject_t *policy = new_PolicyObject(o);
    if (policy == nullptr)
        throw HsmException(routine, MIRELDA_RC_SERVER, "No memory for the policy");
    HsmZimPolicy p;
    try {
        int rc = policy->psqSendQuery(policy, s, nullptr);
        // The header is fetched only after a successful query. A query that succeeds but has no
        // policy set ends in the same exception, whose message then shows rc 0.
        PolicySet *set = rc == 0 ? policy->psqGetPolHdr(policy, psqOwnNode) : nullptr;
        if (set == nullptr)
            throw HsmException(routine, MIRELDA_RC_SERVER,
                               "The policy set cannot be queried (rc " + std::to_string(rc) + ")");
        p.domainName = text(set->domainName);
        p.policySetName = text(set->psName);
        p.dfltMCName = text(set->defMCName);
        p.dfltMCNum = set->defMCNum;
        nfDate act{};
        // Copied byte by byte into an nfDate so that dateText can read it; actDate must hold at
        // least sizeof act bytes in the same layout.
        memcpy(&act, set->actDate, sizeof act);
        p.actTimeStamp = dateText(act);
        // The set keeps the classes newest first: the server's order is the
        // reverse.
        std::vector<const S_mclass *> classes;
        for (const S_mclass *m = set->mcList; m != nullptr; m = m->next)
            classes.push_back(m);
        // With a list of C, B, A the classes are added as A, B, C. The pointers refer to the set's
        // own nodes, so this has to finish before the policy object is deleted.
        for (auto it = classes.rbegin(); it != classes.rend(); ++it)
            p.addMgmtClass(fromClass(**it));
    } catch (...) {
        // Catches every type because string and vector allocation can throw as well as the query
        // check above; the rethrow passes the original exception on unchanged.
        delete_PolicyObject(policy);
        throw;
    }
    delete_PolicyObject(policy);
    return p;
}
