// The steps of the threshold migration engine that deal with one candidate:
// the next candidate of the list and a fresh list when it runs out, the
// unread rest handed back to the pool, whether a file may be migrated, and
// what to do in migrate mode with a file that is already premigrated or
// migrated.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "fileio/file_attrib.h"
#include "fileio/file_spec.h"
#include "fileio/obj_query.h"
#include "foundation/dates.h"
#include "hsm/common/external_object_id.h"
#include "hsm/common/program_identity.h"
#include "hsm/monitor/auto_mig.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "options/binding.h"
#include "options/error_reports.h"
#include "options/policy.h"
#include "session/session_control.h"
#include "session/session_object.h"
#include "verbs/server_attrib.h"

// Takes one candidate from list line to verdict, with the state between the steps kept in AutoMig
// members. GetNewCandidate leaves the full path in m_path, IsFileValidCandidate binds that path
// and has hsmIsValidCandidate judge it, and StubPremigFile then works from the migration state in
// m_attrib. Passing over a file is not an error: the method sets m_skip and still returns 0, so
// both must be looked at, and no method here clears the flag. Nonzero returns are for trouble
// beyond a single unsuitable file, such as a list that cannot be opened.
static const char trSrcFile[] = __FILE_NAME__;

int AutoMig::GetNewCandidate() {
    CandidateList::Result r = m_list.next(m_line);
    if (r == CandidateList::CANDIDATE) {
        m_path = m_fsName + "/" + m_line.path;
        TRACE(TR_SM, "GetNewCandidate: %s\n", m_path.c_str());
        return 0;
    }
    // m_path still names the candidate before this line, so m_skip must keep it from being
    // processed again.
    if (r == CandidateList::INVALID) {
        m_skip = 1;
        return 0;
    }

    // The list is used up: a fresh one.
    TRACE(TR_SM, "STEP-> 3-1: getting new candidate list\n");
    m_freshLists++;
    m_finished = 0;
    // The count is raised before the test: with a limit of 3, the fourth exhausted list ends the
    // run and the trace reports 3.
    if (m_freshLists > autoMigFreshListLimit()) {
        // Lists that brought no migrated file: the scout finds nothing this
        // run can take.
        TRACE(TR_SM, "GetNewCandidate(): %d candidate lists without a migrated file, ending.\n",
              m_freshLists - 1);
        nlfprintf(stderr, 9094, hsmWhoAmI(nullptr), m_fsName.c_str());
        return fail(AUTOMIG_EMPTY_LIST);
    }
    TRACE(TR_SM, "STEP-> 3-2: before checking candidate list\n");
    m_requested = m_target.requestCandidateList() ? 1 : 0;
    if (!m_requested)
        return fail(AUTOMIG_LIST_FAILED);
    TRACE(TR_SM, "STEP-> 3-3: opening new candidate file\n");
    m_list.close();
    if (m_list.open(m_listPath.c_str()) != 0) {
        nlfprintf(stderr, 9918, m_listPath.c_str());
        return fail(AUTOMIG_LIST_FAILED);
    }
    struct stat st{};
    if (m_list.stat(&st) != 0)
        return fail(AUTOMIG_LIST_FAILED);
    // An empty list would run out at the first read and only cause another request, so it ends the
    // run here.
    if (st.st_size == 0) {
        nlfprintf(stderr, 9094, hsmWhoAmI(nullptr), m_fsName.c_str());
        return fail(AUTOMIG_EMPTY_LIST);
    }
    // The new list is open but no line has been read from it; the next call takes the first one.
    m_skip = 1;
    return 0;
}

// The rewrite closes m_list once it has copied the unread lines, so the list must be opened again
// before more candidates can be read.
int AutoMig::UpdCandList() {
    if (candidateListRewrite(m_list, m_fsName.c_str()) != 0)
        return -1;
    if (m_list.open(m_listPath.c_str()) != 0) {
        nlfprintf(stderr, 9918, m_listPath.c_str());
        return AUTOMIG_LIST_FAILED;
    }
    return 0;
}

