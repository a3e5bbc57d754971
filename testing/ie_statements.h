// Adding include-exclude statements in tests without an option line: the
// statement as AddIncludeExcludeEntry makes it, with the class and line an
// option line would have given it.
#pragma once

#include <cstdint>

#include "foundation/strings.h"
#include "options/option_object.h"
#include "restore/incl_excl.h"

namespace vudtest {

// Adds the statement (compiled, at the head of its list) and returns it;
// null when it was refused.
inline mxInclExcl *addStatement(clientOptions *opts, uint16_t mode, uint8_t function,
                                const char *pattern, const char *mgmtClass = nullptr,
                                uint16_t line = 0, uint16_t sourceKind = 0) {
    if (inclExclObj::AddIncludeExcludeEntry(opts, 1, pattern, mode, function, sourceKind, 0, 0,
                                            1) != 0)
        return nullptr;
    inclExclObj *ie = opts->inclExcl;
    bool systemKind = function == MX_FUNC_SYSTEMOBJECT || function == MX_FUNC_SYSTEMSTATE ||
                      function == MX_FUNC_SYSTEMSERVICE;
    mxInclExcl *e = systemKind ? ie->fileInExList : *ie->anchor;
    if (e != nullptr && mgmtClass != nullptr && mgmtClass[0] != '\0') {
        e->mgmtClassName = StrDup(mgmtClass);
        StrUpper7Bit(e->mgmtClassName);
        e->lineNumber = line;
    }
    return e;
}

} // namespace vudtest
