/*
 * Translates between a version and its build number by scanning one constant table from the top,
 * in both directions. A row whose build is 0 ends each scan, so 0 can't be a real build and serves
 * as the answer for no match. vrlmVerify() runs the same lookup on the program's own version and
 * aborts when it fails.
 */
#include "foundation/version_table.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// clang-format off
const vrlmEntry vrlmTable[] = {
    {1, 5, 1, 0, 3},  {2, 5, 1, 1, 3},  {3, 5, 1, 5, 3},  {4, 5, 1, 6, 3},
    {5, 5, 2, 0, 4},  {6, 5, 2, 2, 4},  {7, 5, 1, 7, 3},  {8, 5, 2, 3, 4},
    {9, 5, 3, 0, 4},  {10, 5, 2, 4, 4}, {11, 5, 3, 2, 4}, {12, 5, 3, 3, 4},
    {13, 5, 2, 5, 4}, {14, 5, 3, 4, 4}, {15, 5, 4, 0, 4}, {16, 5, 3, 5, 4},
    {17, 5, 4, 1, 4}, {18, 5, 5, 0, 4}, {19, 5, 4, 2, 4}, {20, 5, 5, 1, 4},
    {21, 6, 1, 0, 4}, {22, 5, 5, 2, 4}, {23, 6, 1, 1, 4}, {24, 5, 4, 3, 4},
    {25, 6, 2, 0, 4}, {26, 6, 1, 2, 4}, {27, 5, 5, 3, 4}, {28, 6, 1, 3, 4},
    {29, 6, 2, 1, 4}, {30, 6, 2, 2, 4},
    {0, 0, 0, 0, 0},
};
// clang-format on

const char *vrlmGenerationName(unsigned char generation) {
    switch (generation) {
    case VRLM_GEN_OSTREL:
        return "OSTREL";
    case VRLM_GEN_PELK:
        return "PELK";
    case VRLM_GEN_ZIM:
        return "ZIM";
    case VRLM_GEN_KIV_ZIM:
        return "KIV ZIM";
    default:
        return "INVALID";
    }
}

int vrlmGetBuild(unsigned char version, unsigned char release, unsigned char level,
                 unsigned char generation) {
    // All four fields must agree: 5, 1, 0 with generation 3 gives build 1, but with generation 4
    // it gives 0.
    for (const vrlmEntry *e = vrlmTable; e->build != 0; ++e) {
        if (e->version == version && e->release == release && e->level == level &&
            e->generation == generation)
            return e->build;
    }
    return 0;
}

void vrlmGetInfo(unsigned char build, unsigned char levelByte, vrlmInfo *info) {
    if (info == nullptr)
        return;
    memset(info, 0, sizeof *info);
    if (build == 0)
        return;
    for (const vrlmEntry *e = vrlmTable; e->build != 0; ++e) {
        if (e->build != build)
            continue;
        info->version = e->version;
        info->release = e->release;
        info->level = e->level;
        info->generation = e->generation;
        // One byte carries two values: 0x85 gives sublevel 5 and flag 1.
        info->sublevel = levelByte & 0x7F;
        info->flag = (levelByte & 0x80) ? 1 : 0;
        // strncpy adds no terminator when a name fills all 10 characters; the memset above has
        // already zeroed the byte after them.
        strncpy(info->generationName, vrlmGenerationName(e->generation), VRLM_GEN_NAME_LEN);
        return;
    }
}

int vrlmVerify() {
    // 6, 2, 2 with generation 4 is the row of build 30.
    int build =
        vrlmGetBuild(VRLM_OWN_VERSION, VRLM_OWN_RELEASE, VRLM_OWN_LEVEL, VRLM_OWN_GENERATION);
    // Checked in every build type: a table without the program's own version
    // must never run.
    if (!(build > 0)) {
        fprintf(stderr, "%s:%d: vrlmVerify: assertion \"build > 0\" failed\n", __FILE_NAME__,
                __LINE__);
        abort();
    }
    return build;
}
