// The error-number facility of the space-management code.
#include "hsm/migration/legacy_errors.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

// Turns the error number of the calling thread into text, returned alone, formatted behind a
// prefix, or printed to stderr. The number is an index into a fixed table, except that 1 stands
// for the current errno and 2 for the text in vistaerror. A number outside the table yields an
// "unknown error" text instead of an access past its end. Callers set vyrerrno first and ask for
// the text before another call changes errno. A few small helpers for parsing, number conversion
// and the standard streams follow.
thread_local int vyrerrno = 0;
// The number of table entries, so the valid numbers are 0 to 231. It must change together with the
// array's size: a larger bound would let inTable accept an index past the end.
const int16_t maxvyrerrno = 232;
// Shown for error 2 in place of the table's text. It is empty until some code writes to it, and
// must stay null-terminated because it is read as a plain string.
char vistaerror[VYR_TEXT_SIZE] = {};

// The position is the error number: 0 is "vyrok", 3 is "failed to open the database". New texts
// belong at the end, since one inserted in the middle would renumber all that follow. The array
// size has to match the number of texts, as missing ones would be null pointers that the
// formatting code reads through.
const char *const vyrerrlst[232] = {
    "vyrok",
    "system error",
    "db_vista error",
    "failed to open the database",
    "the database is unavailable to open",
    "data base is in inconsistent state",
    "invalid usage",
    "invalid pointer to return code structure",
    "invalid arguments",
    "invalid bitfile",
    "invalid storage group",
    "invalid migration path",
    "invalid storage level",
    "invalid volume",
    "invalid storage server",
    "invalid library",
    "invalid media type",
    "invalid storage group name",
    "invalid migration path name",
    "invalid storage level name",
    "invalid volume name",
    "invalid storage server name",
    "invalid library name",
    "invalid rms server name",
    "invalid library location",
    "invalid number of storage levels",
    "invalid volume migration flag",
    "invalid watermarks",
    "invalid age or size factors",
    "invalid number of libraries",
    "invalid position",
    "storage group is full, cannot add any more levels",
    "storage server is full, cannot add any more libraries",
    "bitfile already exists",
    "storage group already exists",
    "migration path already exists",
    "storage level already exists",
    "volume already exists",
    "storage server already exists",
    "library already exists",
    "can not assign a new id",
    "no bitfiles in the system",
    "no storage groups in the system",
    "no storage levels in the system",
    "no migration paths in the system",
    "no volumes in the system",
    "no storage servers in the system",
    "no libraries in the system",
    "bitfile limit reached",
    "storage group limit reached",
    "migration path limit reached",
    "storage level limit reached",
    "volume limit reached",
    "storage server limit reached",
    "library limit reached",
    "bitfile is still in use",
    "storage group is still in use",
    "migration path is still in use",
    "storage level is still in use",
    "volume is still in use",
    "storage server is still in use",
    "library is still in use",
    "storage level change disallowed",
    "library change disallowed",
    "media type change disallowed",
    "storage level is already assigned to other group",
    "library is already assigned to other storage server",
    "volume mount failed",
    "database is already open",
    "error in connecting to RMS",
    "error in connecting to STS",
    "network failure",
    "insufficient memory",
    "connection limit reached",
    "no space in the storage level",
    "unable to open file",
    "unknown host",
    "rpc failed",
    "remote procedure error",
    "client handle",
    "bfid mismatch",
    "write failed",
    "ack failed",
    "short read",
    "duplicate bfid",
    "service locator host not found",
    "could not create RPC client handle to service locator",
    "service locator RPC procedure failed",
    "server name too long",
    "server location too long",
    "server not registered",
    "server already registered",
    "not an authorized user",
    "invalid random state file",
    "no label file",
    "no migfstab file",
    "no migstores file",
    "cannot get policy info",
    "cannot find file system mount point",
    "invalid file system id",
    "invalid number of store buckets",
    "null label file",
    "invalid store name",
    "invalid store type",
    "invalid store address",
    "bad line",
    "no policy file",
    "no locklist file",
    "error in stack operation",
    "cannot initialize statustab",
    "cannot add entry to statustab",
    "invalid migrating file system",
    "cannot get semaphore id",
    "invalid transition file type",
    "store not reachable",
    "data transfer failed",
    "data transfer timed out",
    "not yet implemented",
    "invalid retention time value",
    "no archive copy on store",
    "no space left on device",
    "batching error",
    "error in making bfid",
    "error in making bfid path",
    "error in communication message",
    "no such volume",
    "no such drive",
    "no such library",
    "no such mount request",
    "no such request ID",
    "client not registered",
    "no drives available",
    "volume not allocated",
    "volume not reserved",
    "volume already reserved",
    "not owner",
    "volume not mounted",
    "library server died",
    "request was removed",
    "hardware problem",
    "file system mount/unmount failed",
    "database store failed",
    "invalid size",
    "invalid request id",
    "invalid device name",
    "utility not configured to run on this host",
    "addvol already in progress",
    "addvol not in progress",
    "rmvol already in progress",
    "rmvol not in progress",
    "volume was exported",
    "invalid mediatype",
    "no available drives support that many sides",
    "no available drives support file systems",
    "no available drives are connected locally",
    "all drives are busy",
    "volume is busy",
    "mail slot is empty",
    "mail slot is full",
    "all slots are full",
    "mediatype too long",
    "volume name too long",
    "client ID too long",
    "failed to create the lastid record",
    "failed to obtain a lock",
    "bitfile not found",
    "storage group not found",
    "migration path not found",
    "storage level not found",
    "volume not found",
    "storage server not found",
    "library not found",
    "fsck failed",
    "invalid volume label",
    "unmount already in progress",
    "file is skipped",
    "file is not on the same volume",
    "invalid buffer size",
    "invalid file name",
    "end of media encountered",
    "invalid archive format",
    "tape i/o error",
    "invalid tape position",
    "storage server is not registered with BFS",
    "no storage server is assigned to the library",
    "storage group is empty",
    "storage level is empty",
    "broken connection",
    "garbled message",
    "mediator not responding",
    "unknown request",
    "database does not exist or have no permissions",
    "invalid number of sides",
    "system error occurred - process aborting",
    "backup already exists",
    "already on last level of migration path",
    "bad bitfile record",
    "bfid pathname too long",
    "no backup level for backup group",
    "invalid backup storage group",
    "invalid backup storage level",
    "invalid backup volume",
    "no backup exists",
    "no such directory as spec'ed in policy file",
    "error dismounting volume",
    "attempt to connect to same port that caller is bound to",
    "bad volume",
    "invalid side",
    "invalid status",
    "protocol version not supported",
    "client handle could not be bound to a reserved port",
    "reserve volume operation not possible",
    "reduced the retention time",
    "volume is being exported",
    "bad service locator entry encountered",
    "connected to wrong volume server",
    "no free volumes meet the allocation criteria",
    "specified volume does not have the specified capacity",
    "specified volume does not have the specified number of sides",
    "volume is being allocated",
    "library is already assigned to another storage level in the storage group",
    "failed to get the current position of the tape",
    "failed to position the tape",
    "failed to position the tape to EOM",
    "service locator is not responding",
    "bitfile server is not responding",
    "storage server is not responding",
    "entry not found in the config file",
    "invalid size of migration status file",
    "not mounted as migrating file system",
    "file removed recently",
    "",
};

