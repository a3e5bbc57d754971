// EXCLUDE.DIR decisions for the directory scanner and the binding code.
#include "fileio/dir_exclude.h"

#include "fileio/file_attrib.h"
#include "messages/trace.h"
#include "options/policy.h"
#include "platform/system_info.h"
#include "restore/incl_excl.h"

static const char trSrcFile[] = __FILE_NAME__;

int fioCheckDirExclude(policyObject_t *policy, const char *directory, int fsType, uint32_t objKind,
                       uint32_t &source) {
    if (policy == nullptr || directory == nullptr)
        return FIO_DIR_NOT_EXCLUDED;
    if (objKind != 0 && objKind != 32 && objKind != 64)
        return FIO_DIR_NOT_EXCLUDED;
    uint8_t kind =
        fsType == 7 && dsGetSystemInfo()->clusterExcludeLists ? PSQ_IE_DIR_FS7 : PSQ_IE_DIR;
    specialchars chars;
    mxSetSpecialChars(12, &chars);
    int caseSensitive = fioFsIsCaseSensitive(static_cast<uint32_t>(fsType), "", 0);
    for (mxDirExcl *e = policy->psqGetDirExcl(policy, kind); e != nullptr; e = e->next) {
        if (mxMatch(e->pattern, directory, &chars, caseSensitive) == 1) {
            if (TR_INCLEXCL) {
                char pattern[4096];
                if (mxDisplayPattern(e->pattern, pattern, sizeof pattern) != 0)
                    pattern[0] = '\0';
                TRACE(TR_INCLEXCL, "fioCheckDirExclude: directory '%s' excluded by '%s'\n",
                      directory, pattern);
            }
            source = e->sourceIndex;
            return FIO_DIR_EXCLUDED;
        }
    }
    return FIO_DIR_NOT_EXCLUDED;
}
