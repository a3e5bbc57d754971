// The option values that the file-system functions of the platform layer
// read: NFSTIMEOUT, FOLLOWSYMBOLIC, the VIRTUALMOUNTPOINT and AUTOMOUNT lists
// and the EXCLUDE.FS test of the include-exclude object.
//
// Every reader in mount_table.cpp, stat_timeout.cpp and automount.cpp goes
// through these functions, so the one place that knows where the values live
// is fs_option_values.cpp.  The values are kept here, set by the program
// (and the tests) through the setters, until the client option object
// carries them; the getters are then pointed at it.
#pragma once

// Seconds after which a stat of a path gives up; 0 means wait for ever.
unsigned fsOptNfsTimeout();
// 1 when symbolic links to directories are followed (FOLLOWSYMBOLIC).
int fsOptFollowSymbolic();
// The i-th VIRTUALMOUNTPOINT / AUTOMOUNT path in option order, null past the
// last one.
const char *fsOptVirtualMountPoint(unsigned i);
const char *fsOptAutomount(unsigned i);
// The EXCLUDE.FS test of the include-exclude object for a mount point: 3 when
// the file system is included, 0 when an exclusion pattern matches it.
int fsOptCheckFsExclude(const char *mountPoint);

// Setters.  The lists are null-terminated arrays that the caller keeps alive
// while they are set (null: empty list).  The EXCLUDE.FS patterns use "*"
// for any run of characters and "?" for one character.
void fsOptSetNfsTimeout(unsigned seconds);
void fsOptSetFollowSymbolic(int follow);
void fsOptSetVirtualMountPoints(const char *const *paths);
void fsOptSetAutomounts(const char *const *paths);
void fsOptSetFsExcludes(const char *const *patterns);
