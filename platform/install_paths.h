// Where things live on this platform: the default staging directory, the
// installation directory of the backup-archive programs, and the checked path
// of a privileged auxiliary program.
#pragma once

#include "messages/trace.h"

constexpr const char PS_DEFAULT_STAGING_DIR[] = "/tmp/ZIM/";
constexpr const char PS_DEFAULT_BA_DIR[] = "/opt/velmar/zim/client/ba/bin/";

// *dir = a new copy (vudMalloc; the caller frees it) of the default staging
// directory.  109 when dir is null or *dir is already set (nothing is
// allocated), 102 when memory is short, else 0.  Nothing is created.
int psGetDefaultStagingDir(char **dir);

// The installation directory with a trailing "/": VUD_DIR when it is set and
// not empty (through secure_getenv, so never for a set-id program), else
// PS_DEFAULT_BA_DIR.  0; 109 for a null buffer or when the directory and its
// "/" do not fit in size bytes (the buffer is then empty).
int psGetBADir(char *buffer, unsigned size);

// Builds in path (PATH_MAX bytes) the directory, a "/" when it does not end
// with one, and program, and checks the file: dir for the application-
// programming-interface client (ctCLAPI), the running program's directory
// for every other client.  stat failing: ENOENT 160, EACCES 161, otherwise
// 138 (also for a path that does not fit or an unknown program directory).
// The file must be owned by root and set-user-id (else 138) and executable by
// the caller (else 161).  0 when it may be started.
int GetProgramPath(cliType_t client, const char *dir, const char *program, char *path);
