// One-call uses of the file object (JyxpsFile) for code that cannot take
// its header (the directory object of fileio/dir_object.h names its
// enumerations alike): each makes an object for the path, does the one
// thing and lets it go, through the root daemon where the object's routing
// says so.
#pragma once

// Whether the calls of a file object of path opened read-only go to the
// root daemon.
bool jyxpsRpcNeeded(const char *path);
// Opens path read-only, created when missing (exclusive: it must not exist
// yet) with the permission bits, and closes it.  0, or -1 with errno.
int jyxpsCreateEmpty(const char *path, bool exclusive, unsigned permissions);
// Removes path.  0, or -1 with errno.
int jyxpsUnlink(const char *path);
