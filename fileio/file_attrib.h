// Attributes of a local object as the file-access layer reports them.
#pragma once

#include <cstdint>

struct fileSpec_t;
struct Attrib;

// Object-type flags that fioGetAttrib sets in Attrib::attrFlags.
constexpr uint16_t ATTRIB_KIND_FILE = 0x01;
constexpr uint16_t ATTRIB_KIND_DIR = 0x02;
constexpr uint16_t ATTRIB_FLAG_DIR_NO_MOUNTS = 0x08; // a directory without a mount-entry list

// Fills the attribute record of the object the file spec names (its full
// name: file space, path and name): stat when follow is 1, lstat otherwise.
// A symbolic link that is not followed shows as flags 0x11, a directory as
// 0x0A, anything else as 0x01.  A local object gets platform code 12, build
// level 30, modification level 3 and dependent type 8.  0, or TransErrno of the failure (104 not
// found, 106 access denied, ...).
int fioGetAttrib(fileSpec_t *spec, Attrib *attrib, int follow);

// 1: every file system is case-sensitive on this platform.
int fioFsIsCaseSensitive(uint32_t typeCode, const char *typeName, int ignored);

// When the path is one of the VIRTUALMOUNTPOINT paths, fsIsVmpValid of it
// (following symbolic links as FOLLOWSYMBOLIC says, without messages); 0 when
// it is none of them.
int fioCheckIfVmp(const char *path);

// When path begins with the cell-relative prefix "/.:/" or "/:/", writes the
// real directory of the prefix followed by the rest of the path to out (room
// for PATH_MAX bytes); otherwise, or when the prefix cannot be entered, out is
// left untouched.  The working directory is the same afterwards.  Returns 0.
int fioFileSpaceExpand(const char *path, char *out);
