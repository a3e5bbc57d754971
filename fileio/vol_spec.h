// The volume spec that the path parsers fill.
#pragma once

#include <climits>

struct volSpec_t {
    char dirDelimiter;             // the directory-separator character, '/' here
    char fileSpace[PATH_MAX] = {}; // the file space the last parse found
};

// Stores the file-space name (null: empty) in the volume spec; a
// name longer than the field is cut.  A null vol is ignored.
void fmSetVolFileSpace(volSpec_t *vol, const char *fileSpace);