namespace {

// The single result buffer of vyrsperror: the text returned by one call lasts only until the next,
// so a caller who needs it longer has to copy it.
char g_formatted[VYR_TEXT_SIZE];

// "prefix: text", or text alone, cut to the buffer.
char *formatInto(const char *prefix, const char *text) {
    size_t at = 0;
    auto put = [&at](const char *s) {
        // Stops one byte short of the buffer's size, which keeps room for the terminator written
        // below. Once the buffer is full, further pieces add nothing, so a very long prefix can
        // push out the text itself.
        while (*s != '\0' && at + 1 < sizeof g_formatted)
            g_formatted[at++] = *s++;
    };
    if (prefix != nullptr) {
        put(prefix);
        put(": ");
    }
    put(text);
    g_formatted[at] = '\0';
    return g_formatted;
}

// Guards every table access, negative numbers included: -1 and 232 are both refused, 0 and 231
// accepted.
bool inTable(int n) { return n >= 0 && n < maxvyrerrno; }

// The text of a number in the table's range.
const char *textOf(int n) {
    // errno is read now and not when the error was recorded, so a library call made in between can
    // change the text. Entries 1 and 2 of the table are therefore not reached through here.
    if (n == 1)
        return strerror(errno);
    if (n == 2)
        return vistaerror;
    return vyrerrlst[n];
}

} // namespace