// Returns 0 or the reason code of the first check that fails. The checks on local data come first,
// so the server is queried only for files that pass them all.
int hsmIsValidCandidate(Sess_o *session, fileSpec_t *spec, clientOptions *, int fencePost,
                        Attrib *attrib, HPsFileAttributes *platform) {
    if ((attrib->bindInfo & PB_STATE_MASK) == PB_EXCLUDED)
        return 185;
    // Bits 6 to 11 are ignored and the others must match exactly: 0x0049 passes, 0x000B does not.
    if ((attrib->attrFlags & 0xF03F) != 9)
        return 900;
    const S_mclass *mc = attrib->mcP;
    if (mc == nullptr || mc->smTechnique != 1)
        return 806;
    // A file exactly as large as the fencepost is refused too: with 4096, a size of 4096 gives 808
    // and 4097 goes on.
    if (attrib->objSize <= (unsigned long long)(unsigned)fencePost)
        return 808;
    timeval now{};
    GetTod(&now);
    // Whole days, the remainder dropped: 47 hours are 169200 seconds and count as 1 day, which is
    // too few when autoMigNonUse is 2.
    long days = (long)((now.tv_sec - (long)platform->getAduATime()) / 86400);
    if (days < (long)mc->autoMigNonUse)
        return 807;
    if (mc->migReqBakup == 1) {
        Attrib backup{};
        ServerAttrib serverAttrib{};
        // Any nonzero result of the query counts as no backup.
        if (hlQryOneFile(session, spec, 255, scNodeName(session), nullptr, 1, &backup,
                         &serverAttrib) != 0)
            return 831;
        if (fioCmpAttribs(&backup, attrib, nullptr) != ATTRIBS_EQUAL)
            return 832;
    }
    return 0;
}

// Returns 0 for a refused file as well; the refusal shows only in m_skip.
int AutoMig::IsFileValidCandidate() {
    pbFileBind(m_policy, m_path.c_str(), &m_attrib, 7, 0, 0);
    m_platform.setFileAttributes(m_attrib.dep, m_spec->fs, m_path.c_str());
    int rc = hsmIsValidCandidate(m_session, m_spec, m_options, m_fencePost, &m_attrib, &m_platform);
    if (rc == 0)
        return 0;
    if (rc == 831) {
        nlprintf(9297, m_path.c_str());
        TRACE(TR_SM, " --> skipping file '%s', backup not found.\n", m_path.c_str());
    } else {
        if (rc == 832) {
            nlprintf(9298, m_path.c_str());
            TRACE(TR_SM, " --> skipping file '%s', old version backup.\n", m_path.c_str());
        }
        TRACE(TR_SM, "File %s is not eligible for migration. Reason: %d.\n", m_path.c_str(), rc);
    }
    m_skip = 1;
    return 0;
}

int AutoMig::StubPremigFile() {
    unsigned state = (m_attrib.flagsA & ATTRIB_A_MIGSTATE_MASK) >> ATTRIB_A_MIGSTATE_SHIFT;
    if (state == 1) {
        Attrib server{};
        ServerAttrib serverAttrib{};
        // The query gets a pointer to a copy, so it cannot change m_fsID.
        uint32_t fsID = m_fsID;
        int rc = hlQryOneMigrObj(m_session, m_attrib.dep.objId, 2, &fsID, m_alias, &server,
                                 &serverAttrib);
        // Result 2 leaves m_skip alone, so the file goes on as a resident one with a new object
        // id; other nonzero results fail.
        if (rc == 2) {
            TRACE(TR_SM, "\nError %d from hlQryOneMigrObj for %s file '%s'\n", 2, "Premigrated",
                  m_path.c_str());
            // The server no longer has the copy: the file is resident again.
            m_attrib.flagsA &= (uint8_t)~ATTRIB_A_MIGSTATE_MASK;
            rc = createExtObjId();
            if (rc != 0) {
                TRACE(TR_SM, "\nError %d from midCreateExtObjId for %s file '%s'\n", rc,
                      "Premigrated", m_path.c_str());
                return fail(AUTOMIG_NO_MEMORY);
            }
            return 0;
        }
        if (rc != 0)
            return fail(AUTOMIG_FAILED);
        // The local flag follows the server's copy in both directions, so a stale setting is
        // cleared as well.
        if (server.flagsA & ATTRIB_A_COMPRESSED)
            m_attrib.flagsA |= ATTRIB_A_COMPRESSED;
        else
            m_attrib.flagsA &= (uint8_t)~ATTRIB_A_COMPRESSED;
        TRACE(TR_SM, " '%s' --> alias(%s), compressed(%d), encrypted(%d)\n", m_path.c_str(),
              m_alias, (m_attrib.flagsA & ATTRIB_A_COMPRESSED) ? 1 : 0,
              (m_attrib.flagsA & ATTRIB_A_ENCRYPTED) ? 1 : 0);
        return 0;
    }
    if (state == 2) {
        long long allocated = (long long)(m_attrib.dep.sizeKB * 1024ULL);
        // With a fencepost of 4096, a migrated file of 4 KB is skipped, while one of 8 KB goes on.
        if (allocated <= (long long)m_fencePost) {
            TRACE(TR_SM, "File '%s' is already migrated, therefore skipped.\n", m_path.c_str());
            TRACE(TR_SMLOG, "file is migrated and smaller than fencepost: %lld < %lld\n",
                  allocated, (long long)m_fencePost);
            m_skip = 1;
        }
    }
    return 0;
}
