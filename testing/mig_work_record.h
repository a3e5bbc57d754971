// The work record of a migration of one file as the migration engine fills
// it before its prepare: the file system and the path, no descriptor, the
// session and no token.  The caller sets the object's id.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "hsm/dmapi/mig_file.h"

namespace vudtest {

inline std::unique_ptr<mkMigFile> newMigWorkRecord(const std::string &fs, const std::string &path,
                                                   dm_sessid_t sid) {
    std::unique_ptr<mkMigFile> rec(new mkMigFile{});
    snprintf(rec->fsName, sizeof rec->fsName, "%s", fs.c_str());
    snprintf(rec->path, sizeof rec->path, "%s", path.c_str());
    rec->fd = -1;
    rec->sid = sid;
    rec->token = DM_NO_TOKEN;
    return rec;
}

} // namespace vudtest
