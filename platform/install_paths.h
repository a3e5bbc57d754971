// Where the backup-archive programs are installed.
#pragma once

// The installation directory used when VUD_DIR does not name one.
constexpr const char PS_DEFAULT_BA_DIR[] = "/opt/velmar/zim/client/ba/bin/";

// Writes the installation directory with a trailing "/" into buffer (size
// bytes; a directory that does not fit is cut): the value of VUD_DIR when it
// is set and not empty, else PS_DEFAULT_BA_DIR.  Returns 0.
int psGetBADir(char *buffer, unsigned size);