// Returns a pointer to text owned elsewhere (the table, vistaerror or strerror), which the caller
// must neither free nor modify. Unlike vyrsperror, it leaves the number out of the text for an
// unknown error.
const char *vyrstrerr() {
    const int n = vyrerrno;
    if (!inTable(n))
        return "unknown error";
    return textOf(n);
}

char *vyrsperror(const char *prefix) {
    const int n = vyrerrno;
    // An empty prefix is treated like none, so that the result does not start with a bare ": ".
    const bool withPrefix = prefix != nullptr && *prefix != '\0';
    if (!inTable(n)) {
        // Large enough for any int: "unknown error -2147483648" takes 26 bytes with its
        // terminator.
        char text[32];
        snprintf(text, sizeof text, "unknown error %d", n);
        return formatInto(withPrefix ? prefix : nullptr, text);
    }
    return formatInto(withPrefix ? prefix : nullptr, textOf(n));
}

// Prints straight to stderr and leaves the buffer of vyrsperror alone, so a text obtained there
// earlier stays intact and a long prefix is not cut.
void vyrperror(const char *prefix) {
    const int n = vyrerrno;
    const bool withPrefix = prefix != nullptr && *prefix != '\0';
    if (!inTable(n)) {
        if (withPrefix)
            fprintf(stderr, "%s: unknown error\n", prefix);
        else
            fprintf(stderr, "unknown error\n");
        return;
    }
    // perror takes the text from errno itself and also omits the colon for a null or empty prefix,
    // so prefix goes to it unchanged.
    if (n == 1) {
        perror(prefix);
        return;
    }
    if (withPrefix)
        fprintf(stderr, "%s: %s\n", prefix, textOf(n));
    else
        fprintf(stderr, "%s\n", textOf(n));
}

// Hands out the remainder of a line as one string, without copying: *rest points into the caller's
// line. Returns 1 when there is one and 0 for a null argument, a blank remainder or a comment,
// leaving *rest untouched then. For "  a b # c" the rest is "a b # c", because a # counts only as
// the first character after the blanks.
int getRestAsString(char **cursor, char **rest) {
    if (cursor == nullptr || *cursor == nullptr || rest == nullptr)
        return 0;
    char *p = *cursor;
    while (*p == ' ' || *p == '\t')
        ++p;
    // The cursor stays on the terminator or the #, so a repeated call returns 0 again.
    if (*p == '\0' || *p == '#') {
        *cursor = p;
        return 0;
    }
    *rest = p;
    *cursor = p + strlen(p);
    return 1;
}

// Writes value in decimal and returns buffer, which must have room for 11 bytes: the ten digits of
// 4294967295 and the terminator.
char *hsmUl2a(char *buffer, uint32_t value) {
    char digits[11];
    int n = 0;
    // The digits come out lowest first, 407 as 7, 0, 4, and the loop below reverses them. Testing
    // at the end makes 0 give "0" and not an empty string.
    do {
        digits[n++] = char('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (int i = 0; i < n; ++i)
        buffer[i] = digits[n - 1 - i];
    buffer[n] = '\0';
    return buffer;
}

// The stream is looked up at each call, so a caller gets whatever stderr is at that moment. It
// stays the library's and is not the caller's to close.
FILE *getStderr() { return stderr; }
FILE *getStdout() { return stdout; }
