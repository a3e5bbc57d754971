// The process-wide plug-in table: the plug-in libraries ("libPi*") found in
// the plug-in directory, what each reports of itself through its query entry
// "piQueryApp", and the entry points its type requires.
//
// The table is built once (piInitGlobalPluginTable) and ended once
// (piGlobalTerminate) by one thread, before and after the plug-ins are used;
// lookups take no lock.  plugin_mutex serialises the initialisation of
// plug-ins and their loaded flag.
#pragma once

#include <cstdint>
#include <pthread.h>

// ---------------------------------------------------------------------------
// Records

constexpr uint32_t PI_TABLE_EYECATCHER = 0x616C7554; // "Tula" in memory
constexpr unsigned short PI_FIRST_HANDLE = 1313;
constexpr unsigned PI_ENTRY_SLOTS = 16;
constexpr unsigned PI_SUPPORT_BYTES = 32;
constexpr unsigned PI_NAME_SIZE = 1024; // a piNameList name with its terminator

// Plug-in types.
constexpr unsigned char PI_TYPE_ENCRYPTION = 4;
constexpr unsigned char PI_TYPE_IMAGE = 5;
constexpr unsigned char PI_TYPE_NAS = 8;
constexpr unsigned char PI_TYPE_SNAPSHOT = 9;
constexpr unsigned char PI_TYPE_VERANE = 11;
constexpr unsigned char PI_TYPE_RZ4 = 12;
constexpr unsigned char PI_TYPE_HDW = 13;
constexpr unsigned char PI_TYPE_WINHSMBA = 14;

// Return codes of new_PiObj.
constexpr int PI_RC_NO_TABLE = 4001;
constexpr int PI_RC_NO_PLUGIN = 4004;
constexpr int PI_RC_BAD_TYPE = 4005;

// Status bits of the list functions and the table's result word.
constexpr unsigned PI_STATUS_DIRLIST = 0x00010000;
constexpr unsigned PI_STATUS_CANDLIST = 0x00020000;
constexpr unsigned PI_STATUS_LIST_EXISTS = 0xC2000000;
constexpr unsigned PI_STATUS_OPENDIR_FAILED = 0xC4000000;
constexpr unsigned PI_STATUS_NO_CANDIDATE = 0xC1000000;

// Size of the five words of specific information.
constexpr unsigned PI_SPECIFIC_WORDS = 5;

// The description of a plug-in.  specificInfo points to the table's copy of
// the plug-in's five words (word 1 the stack position, word 2 the snapshot
// provider, word 3 the snapshot function map), or is null.
struct piInfoBlock {
    uint32_t functionMap;
    uint8_t type;
    uint16_t version;
    uint16_t release;
    uint16_t level;
    char name[17];
    char libraryName[256];
    char description[1025];
    char libraryPath[1024];
    uint16_t sublevel;
    char versionText[20];
    uint32_t *specificInfo;
};

// What new_PiObj hands out: copies of the description and the entry points.
struct Plugin_t {
    piInfoBlock info;
    void *entries[PI_ENTRY_SLOTS];
};

struct piNode {
    uint16_t handle;
    int *library;
    void *queryEntry;
    piInfoBlock info;
    void *entries[PI_ENTRY_SLOTS];
    int loaded;
    piNode *next;
};

struct piSupport {
    int32_t result;
    unsigned char support[PI_SUPPORT_BYTES]; // by type: 255 not supported, else a server level
};

struct piTable {
    uint32_t eyeCatcher; // PI_TABLE_EYECATCHER once built
    int state;           // 1 ready, 2 terminating
    piNode *plugins;     // in the order the libraries were found
    piSupport supportBlock;
};

struct piNameList {
    char name[PI_NAME_SIZE];
    piNameList *next;
};

// Records of the plug-ins' initialisation entries; their layout belongs to
// the plug-ins and their callers.
struct piInitIn_t;
struct piInitOut_t;

// ---------------------------------------------------------------------------
// The query exchange with a plug-in

// Input of piQueryApp: it lives in this process only.
struct piQueryIn_t {
    uint16_t version; // always 1
    uint16_t reserved;
    void *clientUtil; // ClientUtilP
};

