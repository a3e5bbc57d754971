// The contents of the option table: the keyword table, the option rows, the
// value keyword lists, and the communication-method and language tables.
#include "options/option_table.h"

#include "options/option_callbacks.h"
#include "options/option_object.h"
#include "restore/incl_excl.h"

#include <cstddef>

// ---- Value keyword lists ---------------------------------------------------------

const keywordListEntry passAccList[] = {{"PROMPT", 1, 0}, {"GENERATE", 1, 1}, {nullptr, 0, 0}};

// The numbers are this list's own and must not be mixed with those of passAccList: GENERATE is 2
// here and 1 there, while 1 means SAVE here. The three words begin with different letters, so a
// minimum of one letter leaves no doubt: S can only be SAVE.
const keywordListEntry encAccList[] = {
    {"PROMPT", 1, 0}, {"SAVE", 1, 1}, {"GENERATE", 1, 2}, {nullptr, 0, 0}};

// Both words need three letters, so DES gives 0 and AES gives 1. Because DES56 is 0, a field that
// was merely cleared to zero reads as DES56 and cannot be told from one that was set to it.
const keywordListEntry encTypeList[] = {{"DES56", 3, 0}, {"AES128", 3, 1}, {nullptr, 0, 0}};

// Many words fold onto three values: 0, 1 and 4, with 2 and 3 left out. getKeywordString returns
// the first row with a value, so OFF, BASIC and MAXIMUM must stay ahead of their synonyms to
// remain the names for 0, 1 and 4. The shared word macros would change what is accepted:
// OPT_NO_WORDS takes OFF from two letters where this list wants three, and OPT_YES_WORDS would add
// the word 1. Note that 10-4 means 1 but 11 means 4.
const keywordListEntry auditModes[] = {
    {"OFF", 3, 0},       {"NOPE", 4, 0},         {"FALSE", 1, 0}, {"NO", 1, 0},
    {"NOWAYMAN", 8, 0},  {"NON", 3, 0},          {"NEIN", 4, 0},  {"0", 1, 0},
    {"UNCOOL", 6, 0},    {"NEGATIVE", 8, 0},     {"BOGUS", 5, 0}, {"BASIC", 5, 1},
    {"YES", 3, 1},       {"YUP", 3, 1},          {"TRUE", 1, 1},  {"ON", 2, 1},
    {"YOUBETCHA", 9, 1}, {"OUI", 3, 1},          {"SI", 2, 1},    {"JA", 2, 1},
    {"COOL", 4, 1},      {"AFFIRMATIVE", 11, 1}, {"10-4", 4, 1},  {"WAY", 3, 1},
    {"EXCELLENT", 9, 1}, {"BODACIOUS", 9, 1},    {"SURE", 4, 1},  {"MAXIMUM", 3, 4},
    {"FULL", 4, 4},      {"UBER", 4, 4},         {"11", 2, 4},    {nullptr, 0, 0}};

// The yes and no words that follow the first rows of several lists.
#define OPT_YES_WORDS(v)                                                                           \
    {"YUP", 3, v}, {"TRUE", 1, v}, {"ON", 2, v}, {"YOUBETCHA", 9, v}, {"OUI", 3, v}, {"SI", 2, v}, \
        {"JA", 2, v}, {"1", 1, v}, {"COOL", 4, v}, {"AFFIRMATIVE", 11, v}, {"10-4", 4, v},         \
        {"WAY", 3, v}, {"EXCELLENT", 9, v}, {"BODACIOUS", 9, v}, {                                 \
        "SURE", 4, v                                                                               \
    }
// Expands to ten rows that all carry v, so a list can give the no words whatever number it uses: 0
// in renameList and 3 in replList. There is no comma after the last row, so the place of use has
// to supply it. The plain word NO is left out and belongs in the list itself, ahead of this macro,
// so that it stays the name found for v. NOPE and NON ask for their full length, which leaves N
// and NO to that earlier row.
#define OPT_NO_WORDS(v)                                                                            \
    {"NOPE", 4, v}, {"FALSE", 1, v}, {"OFF", 2, v}, {"NOWAYMAN", 8, v}, {"NON", 3, v},             \
        {"NEIN", 4, v}, {"0", 1, v}, {"UNCOOL", 6, v}, {"NEGATIVE", 8, v}, {                       \
        "BOGUS", 5, v                                                                              \
    }

// YES, NO and PROMPT stand before the synonyms because getKeywordString stops at the first row
// with the wanted value: 1 shows as YES, not YUP, and 0 as NO, not NOPE. PROMPT is a third state
// with value 2, so code that only tests for nonzero would take it for YES.
const keywordListEntry renameList[] = {{"YES", 1, 1},    {"NO", 1, 0},    {"PROMPT", 1, 2},
                                       OPT_YES_WORDS(1), OPT_NO_WORDS(0), {nullptr, 0, 0}};

// The yes and no words keep the values 1 and 0, and 2 is the extra mode. DISKCACHEMETHOD needs ten
// letters: DISKCACHEM is long enough, DISKCACHE is one letter short.
const keywordListEntry memEffModes[] = {
    {"NO", 1, 0},     {"YES", 1, 1},   {"DISKCACHEMETHOD", 10, 2},
    OPT_YES_WORDS(1), OPT_NO_WORDS(0), {nullptr, 0, 0}};

