// Answers of this platform to functions that other platforms implement, and
// the default message-catalogue names.
#pragma once

// Default message catalogue file name "vudclientV3.cat" into out; returns out.
char *getDefaultLangRepos(char *out, int, char *);
// Default language abbreviation "enu" into out; returns out.
char *getDefaultLangAbbrev(char *out);
// No language packs on this platform: 0.
int queryRegistryForLanguages();

int psStoreSchedIDforCad(); // 0
int psReplaceOnReboot();    // 0
int psCheckDescLength();    // 0
int psIsJournalSupported(); // 0: no journal daemon
int psRunningWinPEMode();   // 0
int psValidOsLevel();       // 1: every level is valid
int psGetVudEnvVar();       // 1
// 1 when the low byte of flag is 1, else 0.
int psSelEncodePattern(int flag);
void psRebootMachine();    // nothing
void psOutOfMemoryAbort(); // nothing
