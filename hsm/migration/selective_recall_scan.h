// The directory listing of the selective recall walk, kept apart from the
// DMAPI headers (both layers name a record migStatus).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct fileSpec_t;
struct policyObject_t;

struct QvcDirEntry {
    std::string name;   // with its leading delimiter
    uint16_t typeWord;  // the entry's Attrib::attrFlags
    bool mountPoint;    // the scan marked it a mount point
};

// The entries of the directory fs + hl of spec: its files into files and,
// when dirs is given, its directories into dirs.  With name ("/name") only
// the entry of that name is read, as the listing of the whole directory
// gives it (nothing when the directory no longer holds it).  0, or the
// scan's code (106: access denied).
int qvcListDirectory(policyObject_t *policy, const fileSpec_t *spec,
                     std::vector<QvcDirEntry> *files, std::vector<QvcDirEntry> *dirs,
                     const char *name = nullptr);