// No row here gives 0, and NO is 3, so the value cannot be tested as true or false; compare it
// with the exact number. The macros are given 2 and 3 to agree with YES and NO: TRUE yields 2 just
// as YES does, and FALSE yields 3. A single A can only mean ALL, since AFFIRMATIVE must be written
// out in full.
const keywordListEntry replList[] = {{"YES", 1, 2},  {"NO", 1, 3},     {"PROMPT", 1, 1},
                                     {"ALL", 1, 4},  OPT_YES_WORDS(2), OPT_NO_WORDS(3),
                                     {nullptr, 0, 0}};

#undef OPT_YES_WORDS
#undef OPT_NO_WORDS

// YES is 0 and NO is 2, so this value does not read as a boolean either, and a zeroed field means
// YES. NOREBOOT needs three letters so that N and NO stay with the NO row; NOR is the shortest
// form that selects 1.
const keywordListEntry autodeployList[] = {
    {"YES", 1, 0}, {"NO", 1, 2}, {"NOREBOOT", 3, 1}, {nullptr, 0, 0}};

// The values work as two bits: SCHEDULE is 1, WEBCLIENT is 2, and the two-word entry is 3, which
// is 1 | 2. The combined row also gives getKeywordString a name for 3; without it the answer would
// be "Unknown". A further mode would need the value 4 to keep the bits separate.
const keywordListEntry cadModeNames[] = {{"NONE", 4, 0},
                                         {"SCHEDULE", 5, 1},
                                         {"WEBCLIENT", 5, 2},
                                         {"SCHEDULE WEBCLIENT", 19, 3},
                                         {nullptr, 0, 0}};

// The order of rows does not matter for matching here, as the words share no first letter. It
// would matter for display only if two rows had the same value.
const keywordListEntry clientGuiList[] = {{"STANDARD", 2, 0}, {"PINDLE", 2, 1}, {nullptr, 0, 0}};

const keywordListEntry methodList[] = {
    {"NONE", 4, 0}, {"INCREMENTAL", 4, 1}, {"SELECTIVE", 3, 2}, {"IMAGE", 2, 3}, {nullptr, 0, 0}};

// Both words begin with S, so two letters are the least that can separate them: SH gives 1 and ST
// gives 0. The row order is not the value order, so the value must not be used as an index into
// this array.
const keywordListEntry optFormList[] = {{"SHORT", 2, 1}, {"STANDARD", 2, 0}, {nullptr, 0, 0}};

// Values start at 1, which leaves 0 free of any name: getKeywordString answers "Unknown" for it.
// PO and PR are the shortest forms, because P alone would fit both words.
const keywordListEntry schedModeList[] = {{"POLLING", 2, 1}, {"PROMPTED", 2, 2}, {nullptr, 0, 0}};

// SERVERONLY is accepted from SERVERO on, so the bare word SERVER, with six letters, falls short
// of the minimum. CLIENT needs just its first letter. As in schedModeList, 0 has no name here.
const keywordListEntry sessInitList[] = {{"CLIENT", 1, 1}, {"SERVERONLY", 7, 2}, {nullptr, 0, 0}};

// The values are not consecutive: 1 and 2 have no row, so a field holding either would be shown as
// "Unknown". LINUX is the shortest form of LINUX_LVM, the five letters before the underscore.
const keywordListEntry snapProviderNames[] = {{"NONE", 4, 0}, {"LINUX_LVM", 5, 3}, {nullptr, 0, 0}};

// FI and FU separate the two words in F. HYPERVFULL has exactly ten letters and a minimum of ten,
// so it has no short form.
const keywordListEntry vmBackupTypeList[] = {
    {"FILE", 2, 2}, {"FULLVM", 2, 1}, {"HYPERVFULL", 10, 3}, {nullptr, 0, 0}};

// NBD is also the beginning of NBDSSL, so the longer word asks for four letters: NBD gives 4 and
// NBDS gives 5. Lowering that minimum to three would make NBD fit both rows and leave the result
// to their order.
const keywordListEntry vmBackVcbTransportList[] = {
    {"SAN", 3, 1},    {"LAN", 3, 2},   {"HOTADD", 3, 3}, {"NBD", 3, 4},
    {"NBDSSL", 4, 5}, {"RETRY", 3, 6}, {nullptr, 0, 0}};

// V alone fits both words, so two letters are required: VC gives 1 and VS gives 2. The value 0 has
// no name in this list.
const keywordListEntry vmFullBackupTypeList[] = {{"VCB", 2, 1}, {"VSTOR", 2, 2}, {nullptr, 0, 0}};

// ---- Communication methods and languages -------------------------------------------

const optCommMethodEntry optCommMethodTable[] = {
    {0, 0x200008AF, "TCPIP", 3, 1, "TCP/IP"},
    {1, 0x200008AF, "V6TCPIP", 3, 6, "V6TCP/IP"},
    {2, 0x00000004, "NAMEDPIPES", 4, 2, "Named Pipe"},
    {3, 0x20000984, "SHAREDMEM", 5, 3, "Shared Memory"},
    {4, 0x00000004, "ZIMEM", 3, 5, "Thread Shared Memory"},
    {5, 0, "", 0, 0, "INVALID"}};

