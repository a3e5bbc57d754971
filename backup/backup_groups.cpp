#include "backup/backup_groups.h"

#include <string>

#include "backup/backup_object.h"
#include "backup/backup_spec.h"
#include "backup/func_spec_info.h"
#include "backup/txn_spec.h"
#include "fileio/file_attrib.h"
#include "fileio/file_spec.h"
#include "fileio/fio_platform_results.h"
#include "foundation/guarded_memory.h"
#include "messages/trace.h"
#include "options/binding.h"
#include "options/option_object.h"
#include "options/policy.h"
#include "platform/system_info.h"
#include "restore/ie_option_values.h"
#include "restore/incl_excl.h"
#include "session/session_object.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

const char *orEmpty(const char *s) {
    return s != nullptr ? s : "";
}

// The error class of attribute flags: 1, 2, 4 or 8 (0 none).
unsigned errorClass(uint16_t flags) {
    unsigned c = flags >> 12;
    return c == 1 || c == 2 || c == 4 || c == 8 ? c : 0;
}

int classRc(unsigned c) {
    switch (c) {
    case 1:
        return 119;
    case 2:
        return 935;
    case 4:
        return 438;
    default:
        return 439;
    }
}

// The copy mode of a backup copy group that sends unchanged objects too.
bool absoluteMode(const baCopyGroup *cg) {
    return cg->bacopyMode != 1;
}

std::string dateText(const nfDate *d) {
    char day[32] = {}, time[32] = {};
    nfDate copy = *d;
    dateFmt(&copy, day, time);
    return std::string(day) + " " + time;
}

} // namespace

int BindGroupPolicy(backupSpec *request, Sess_o *session) {
    if (request == nullptr || !request->isGroup)
        return 0;
    Attrib leader{};
    int rc = fioGetObjectAttrib(request->groupLeaderSpec, &leader);
    if (rc != 0) {
        TRACE(TR_GENERAL, "BindGroupPolicy(): the group leader's attributes: rc %d\n", rc);
        return rc;
    }
    if (session != nullptr && session->policy != nullptr)
        pbFileBind(session->policy, fmGetFullName(request->groupLeaderSpec), &leader, 0,
                   request->fileSpec != nullptr ? request->fileSpec->objOperType : 0, 0);
    return 0;
}

int ComparePartIncr(backupPrivObject_t *obj, backupSpec *request, fileSpec_t *spec,
                    Attrib *attrib, const nfDate *date) {
    if (obj == nullptr || request == nullptr || spec == nullptr || date == nullptr)
        return 109;
    if (attrib == nullptr) {
        TRACE(TR_GENERAL, "ComparePartIncr(): '%s%s%s' is gone\n", orEmpty(spec->fs),
              orEmpty(spec->hl), orEmpty(spec->ll));
        return 0;
    }
    if (unsigned ec = errorClass(attrib->attrFlags)) {
        Attrib again{};
        fioGetAttrib(spec, &again, 0);
        AddFailCount(&obj->producer);
        baReportFailed(obj, spec, &again, classRc(ec));
        return 0;
    }
    const baCopyGroup *cg = attrib->mcP != nullptr ? attrib->mcP->baCG : nullptr;
    if (cg == nullptr)
        return 0;
    if (!request->entireFs && !IsMatch(obj, spec->ll, spec->bIsFSCaseSensitive != 0))
        return 0;
    if (!absoluteMode(cg)) {
        nfDate modified{};
        fioAttrToNfdate(attrib, &modified, 1);
        const bool later = dateCmp(&modified, date) > 0;
        TRACE(TR_GENERAL, "Compare last incr %s%s %s vs. date of %s%s", orEmpty(spec->hl),
              orEmpty(spec->ll), dateText(&modified).c_str(), dateText(date).c_str(),
              later ? " = send\n" : " = skip\n");
        if (!later)
            return 0;
    }
    int rc = BackupObjToServer(obj, request, attrib, spec);
    return rc == 144 || rc == 140 ? 0 : rc;
}

int ProcNDSSchema(backupPrivObject_t *, backupSpec *request, const nfDate *, int, const char *,
                  fileSpec_t *objSpec) {
    const fileSpec_t *spec = objSpec != nullptr ? objSpec : request != nullptr ? request->fileSpec : nullptr;
    TRACE(TR_GENERAL, "ProcNDSSchema(): '%s' is not in a directory-services name space\n",
          spec != nullptr ? orEmpty(spec->fs) : "");
    return 0;
}

ZolIEOptValFs *baHandleFileSpaceInclExcl(clientOptions *options, fileSpec_t *spec) {
    dsSystemInfo_t *info = dsGetSystemInfo();
    if (options == nullptr || spec == nullptr || info == nullptr)
        return nullptr;
    if (options->inclExcl == nullptr) {
        TRACE(TR_GENERAL, "baHandleFileSpaceInclExcl(): no include-exclude list.\n");
        return nullptr;
    }
    std::string key = orEmpty(spec->fs);
    if (info->realVolumeKeys) {
        char *real = fmGetRealVolume(spec);
        if (real == nullptr || real[0] == '\0')
            TRACE(TR_GENERAL,
                  "baHandleFileSpaceInclExcl(): fmGetRealVolume() returned empty string for %s\n",
                  key.c_str());
        else
            key = real;
    }
    const std::string d = spec->dirDelimiterStr[0] != '\0' ? spec->dirDelimiterStr : "/";
    key += d + "IE_FS" + d + "IE_FS";
    int found = 0;
    auto *ov = static_cast<ZolIEOptValFs *>(inclExclObj::checkIncludeExcludeForOptValues(
        options->inclExcl, options->inclExcl->fileInExList, key.c_str(), MX_FUNC_FS, 0, &found));
    if (found != 1 || ov == nullptr) {
        TRACE(TR_GENERAL, "baHandleFileSpaceInclExcl(): Did NOT find INCLUDE.FS for %s\n",
              key.c_str());
        return nullptr;
    }
    return ov;
}
