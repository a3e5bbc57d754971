// The option values that the file-system functions of the platform layer
// read: NFSTIMEOUT, FOLLOWSYMBOLIC, the VIRTUALMOUNTPOINT and AUTOMOUNT lists
// and the EXCLUDE.FS test of the include-exclude object.
//
// Every reader in mount_table.cpp, stat_timeout.cpp and automount.cpp goes
// through these functions; they read the process's option object (optionsP)
// and give the defaults while there is none: no time-out, links not
// followed, empty lists, every file system included.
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