// The rows match optCommMethodTable in index, keyword and method number; what differs is the
// platform masks. The two TCP/IP rows lose the bit 0x08, and ZIMEM has the mask 0, which shares a
// bit with no platform. For this build, 0x200008A7 & 0x10000E02 is 0x802 and the SHAREDMEM mask
// leaves 0x800, while NAMEDPIPES leaves 0. Keep index and method apart: V6TCPIP has index 1 but
// method 6. The INVALID row has to stay last, since its index ends a walk through the table.
const optCommMethodEntry optLanFreeCommMethodTable[] = {
    {0, 0x200008A7, "TCPIP", 3, 1, "TCP/IP"},
    {1, 0x200008A7, "V6TCPIP", 3, 6, "V6TCP/IP"},
    {2, 0x00000004, "NAMEDPIPES", 4, 2, "Named Pipe"},
    {3, 0x20000984, "SHAREDMEM", 5, 3, "Shared Memory"},
    {4, 0, "ZIMEM", 3, 5, "Thread Shared Memory"},
    {5, 0, "", 0, 0, "INVALID"}};

// American English appears twice on purpose of the search: row 2 is met first when enu or ameng is
// looked up, and row 14 is where a search that matched nothing stops, so the result is still a
// usable language. The index therefore tells a named language from the fallback. A new language
// has to go before the last row, and that row's index and OPT_LANG_DEFAULT_INDEX must then change
// together, or the search would stop at the wrong row.
const optLangEntry optLangTable[] = {
    {0, "chs", "schinese"}, {1, "cht", "tchinese"}, {2, "enu", "ameng"},
    {3, "fra", "french"},   {4, "deu", "german"},   {5, "ita", "italian"},
    {6, "jpn", "japanese"}, {7, "kor", "korean"},   {8, "ptb", "bportuguese"},
    {9, "esp", "spanish"},  {10, "csy", "czech"},   {11, "hun", "hungarian"},
    {12, "plk", "polish"},  {13, "rus", "russian"}, {14, "enu", "ameng"}};

// ---- Keyword table -------------------------------------------------------------------

