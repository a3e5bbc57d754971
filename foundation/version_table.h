// The version table: the client's version, release and level mapped to a
// build number, and a build number back to a version record with the name of
// the product generation.
#pragma once

// One row: {build, version, release, level, generation}; a row of zeros ends
// the table.
struct vrlmEntry {
    unsigned char build;
    unsigned char version;
    unsigned char release;
    unsigned char level;
    unsigned char generation;
};

extern const vrlmEntry vrlmTable[];

// Generation codes.
constexpr unsigned char VRLM_GEN_OSTREL = 1;
constexpr unsigned char VRLM_GEN_PELK = 2;
constexpr unsigned char VRLM_GEN_ZIM = 3;
constexpr unsigned char VRLM_GEN_KIV_ZIM = 4;

// Longest generation name, without its terminator.
constexpr unsigned VRLM_GEN_NAME_LEN = 10;

struct vrlmInfo {
    unsigned char version;
    unsigned char release;
    unsigned char level;
    unsigned char sublevel;
    unsigned char generation;
    char generationName[VRLM_GEN_NAME_LEN + 1];
    unsigned char flag;
};

// This program's own version.
constexpr unsigned char VRLM_OWN_VERSION = 6;
constexpr unsigned char VRLM_OWN_RELEASE = 2;
constexpr unsigned char VRLM_OWN_LEVEL = 2;
constexpr unsigned char VRLM_OWN_GENERATION = VRLM_GEN_KIV_ZIM;

// The build number of the matching row, or 0.
int vrlmGetBuild(unsigned char version, unsigned char release, unsigned char level,
                 unsigned char generation);

// Clears info; when the table has the build, fills version, release, level
// and generation from its row, the sublevel from the low 7 bits of levelByte,
// the flag from its top bit, and the generation's name.  An unknown build
// leaves info all zero.
void vrlmGetInfo(unsigned char build, unsigned char levelByte, vrlmInfo *info);

// "OSTREL", "PELK", "ZIM", "KIV ZIM", or "INVALID" for any other code.
const char *vrlmGenerationName(unsigned char generation);

// The build number of this program's own version; stops the program when the
// table lacks it (a build error).
int vrlmVerify();
