// Operands named against the server.
#include "fileio/rest_operand.h"

#include <cstring>
#include <string>

#include "fileio/back_operand.h"
#include "fileio/file_spec.h"
#include "messages/trace.h"

static const char trSrcFile[] = __FILE_NAME__;

fileSpec_t *parseDomOperand(const char *operand) {
    TRACE(TR_ENTER, "%s(): enter with operand '%s'\n", "parseDomOperand",
          operand ? operand : "(null)");
    if (operand == nullptr || operand[0] == '\0')
        return nullptr;
    std::string text = operand;
    size_t cut = text.rfind('/');
    if (cut == std::string::npos)
        cut = 0;
    std::string hl = text.substr(0, cut);
    std::string ll = text.substr(cut);
    if (ll.empty() || ll[0] != '/')
        ll.insert(0, 1, '/');
    if (ll.size() > OPERAND_MAX_LL)
        return nullptr;
    if (ll == "/")
        ll = "/*";
    fileSpec_t *spec = fmNewFileSpec(DOM_FILE_SPACE, hl.c_str(), ll.c_str());
    if (spec == nullptr)
        return nullptr;
    fmSetTsaType(spec, FS_TSA_LOCAL);
    fmSetNameSpace(spec, 0);
    if (fmSetNTWServer(spec, "") != 0 || fmSetNTWAgent(spec, "") != 0 ||
        fmSetVolume(spec, "") != 0) {
        fmDeleteFileSpec(spec);
        return nullptr;
    }
    fmSetConnection(spec, nullptr);
    fmSetFSCaseSensitivity(spec, fmIsCaseSensitive(spec));
    fmSetDriveLetter(spec, 0);
    fmSetFsIsUncName(spec, 0);
    fmSetFsIsLocal(spec, 0);
    fmSetFsIsVMP(spec, 0);
    TRACE(TR_GENERAL, "ParseDomOperand fileSpec:\n fs '%s' hl '%s' ll '%s'\n", spec->fs, spec->hl,
          spec->ll);
    return spec;
}