// Keyword, minimum abbreviation, id, kind (0 client only, 1 the server may
// set it, 2 command parameter), reserved.  Lookup takes the first row that
// accepts a word, so the order decides between ambiguous short words.
const optSharedOptionTableEntry_t optSharedOptionTable[] = {
    {"ACTIVATEKEY", 8, 439, 0, 0},
    {"ADLOCATION", 5, 773, 2, 0},
    {"AFSBACKUPMNTPNT", 4, 122, 0, 0},
    {"ALL", 2, 401, 2, 0},
    {"ALLOWWILDCARDCH", 15, 438, 0, 0},
    {"ARCHMC", 5, 402, 0, 0},
    {"ARCHSYMLINKASFILE", 8, 205, 1, 0},
    {"ASNODENAME", 6, 700, 0, 0},
    {"ASRFILESPATH", 11, 516, 0, 0},
    {"ASRMODE", 4, 513, 0, 0},
    {"AUTOFSRENAME", 5, 481, 0, 0},
    {"AUDITLOGGING", 9, 208, 0, 0},
    {"AUDITLOGNAME", 9, 209, 0, 0},
    {"AUTOMOUNT", 5, 124, 0, 0},
    {"AUTODEPLOY", 5, 789, 0, 0},
    {"BACKMC", 4, 796, 0, 0},
    {"BACKUPDESTINATION", 10, 721, 2, 0},
    {"BACKUPREGISTRY", 7, 131, 0, 0},
    {"BACKUPSETNAME", 10, 730, 2, 0},
    {"BACKUPTYPE", 7, 717, 2, 0},
    {"BASIC", 3, 442, 2, 0},
    {"CANDIDATESINTERVAL", 11, 487, 0, 0},
    {"CASESENSITIVEAWARE", 14, 610, 1, 0},
    {"CHANGINGRETRIES", 3, 141, 1, 0},
    {"CHECKFORORPHANS", 6, 485, 0, 0},
    {"CHECKTHRESHOLDS", 6, 142, 0, 0},
    {"CLASS", 5, 500, 2, 0},
    {"CLIENTVIEW", 6, 147, 0, 0},
    {"CLUSTERDISKSONLY", 13, 611, 0, 0},
    {"CLUSTERNODE", 7, 441, 0, 0},
    {"COMMMETHOD", 5, 144, 0, 0},
    {"COLLOCATEBYFILESPEC", 3, 143, 1, 0},
    {"COMMRESTARTDURATION", 12, 145, 0, 0},
    {"COMMRESTARTINTERVAL", 12, 146, 0, 0},
    {"COMPONENTNAME", 5, 728, 2, 0},
    {"COMPRESSALWAYS", 9, 148, 1, 0},
    {"COMPRESSION", 9, 149, 1, 0},
    {"COMPUTERNAME", 5, 515, 0, 0},
    {"CONSOLE", 3, 152, 2, 0},
    {"COPYTYPE", 5, 722, 2, 0},
    {"CREATENEWBASE", 7, 627, 2, 0},
    {"DATABASE", 5, 720, 2, 0},
    {"DATACENTER", 5, 799, 1, 0},
    {"DATASTORE", 5, 801, 1, 0},
    {"DATEFORMAT", 4, 161, 0, 0},
    {"DBHOSTNAME", 7, 719, 2, 0},
    {"DBPARTITIONNAME", 12, 718, 2, 0},
    {"DEFAULTSERVER", 8, 162, 0, 0},
    {"DELETEFILES", 3, 403, 2, 0},
    {"DELTYPE", 4, 612, 2, 0},
    {"DESCRIPTION", 3, 404, 2, 0},
    {"DETAIL", 3, 405, 2, 0},
    {"DFSBACKUPMNTPNT", 4, 163, 0, 0},
    {"DFSINCLEXCL", 4, 164, 0, 0},
    {"DIFFSNAPSHOT", 12, 626, 2, 0},
    {"DIRMC", 4, 166, 1, 0},
    {"DIRSONLY", 2, 406, 2, 0},
    {"DISABLENQR", 10, 761, 1, 0},
    {"DISKBUFFSIZE", 5, 245, 0, 0},
    {"DISKCACHELOCATION", 10, 265, 1, 0},
    {"DEDUPLICATION", 6, 785, 1, 0},
    {"DEDUPCACHEPATH", 11, 780, 1, 0},
    {"DEDUPCACHESIZE", 11, 781, 1, 0},
    {"DOMAIN", 3, 167, 1, 0},
    {"DOMAIN.IMAGE", 9, 465, 1, 0},
    {"DOMAIN.NAS", 9, 499, 1, 0},
    {"DOMAIN.SNAPSHOT", 11, 765, 1, 0},
    {"DOMAIN.VMFILE", 11, 787, 1, 0},
    {"DOMAIN.VMFULL", 11, 788, 1, 0},
    {"VELQNODE", 5, 620, 0, 0},
    {"VUDTRACELISTEN", 9, 170, 0, 0},
    {"DYNAMICIMAGE", 8, 753, 2, 0},
    {"E2AOBJNAME", 11, 440, 0, 0},
    {"EDITOR", 2, 181, 0, 0},
    {"EFSDECRYPT", 5, 755, 0, 0},
    {"ENABLE8DOT3NAMESUPPORT", 16, 197, 0, 0},
    {"ENABLEARCHIVERETENTIONPROTECTION", 23, 605, 0, 0},
    {"ENABLECLIENTENCRYPTKEY", 10, 471, 1, 0},
    {"ENABLEDEDUPCACHE", 12, 784, 1, 0},
    {"ENABLELANFREE", 7, 525, 0, 0},
    {"HSMENABLEIMMEDIATEMIGRATE", 12, 482, 0, 0},
    {"ENABLESPMRETENTIONPROTECTION", 19, 319, 0, 0},
    {"ENCRYPTIONTYPE", 11, 467, 1, 0},
    {"ENCRYPTKEY", 8, 466, 1, 0},
    {"ERRORLOGMAX", 9, 614, 0, 0},
    {"ERRORLOGNAME", 9, 183, 0, 0},
    {"ERRORLOGRETENTION", 9, 184, 0, 0},
    {"ERRORPROG", 6, 185, 0, 0},
    {"EVENTLOGGING", 6, 186, 0, 0},
    {"EXCLUDE", 7, 187, 0, 0},
    {"EXCLUDE.ARCHIVE", 9, 463, 0, 0},
    {"EXCLUDE.ATTRIBUTE.SYMLINK", 22, 608, 0, 0},
    {"EXCLUDE.BACKUP", 9, 188, 0, 0},
    {"EXCLUDE.COMPRESSION", 12, 504, 0, 0},
    {"EXCLUDE.DIR", 10, 189, 0, 0},
    {"EXCLUDE.DEDUP", 10, 783, 0, 0},
    {"EXCLUDE.ENCRYPTION", 11, 470, 0, 0},
    {"EXCLUDE.FILE", 9, 190, 0, 0},
    {"EXCLUDE.FILE.BACKUP", 14, 191, 0, 0},
    {"EXCLUDE.FILE.SPACEMGMT", 14, 192, 0, 0},
    {"EXCLUDE.FS", 10, 193, 0, 0},
    {"EXCLUDE.FS.NAS", 11, 498, 1, 0},
    {"EXCLUDE.IMAGE", 9, 464, 0, 0},
    {"EXCLUDE.RESTORE", 9, 507, 0, 0},
    {"EXCLUDE.SPACEMGMT", 9, 194, 0, 0},
    {"EXCLUDE.SUBFILE", 12, 502, 0, 0},
    {"EXCLUDE.SYSTEMOBJECT", 15, 506, 0, 0},
    {"EXCLUDE.SYSTEMSERVICE", 16, 509, 0, 0},
    {"FAILOVERDISABLED", 5, 483, 0, 0},
    {"FASTQUERYBACKUP", 5, 437, 0, 0},
    {"PLBBRANCH", 3, 791, 0, 0},
    {"PLBCLIENTNAME", 3, 794, 0, 0},
    {"PLBPOLICYNAME", 3, 793, 0, 0},
    {"PLBREPOSLOCATION", 3, 790, 0, 0},
    {"PLBSERVER", 3, 792, 0, 0},
    {"PLBVOLUMENAME", 3, 795, 0, 0},
    {"FILELIST", 5, 429, 2, 0},
    {"FILENAME", 5, 200, 2, 0},
    {"FILESONLY", 6, 407, 2, 0},
    {"FILESPACE", 6, 201, 0, 0},
    {"FILTER", 6, 207, 2, 0},
    {"FOLLOWSYMBOLIC", 3, 203, 0, 0},
    {"FORCEUNLOCK", 6, 594, 2, 0},
    {"FROMDATE", 5, 408, 2, 0},
    {"FROMNODE", 5, 409, 2, 0},
    {"FROMOWNER", 5, 410, 2, 0},
    {"FROMTIME", 5, 411, 2, 0},
    {"FRSPRIMARYRESTORE", 11, 597, 0, 0},
    {"GROUPNAME", 6, 588, 2, 0},
    {"GROUPOPERATION", 6, 591, 2, 0},
    {"GROUPS", 2, 211, 0, 0},
    {"GROUPSTATE", 7, 592, 2, 0},
    {"GUITREEVIEWAFTERBACKUP", 8, 213, 0, 0},
    {"HOST", 4, 800, 1, 0},
    {"HTTPPORT", 4, 434, 0, 0},
    {"HSMDISABLEAUTOMIGDAEMONS", 8, 320, 0, 0},
    {"HSMDISTRIBUTEDRECALL", 8, 324, 0, 0},
    {"HSMEVENTDESTROY", 8, 315, 0, 0},
    {"HSMEXTOBJIDATTR", 8, 316, 0, 0},
    {"HSMGROUPEDMIGRATE", 8, 317, 0, 0},
    {"HSMIMMUTABLEFILES", 8, 318, 0, 0},
    {"HSMMULTISERVER", 8, 323, 0, 0},
    {"HSMPROGRESSIVEDAEMONSTART", 5, 325, 0, 0},
    {"HSMREPARSETAG", 13, 621, 1, 0},
    {"ICATPASSWORD", 8, 732, 0, 0},
    {"ICSSNAME", 5, 221, 0, 0},
    {"IEOBJTYPE", 6, 786, 0, 0},
    {"IFNEWER", 3, 412, 2, 0},
    {"IMAGE", 5, 517, 0, 0},
    {"IMAGEGAPSIZE", 6, 580, 0, 0},
    {"IMAGETOFILE", 7, 585, 2, 0},
    {"INACTIVE", 3, 413, 2, 0},
    {"INCLEXCL", 5, 222, 1, 0},
    {"INCLUDE", 7, 223, 0, 0},
    {"INCLUDE.ARCHIVE", 9, 460, 0, 0},
    {"INCLUDE.ATTRIBUTE.SYMLINK", 22, 609, 0, 0},
    {"INCLUDE.BACKUP", 9, 461, 0, 0},
    {"INCLUDE.COMPRESSION", 12, 503, 0, 0},
    {"INCLUDE.DEDUP", 10, 782, 0, 0},
    {"INCLUDE.ENCRYPTION", 11, 469, 0, 0},
    {"INCLUDE.FILE", 9, 224, 0, 0},
    {"INCLUDE.FS", 10, 226, 0, 0},
    {"INCLUDE.FS.NAS", 11, 497, 1, 0},
    {"INCLUDE.IMAGE", 9, 462, 0, 0},
    {"INCLUDE.SIZE", 12, 455, 0, 0},
    {"INCLUDE.SUBFILE", 12, 501, 0, 0},
    {"INCLUDE.SYSTEMOBJECT", 15, 505, 0, 0},
    {"INCLUDE.SYSTEMSTATE", 16, 508, 0, 0},
    {"INCRBYDATE", 4, 414, 2, 0},
    {"INCREMENTAL", 5, 453, 2, 0},
    {"INCRTHRESHOLD", 6, 225, 0, 0},
    {"INSTANTRESTORE", 10, 766, 2, 0},
    {"JOURNALPIPE", 9, 724, 0, 0},
    {"KERNELMESSAGES", 4, 231, 0, 0},
    {"LANGUAGE", 4, 242, 0, 0},
    {"LANFREECOMMMETHOD", 8, 526, 0, 0},
    {"LANFREESHMPORT", 8, 528, 0, 0},
    {"LANFREETCPPORT", 11, 527, 0, 0},
    {"LANFREETCPSERVERADDRESS", 11, 529, 0, 0},
    {"LARGECOMMBUFFERS", 8, 244, 0, 0},
    {"LATEST", 3, 415, 2, 0},
    {"LOCALBACKUPSET", 11, 511, 0, 0},
    {"LOCATION", 3, 454, 2, 0},
    {"LOGO", 4, 243, 0, 0},
    {"MAKESPARSEFILE", 6, 253, 0, 0},
    {"MANAGEDSERVICES", 8, 494, 1, 0},
    {"MAXCANDPROCS", 7, 488, 1, 0},
    {"MAXCMDRETRIES", 7, 256, 1, 0},
    {"MAXMIGRATORS", 7, 486, 1, 0},
    {"MAXRECALLDAEMONS", 7, 257, 0, 0},
    {"MAXRECONCILEPROC", 7, 258, 0, 0},
    {"MAXTHRESHOLDPROC", 4, 259, 0, 0},
    {"MEMORYEFFICIENTBACKUP", 8, 264, 1, 0},
    {"MIGRATEENCRYPTKEY", 10, 472, 0, 0},
    {"MIGFILEEXPIRATION", 4, 260, 0, 0},
    {"MIGRATESERVER", 4, 261, 0, 0},
    {"MINMIGFILESIZE", 4, 432, 0, 0},
    {"MINRECALLDAEMONS", 4, 262, 0, 0},
    {"MODE", 4, 450, 2, 0},
    {"METHOD", 4, 767, 1, 0},
    {"MONITOR", 3, 495, 2, 0},
    {"NAMEDPIPENAME", 3, 271, 0, 0},
    {"NASNODENAME", 4, 496, 0, 0},
    {"NFSTIMEOUT", 7, 282, 1, 0},
    {"NODENAME", 3, 276, 0, 0},
    {"NOJOURNAL", 3, 459, 2, 0},
    {"NOPROMPT", 3, 416, 2, 0},
    {"NOSNAPRESTORE", 7, 729, 0, 0},
    {"NOTRACE", 3, 417, 2, 0},
    {"NUMBERFORMAT", 3, 277, 0, 0},
    {"NWEXITNLMPROMPT", 10, 280, 0, 0},
    {"NWIGNORECOMPRESSBIT", 11, 281, 0, 0},
    {"NWIPCPORT", 9, 600, 0, 0},
    {"NWPWFILE", 5, 278, 0, 0},
    {"NWUSER", 4, 279, 0, 0},
    {"OBJTYPE", 4, 613, 2, 0},
    {"OFF", 2, 418, 2, 0},
    {"ON", 2, 419, 2, 0},
    {"OPTFILE", 7, 292, 0, 0},
    {"OPTIONFORMAT", 7, 291, 0, 0},
    {"OVERLAPRECALL", 2, 433, 0, 0},
    {"OFFLOADNODENAME", 11, 768, 1, 0},
    {"PASSWORD", 3, 302, 0, 0},
    {"PASSWORDACCESS", 9, 303, 0, 0},
    {"PASSWORDDIR", 11, 304, 0, 0},
    {"PICK", 2, 420, 2, 0},
    {"PITDATE", 4, 426, 2, 0},
    {"PITTIME", 4, 427, 2, 0},
    {"POSTNSCHEDULECMD", 7, 306, 1, 0},
    {"POSTSCHEDULECMD", 6, 307, 1, 0},
    {"POSTSNAPSHOTCMD", 8, 579, 1, 0},
    {"PP", 2, 421, 2, 0},
    {"PRENSCHEDULECMD", 6, 308, 1, 0},
    {"PRESCHEDULECMD", 5, 309, 1, 0},
    {"PRESERVELASTACCESSDATE", 10, 584, 1, 0},
    {"PRESERVEPATH", 6, 421, 2, 0},
    {"PRESNAPSHOTCMD", 7, 578, 1, 0},
    {"PREVIEW", 4, 723, 2, 0},
    {"PROCESSORUTILIZATION", 9, 310, 0, 0},
    {"QUERYDETAIL", 11, 778, 2, 0},
    {"QUERYSCHEDPERIOD", 8, 321, 1, 0},
    {"QUERYSUMMARY", 12, 777, 2, 0},
    {"QUIET", 5, 322, 1, 0},
    {"RECONCILEINTERVAL", 4, 331, 0, 0},
    {"REMOVEOPERANDLIMIT", 8, 270, 2, 0},
    {"REPLACE", 3, 334, 0, 0},
    {"RESETARCHIVEATTRIBUTE", 16, 596, 1, 0},
    {"RESOURCEUTILIZATION", 6, 313, 1, 0},
    {"RESTART", 7, 422, 2, 0},
    {"RESTORECHECKSTUBACCESS", 16, 763, 0, 0},
    {"RESTOREMIGSTATE", 4, 335, 0, 0},
    {"RETRYPERIOD", 6, 336, 1, 0},
    {"REVOKEREMOTEACCESS", 6, 436, 0, 0},
    {"RMSLIST", 7, 762, 2, 0},
    {"RUNASSERVICE", 6, 337, 0, 0},
    {"SCHEDCMDDISABLED", 9, 490, 0, 0},
    {"SCHEDCMDEXCEPTION", 9, 774, 0, 0},
    {"SCHEDLOGMAX", 9, 615, 0, 0},
    {"SCHEDLOGNAME", 9, 342, 0, 0},
    {"SCHEDLOGRETENTION", 9, 343, 0, 0},
    {"SCHEDMODE", 8, 344, 1, 0},
    {"SCHEDRESTRETRDISABLED", 14, 741, 0, 0},
    {"SCROLLLINES", 7, 346, 1, 0},
    {"SCROLLPROMPT", 7, 347, 1, 0},
    {"SERVERNAME", 2, 348, 0, 0},
    {"SESSIONINITIATION", 8, 351, 0, 0},
    {"SHMPORT", 4, 349, 0, 0},
    {"SHMQUEUENAME", 4, 350, 0, 0},
    {"SHOWMEMBERS", 5, 590, 2, 0},
    {"SIZE", 4, 456, 0, 0},
    {"SKIPACL", 7, 725, 0, 0},
    {"SKIPACLUPDATECHECK", 8, 726, 0, 0},
    {"SKIPMIGRATED", 5, 314, 0, 0},
    {"SKIPNTPERMISSIONS", 7, 430, 0, 0},
    {"SKIPMISSINGSYSWFILES", 8, 797, 1, 0},
    {"SKIPNTSECURITYCRC", 7, 431, 0, 0},
    {"SNAPDIFF", 5, 625, 2, 0},
    {"SNAPSHOTCACHELOCATION", 14, 577, 1, 0},
    {"SNAPSHOTCACHESIZE", 14, 576, 1, 0},
    {"SNAPSHOTFSIDLERETRIES", 15, 583, 1, 0},
    {"SNAPSHOTFSIDLEWAIT", 15, 582, 1, 0},
    {"SNAPSHOTID", 10, 769, 2, 0},
    {"SNAPSHOTPOLICY", 11, 770, 1, 0},
    {"SNAPSHOTPROVIDERFS", 17, 751, 1, 0},
    {"SNAPSHOTPROVIDERIMAGE", 17, 752, 1, 0},
    {"SNAPSHOTROOT", 9, 593, 2, 0},
    {"SRVOPTSETENCRYPTIONDISABLED", 12, 775, 0, 0},
    {"SRVPREPOSTSCHEDDISABLED", 13, 740, 0, 0},
    {"SRVPREPOSTSNAPDISABLED", 13, 742, 0, 0},
    {"SSL", 3, 745, 0, 0},
    {"STAGINGDIRECTORY", 10, 776, 1, 0},
    {"STREAMSEQ", 3, 484, 0, 0},
    {"SUBDIR", 2, 356, 1, 0},
    {"SUBFILEBACKUP", 8, 477, 1, 0},
    {"SUBFILECACHEPATH", 13, 478, 1, 0},
    {"SUBFILECACHESIZE", 13, 479, 1, 0},
    {"TAPEPROMPT", 5, 361, 1, 0},
    {"TCPADMINPORT", 7, 373, 0, 0},
    {"TCPBUFFSIZE", 4, 362, 0, 0},
    {"TCPCADADDRESS", 7, 701, 0, 0},
    {"TCPCLIENTADDRESS", 10, 363, 0, 0},
    {"TCPCLIENTPORT", 10, 364, 0, 0},
    {"TCPDEBUG", 4, 365, 0, 0},
    {"TCPNODELAY", 4, 366, 0, 0},
    {"TCPPORT", 4, 367, 0, 0},
    {"TCPRECVDELAY", 9, 378, 1, 0},
    {"TCPSENDDELAY", 9, 379, 1, 0},
    {"TCPSERVERADDRESS", 4, 368, 0, 0},
    {"TCPWINDOWSIZE", 4, 369, 0, 0},
    {"TESTFLAGS", 2, 370, 0, 0},
    {"TFLAGS", 2, 371, 0, 0},
    {"TIMEFORMAT", 4, 372, 0, 0},
    {"TOC", 3, 451, 2, 0},
    {"TODATE", 3, 423, 2, 0},
    {"TOTIME", 3, 424, 2, 0},
    {"TRACE", 5, 400, 2, 0},
    {"TRACEFILE", 7, 374, 0, 0},
    {"TRACEFLAGS", 7, 375, 1, 0},
    {"TRACEMAX", 6, 376, 1, 0},
    {"TRACESEGSIZE", 6, 380, 1, 0},
    {"TRAVERSE", 3, 206, 2, 0},
    {"TRUSTEDINTERFACE", 1, 731, 2, 0},
    {"TXNBYTELIMIT", 4, 377, 1, 0},
    {"TYPE", 4, 551, 2, 0},
    {"USEDIRECTORY", 6, 512, 0, 0},
    {"USELARGEBUFFERS", 6, 381, 0, 0},
    {"USERS", 4, 382, 0, 0},
    {"USEUNCNAMES", 6, 383, 0, 0},
    {"USEUNICODEFILENAMES", 11, 428, 0, 0},
    {"V2ARCHIVE", 2, 492, 2, 0},
    {"VERBOSE", 2, 391, 1, 0},
    {"VERIFYIMAGE", 7, 586, 2, 0},
    {"VIRTUALFSNAME", 8, 589, 2, 0},
    {"VIRTUALMOUNTPOINT", 8, 393, 0, 0},
    {"VIRTUALNODENAME", 8, 395, 0, 0},
    {"VMBACKDIR", 7, 764, 1, 0},
    {"VMBACKNODELETE", 9, 771, 1, 0},
    {"VMBACKUPTYPE", 9, 760, 1, 0},
    {"VMBACKVCBTRANSPORT", 10, 772, 1, 0},
    {"VMCHOST", 4, 757, 1, 0},
    {"VMCPW", 4, 759, 1, 0},
    {"VMCTLMC", 5, 804, 1, 0},
    {"VMCUSER", 4, 758, 1, 0},
    {"VMFULLTYPE", 7, 802, 1, 0},
    {"VMLIST", 3, 756, 1, 0},
    {"VMMC", 4, 803, 1, 0},
    {"VMNAME", 4, 798, 1, 0},
    {"VOLINFORMATION", 3, 425, 2, 0},
    {"VSSALTSTAGINGDIR", 14, 710, 1, 0},
    {"VSSUSESYSTEMPROVIDER", 13, 711, 1, 0},
    {"WEBPORTS", 4, 493, 0, 0},
    {"WRITERNAME", 7, 727, 2, 0},
    {"ZZZLASTENTRY", 3, 999, 0, 0},
};

