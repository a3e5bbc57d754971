// Small client services shared by the engines: the cached verdict on
// whether a file system is under space management, the character rule of
// encryption-key passwords, the writer tables of system state and system
// services, the names and admissibility of system-object types, the
// snapshot-provider check of image operations, the wildcard tests, signal
// installation, the default archive description and number texts.
#pragma once

#include <cstdint>
#include <cwchar>

struct Sess_o;
typedef uint32_t cliFuncState_t; // the function state of the options

// ---- Space-management cache ---------------------------------------------------------

// Room of an entry's path (1023 bytes and the terminator).
constexpr unsigned FS_STATE_PATH_SIZE = 1024;
// Seconds a cached verdict stays fresh.
constexpr unsigned FS_STATE_PERIOD = 3;

// One cached verdict.
struct FSStateListEntry {
    char path[FS_STATE_PATH_SIZE];
    void *timer;     // dsCreateTimer
    int32_t verdict; // 0 space-managed, -1 not
};
// 0 equal, 2 when the entry's path sorts first, 1 when after.
int FSStateListEntryCompare(const FSStateListEntry *entry, const char *path);
void FSStateListEntryDestructor(void *entry);

// 0 when the file system at path is under space management, -1 when it is
// not: vudTarnwellIsInstalled, taken from a process-wide cache while the
// entry of path is younger than 3 seconds.  Thread safe.
int IsTarnwellInstalled(const char *path);
// Destroys the cache list (entries and timers) and its mutex; the next
// question makes them anew.  Called at the end, when no thread asks.
void DeleteFSStateList();
// The test the cache calls; vudTarnwellIsInstalled unless a test put its
// own in place (null gives it back).
void clmSetTarnwellProbeForTesting(int (*probe)(const char *));

// ---- Encryption passwords ----------------------------------------------------------------

// The characters an encryption-key password may hold.
extern const char validEncryptPwdChars[];
extern const wchar_t validEncryptPwdCharsW[];

// 1 when key is not empty and every character is in validEncryptPwdChars,
// else 0 (also for null).
int isValidEncryptPwd(const char *key);
int isValidEncryptPwd(const wchar_t *key);

// ---- Writer tables ---------------------------------------------------------------------------

constexpr unsigned VSS_WRITER_NAME_SIZE = 1024;
constexpr unsigned VSS_SYNONYM_SIZE = 100;

struct vssWriterEntry {
    char writerName[VSS_WRITER_NAME_SIZE];
    char synonym[VSS_SYNONYM_SIZE];
    uint32_t msgNum;
};
// Each table ends with an entry whose name is empty.
extern const vssWriterEntry vssWritersTable[];
extern const vssWriterEntry vssSystemStateTable[];
extern const vssWriterEntry vssSystemServicesTable[];

// The writer name of synonym (without regard to case) into out
// (VSS_WRITER_NAME_SIZE bytes), 1; else the synonym itself, 0.  Of the two
// writers of "CLUSTERDB" only the one of this system's cluster-database
// flag matches (it is clear here: "Cluster Service Writer").
int clmLookupVssWriterName(char *out, const char *synonym);
// A new heap string (vudMalloc) with the synonym of the writer, or a copy of
// the name when no writer has it; null when memory is short.
char *clmLookupVssWriterSynonym(const char *writerName);
// The message number of the entry with that synonym; 1 found, 0 not.
int clmGetSystemStateNlsId(uint32_t *msgNum, const char *synonym);
int clmGetSystemServiceNlsId(uint32_t *msgNum, const char *synonym);
// Lookups in the service and state tables; 1 found (out filled), 0 not
// (out unchanged).
int clmLookupSystemServiceWriterName(char *out, const char *synonym);
int clmLookupSystemServiceSynonym(char *out, const char *writerName);
int clmLookupSystemStateSynonym(char *out, const char *writerName);

// ---- System-object types ----------------------------------------------------------------

// The object-type code of a system-object bit (13 for an unknown bit) and
// the message number of its display name (13013 for an unknown bit).
uint8_t clmSystemObjectTypeCode(uint32_t bit);
unsigned clmSystemObjectMsgNum(uint32_t bit);
// The display name of the bit into out (outSize bytes); 1 for a listed
// bit, 0 (with message 13013) for any other.
int clmGetSystemObjectName(char *out, unsigned outSize, uint32_t bit);
// IsSupportedSystemObjType of the file layer.
int clmIsSupported(unsigned index);
// 0 when an object of type may be processed by the operation of function
// state here, else 102 (no system information), 3030, 4312, 665, 5749 or
// 196.
int clmCheckNodeType(uint8_t type, cliFuncState_t state, Sess_o *session);
// clmCheckNodeType with the bit's type code and function state 2.
int clmCheckSysObjectType(uint32_t bit, Sess_o *session);
// 196 when the include/exclude rules of the session's options exclude the
// writer, else 0.
int clmCheckValidSystemWriter(const char *writerName, Sess_o *session);
// 0 when the requested snapshot provider serves images here, else 906, 927,
// 4004, 3030, the provider query's code or 665.
int clmCheckSnapImageAvailable(Sess_o *session, uint8_t provider);
// The printed name of a snapshot provider ("Unknown" for others).
const char *clmSnapProviderName(uint8_t provider);

// ---- Wildcards ------------------------------------------------------------------------------

constexpr char WILDCARD_INTERNAL_MANY = 0x18;
constexpr char WILDCARD_INTERNAL_ONE = 0x19;
// 1 when name holds '*', '?', 0x18 or 0x19, else 0 (also for null).
int clmAnyWildCards(const char *name);
// 1 when name holds 0x18 or 0x19, else 0.
int clmAnyInternalWildCards(const char *name);

// ---- Texts -------------------------------------------------------------------------------------

// Installs handler for signal with an empty blocked-signal mask and the flag
// SA_NOCLDSTOP; the previous action is not kept.  The result of sigaction.
int install_sig_handler(int signal, void (*handler)(int));

// The default archive description (message 11174 with today's date, or the
// date text alone) into out, outSize bytes.
void GenDefaultArchDescription(char *out, unsigned outSize);

// The value right-aligned in buffer (length bytes, the last one the
// terminator), with decimals digits after the decimal separator and the
// thousands separator between groups of three; the positions on its left
// are blanks.  Returns the first character of the number, or null for a
// null buffer, a length below 2 or a number that does not fit (nothing is
// written outside the buffer).
char *i64toca(uint64_t value, char *buffer, unsigned length, unsigned decimals);
// The wide form: formatted narrow and widened; "OUT OF MEMORY" and null
// when the narrow buffer cannot be had.
wchar_t *i64toca(uint64_t value, wchar_t *buffer, unsigned length, unsigned decimals);
// The value with "%lu" into buffer; returns buffer.
char *ul2a(char *buffer, uint32_t value);
