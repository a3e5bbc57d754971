// The staging directory: per-process working directories of the client below
// one private root, and the removal of the directories that dead processes
// left behind.
//
// The root is "<STAGINGDIRECTORY>/ZIM/" (the platform default "/tmp/ZIM/"
// when the option is empty).  It must be a real directory (not a symbolic
// link), owned by the effective user and closed to everyone else (no group
// or other bits); when it is missing it is made with mkdtemp beside its name
// and renamed into place, so that nobody can plant it first under the
// predictable name.  Everything below it is reached with openat and
// O_NOFOLLOW from the root's descriptor; nothing is handed to a shell.
#pragma once

// Code of a staging root that exists but is not private (a link, another
// owner, or group or other permission bits).
constexpr int STAGING_RC_NOT_PRIVATE = 106;

// The staging root, always ending in "/", in a new buffer of 1280 bytes that
// the caller frees.  *root must be null on entry (109).  102 when out of
// memory, or the platform's code for its default.
int GetStagingDir(char **root);

// Creates (when missing) "<root>psID_<pid>/<useDir>" and hands its path
// without a trailing "/" to the caller in *path (which must be null on
// entry; the caller frees it).  With cleanup non-zero the directories of dead
// processes are removed first (the result of that is ignored).  0, 109 (bad
// argument), 128 (path too long), 102 (no memory), STAGING_RC_NOT_PRIVATE,
// or the failing creation's errno.
int baGetStagingDirectory(const char *useDir, int cleanup, char **path);

// Removes the process directories of processes that no longer run below the
// staging root.  The result of the last removal (0 when nothing was
// removed), or the code of the root's lookup.
int baCleanupStagingDirectory();

// The same below the given root (a path ending in "/"): left alone unless
// the path contains "ZIM"; a missing root has nothing to clean (0); a root
// that is not private is not touched (STAGING_RC_NOT_PRIVATE).  A directory
// named "psID_<pid>" whose process runs, and anything that is not a
// directory (a symbolic link of that name included), is kept.  The removal
// never descends into a file system mounted below the directory: such a
// mount and the directories above it stay, and the removal's result is -1.
int baCleanupStagingRoot(const char *root);