// ---- Option rows -----------------------------------------------------------------

#define ANY 0xFF
// These short names stand for the open masks in the rows. The widths matter: ALLC has to fit the
// 16-bit clientMask and ANY the 8-bit sourceMask, because a constant too large for its member is
// an error inside a braced initializer.
#define ALLC 0xFFFF
#define ALLP 0xFFFFFFFFu
// 0x00000004 & OPT_THIS_PLATFORM is 0, so a row with this mask falls under the rule for foreign
// platforms: the option is accepted without an error and changes nothing. That lets one options
// file serve several platforms. If OPT_THIS_PLATFORM ever gained this bit, all such rows would
// become active at once.
#define NOTHERE 0x00000004u // a platform other than this build's
#define GEN optGeneralCallback
// A null list or string marks the column as unused. A row with parse kind optParseKeyword needs a
// real list instead, as its value words come from there.
#define NOLIST nullptr
#define NOSTR nullptr

// OPT_ROW builds these names by pasting, so a row writes I32 and gets optTypeI32. Each type word
// needs an entry both here and among the OPT_SIZE_ macros below; if one is missing, the pasted
// name is unknown and the row does not compile. The words pass through OPT as ordinary arguments
// and are expanded there first, so a macro named HEAP or WORD in an included header would spoil
// the pasting.
#define OPT_TYPE_CHAR optTypeChar
#define OPT_TYPE_I16 optTypeI16
#define OPT_TYPE_U16 optTypeU16
#define OPT_TYPE_I32 optTypeI32
#define OPT_TYPE_U32 optTypeU32
#define OPT_TYPE_U64 optTypeU64
#define OPT_TYPE_BOOL optTypeBool
#define OPT_TYPE_TEXT optTypeText
#define OPT_TYPE_HEAP optTypeHeapString
#define OPT_TYPE_DATE optTypeDate
#define OPT_TYPE_WORD optTypeWord
#define OPT_TYPE_BLOCK optTypeBlock
#define OPT_TYPE_ENUM optTypeEnum
// MC and PORTS are not types of their own at run time: both become optTypeBlock, a run of bytes
// cleared to 0. They have separate words only so that the matching OPT_SIZE_ macro can work out
// the size.
#define OPT_TYPE_MC optTypeBlock
#define OPT_TYPE_PORTS optTypeBlock