// Output of piQueryApp: a 1344-byte record in the machine's byte order, and
// right behind it the 20-byte area for the five words of specific
// information.  The 32-bit slot at PIQ_SPECIFIC holds, before the call, the
// offset of that area from the record's start (PIQ_RECORD_SIZE); the plug-in
// fills the area, or writes 0 to the slot when it gives none.
constexpr unsigned PIQ_NAME = 2;            // 17 bytes
constexpr unsigned PIQ_LIBRARY_NAME = 19;   // 256 bytes
constexpr unsigned PIQ_DESCRIPTION = 275;   // 1025 bytes
constexpr unsigned PIQ_VERSION = 1300;      // 16 bits
constexpr unsigned PIQ_RELEASE = 1302;      // 16 bits
constexpr unsigned PIQ_LEVEL = 1304;        // 16 bits
constexpr unsigned PIQ_FUNCTION_MAP = 1308; // 32 bits
constexpr unsigned PIQ_TYPE = 1312;         // 8 bits
constexpr unsigned PIQ_SPECIFIC = 1316;     // 32 bits: offset of the specific information, 0 none
constexpr unsigned PIQ_SUBLEVEL = 1320;     // 16 bits
constexpr unsigned PIQ_VERSION_TEXT = 1322; // 20 bytes
constexpr unsigned PIQ_RECORD_SIZE = 1344;
constexpr unsigned PIQ_BUFFER_SIZE = PIQ_RECORD_SIZE + PI_SPECIFIC_WORDS * 4;

// The entry points as the plug-ins define them; each is called through a
// pointer of its own type.  The input of piQueryApp is a piQueryIn_t; the
// records of the initialisation entry are the callers' (piInitIn_t,
// piInitOut_t), of a layout the plug-in knows as bytes.
typedef int (*piQueryApp_t)(void *input, unsigned char *output);
typedef int16_t (*piInit_t)(uint8_t *in, uint8_t *out);
typedef int (*piTerminate_t)();

// Fills an output buffer of PIQ_BUFFER_SIZE bytes for a query: zeroes and
// the offset of the specific-information area in its slot.
void piPrepareQueryOutput(unsigned char *output);
// Reads a filled output record into a description (without library path and
// specific information).  Sublevel and version text are taken only from
// version 5.3 on.  Returns the five words of specific information in the
// buffer, or null when the plug-in gives none.
const unsigned char *piReadQueryOutput(const unsigned char *output, piInfoBlock *info);

// ---------------------------------------------------------------------------
// Process-wide state

extern piTable *pluginTableP;
extern int (*GlobalImageTerminateP)();
extern pthread_mutex_t plugin_mutex;
// The client's utility table handed to plug-ins; null unless a program sets it.
extern void *ClientUtilP;

// ---------------------------------------------------------------------------
// Interfaces

void piInitGlobalPluginTable();
piTable *getPiGlobalTableHandle();
void piGlobalTerminate();

// Handles of the plug-ins of type (any when 0) whose function map holds every
// bit of mask; at most 255.  0 for a table missing, not built or terminating.
int piGetPluginEntries(piTable *table, unsigned mask, unsigned char type, unsigned short handles[]);
// 1 with the description copied, 0 for handle 0, an unknown handle or a
// table not built.
int piGetPluginInfo(piTable *table, unsigned short handle, piInfoBlock *out);
// Copies the 32 support bytes, *count 32; *count 0 for a table not built.
void piGetSupportArray(piTable *table, unsigned char out[PI_SUPPORT_BYTES], unsigned char *count);
// 1 when the platform supports the type and the table holds such a plug-in.
int IsPluginAvailable(unsigned char type);

// Runs the plug-in's initialisation entry and returns a new object, or null
// with *rc 4001, 4004, 102, 4005 or the entry's result.
Plugin_t *new_PiObj(piTable *table, unsigned short handle, piInitIn_t *in, piInitOut_t *out,
                    int *rc);
void destroy_PiObj(Plugin_t *plugin);
// The image plug-in's terminate entry's result, or 0 when there is none.
int piResetAPI();

// The plug-in report on standard output.
void piQueryPlugin(int details);

// Names for messages.  piGetPluginType needs 16 bytes, piGetSnapTypeStr 512,
// piGetSnapProviderStr 64 and piGetPluginSpecificInfo 256.
char *piGetPluginType(unsigned char type, char *out);
char *piGetSnapTypeStr(unsigned flags, char *out);
char *piGetSnapProviderStr(unsigned provider, char *out);
char *piGetPluginSpecificInfo(unsigned char type, const uint32_t *specificInfo, char *out);

// The directory list (the plug-in directory) and the candidate list (every
// "libPi*" entry of the listed directories, as directory "/" name, in the
// order the directory is read).  Both return the number of names made.
unsigned psPluginMakeDirList(piNameList **list, unsigned *status);
unsigned psPluginMakeCandidateList(piNameList *directories, piNameList **candidates,
                                   unsigned *status);
void piFreeNameList(piNameList *list);
