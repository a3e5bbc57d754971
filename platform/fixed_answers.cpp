/*
 * Gives this platform's constant results; only psSelEncodePattern depends on its argument's value.
 */
#include "platform/fixed_answers.h"

#include <cstring>

// The second and third parameters are ignored, and out needs room for 16 bytes.
char *getDefaultLangRepos(char *out, int, char *) {
    if (out)
        strcpy(out, "vudclientV3.cat");
    return out;
}

char *getDefaultLangAbbrev(char *out) {
    if (out)
        strcpy(out, "enu");
    return out;
}

int queryRegistryForLanguages() {
    return 0;
}

int psStoreSchedIDforCad() {
    return 0;
}
int psReplaceOnReboot() {
    return 0;
}
int psCheckDescLength() {
    return 0;
}
int psIsJournalSupported() {
    return 0;
}
int psRunningWinPEMode() {
    return 0;
}
int psValidOsLevel() {
    return 1;
}
int psGetVudEnvVar() {
    return 1;
}
int psSelEncodePattern(int flag) {
    // Higher bits do not count: 0x101 gives 1, while 0x102 gives 0.
    return (flag & 0xFF) == 1 ? 1 : 0;
}
void psRebootMachine() {}
void psOutOfMemoryAbort() {}