// For most types the size written in the row is passed on unchanged. The macro exists for them all
// the same, because OPT_ROW pastes the type word without knowing which types calculate their size.
#define OPT_SIZE_CHAR(n) n
#define OPT_SIZE_I16(n) n
#define OPT_SIZE_U16(n) n
#define OPT_SIZE_I32(n) n
#define OPT_SIZE_U32(n) n
#define OPT_SIZE_U64(n) n
#define OPT_SIZE_BOOL(n) n
// The number has to equal the length of the char array in optionValues, and the last byte is for
// the NUL: a size of 65 leaves room for 64 characters. A larger number than the array has would
// let a value run into the next member.
#define OPT_SIZE_TEXT(n) n
#define OPT_SIZE_HEAP(n) n
#define OPT_SIZE_DATE(n) n
#define OPT_SIZE_WORD(n) n
#define OPT_SIZE_BLOCK(n) n
#define OPT_SIZE_ENUM(n) n
// The argument is ignored and the size is taken from the structure, so the block that gets cleared
// keeps up with changes to overRideMC. Whatever number the row gives has no effect.
#define OPT_SIZE_MC(n) static_cast<int32_t>(sizeof(overRideMC))
// Two 32-bit integers, 8 bytes, again without regard to the number in the row. The field behind a
// PORTS row must be at least that large, since the whole block is cleared.
#define OPT_SIZE_PORTS(n) static_cast<int32_t>(2 * sizeof(int32_t))

