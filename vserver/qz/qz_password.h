// The password shared by the in-process snapshot-manager server and the
// client sessions that sign on to it.  It is a setting of the process:
// empty until the program sets it, and then every such session asks for a
// password as any other would.
#pragma once

#include <cstddef>

// Copies the shared password (at most 64 characters) into out, always
// terminated; an empty text when none is set or the arguments are unusable.
void qzGetPassword(char *out, size_t size);

// Sets the shared password (null or "" clears it); longer texts are cut at
// 64 characters.  The old value is wiped.
void qzSetPassword(const char *password);

// Sets the shared password from a file of the installation: its first
// line (at most 64 characters).  The file must be a regular file (a
// symbolic link is not followed) owned by the effective user and open to
// no one else (no group or other permission bits).  0; 104 without the
// file; 13 for a file refused by those rules; 109 for an empty or
// over-long first line; or the errno of a failed read.  The setting is
// left as it was on every failure.
int qzLoadPasswordFile(const char *path);