// Takes the columns in the order used by the rows and puts them in the member order of
// optionEntry. The initializer is positional, so a change to the struct must be repeated here; two
// swapped integer columns can still compile. Bounds and default go through uint64_t into two
// words: 5000000000 becomes low 0x2A05F200 and high 1, and -1 becomes 0xFFFFFFFF in both, so a
// signed option must convert back to signed before comparing. The closing comma is part of the
// macro, so rows follow one another without separators.
#define OPT_ROW(field, id, type, size, kind, mn, mx, dn, ds, mod, pre, src, cli, plat, cb, list)   \
    {id,                                                                                           \
     field,                                                                                        \
     OPT_TYPE_##type,                                                                              \
     OPT_SIZE_##type(size),                                                                        \
     plat,                                                                                         \
     cli,                                                                                          \
     src,                                                                                          \
     kind,                                                                                         \
     opt64(static_cast<uint64_t>(mn)),                                                             \
     opt64(static_cast<uint64_t>(mx)),                                                             \
     mod,                                                                                          \
     cb,                                                                                           \
     pre,                                                                                          \
     list,                                                                                         \
     opt64(static_cast<uint64_t>(dn)),                                                             \
     ds},

// The row stores the offset of the member, not an address, so one constant table serves any number
// of option objects: the field is found by adding the offset to the start of that object's
// optionValues. A misspelled member name fails to compile. The type and size columns are not
// checked against the member, so they must be changed by hand along with it.
#define OPT(f, ...) OPT_ROW(static_cast<int32_t>(offsetof(optionValues, f)), __VA_ARGS__)
// Expands to exactly the same row as OPT, so the choice between the two names leaves no trace in
// the table and code reading it cannot tell them apart.
#define OPT_SH(f, ...) OPT_ROW(static_cast<int32_t>(offsetof(optionValues, f)), __VA_ARGS__)
// The first argument is dropped, so it need not be a member of optionValues and is not checked.
// The offset becomes -1, which no real member can have, whereas 0 is the valid offset of the first
// member. Code must compare with OPT_NO_FIELD before adding the offset, or it would address the
// byte before the values.
#define OPT_NF(f, ...) OPT_ROW(OPT_NO_FIELD, __VA_ARGS__)

// The rows are included as text inside the braces, so the macros above must be defined by this
// point. The link to optSharedOptionTable is the id, not the position: PP and PRESERVEPATH, for
// example, both carry 421 and so lead to the same option. The terminator must remain last, as a
// walk stops at its id; 999 is also what an unknown keyword yields, and tables of OPT_ID_SLOTS
// entries have a slot for it. The extern declaration in the header is what makes this const array
// visible to other source files.
const optionEntry optionTable[] = {
#include "options/option_rows.def"
    // The terminator: i32, parse kind 15, no default, every mask open.
    {OPT_LAST_ID, OPT_NO_FIELD, optTypeI32, 0, ALLP, ALLC, ANY, optParseEnd, opt64(0), opt64(0),
     optModNoDefault, GEN, 0, NOLIST, opt64(0), NOSTR}};
