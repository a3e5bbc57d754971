// The mail-server database driver: plug-in session, operations, callbacks.
#include "taskstatus/maildb_driver.h"

#include "backup/txn_block.h"
#include "fileio/file_spec.h"
#include "foundation/guarded_memory.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "messages/trace_output.h"
#include "options/option_object.h"
#include "platform/plugin_table.h"
#include "session/session_object.h"
#include "taskstatus/maildb_records.h"
#include "taskstatus/rc_log.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

// Drives a mail-database plug-in through its numbered entry points, handing over every request and
// answer as a flat byte record. Since the records hold 32-bit numbers instead of addresses,
// pointers are registered with piRecHandle for the length of a call and released afterwards.
// new_VelqObject must come first: it loads the plug-in and stores the session number that the
// later operations put into their input records; delete_VelqObject ends that session. velqSend and
// velqRecv also pass VelqCallback, which finds the object again by its handle and translates
// plug-in events into the client's backup or restore callbacks. The callback pointers, cbData and
// bytesReported in the object are the state shared between these operations and the callback.
static const char trSrcFile[] = __FILE_NAME__;

using namespace velqrec;

namespace {

// Slots of the plug-in object after initialisation and terminate.
enum Slot { SLOT_OPEN = 2, SLOT_CLOSE, SLOT_BEGIN_QUERY, SLOT_END_QUERY, SLOT_GET_NEXT, SLOT_SEND,
            // The values run on from 2, so SLOT_CLOSE is 3, SLOT_SEND 7 and SLOT_TERM 9. They
            // index the plug-in's entries array directly, so inserting or reordering a name calls
            // the wrong entry.
            SLOT_RECV, SLOT_TERM };

// Entries are stored as plain pointers and cast to one of these two types. The type must fit the
// slot: only send and receive are called with the additional callback argument.
typedef int16_t (*entry2_t)(uint8_t *, uint8_t *);
typedef int16_t (*entry3_t)(uint8_t *, uint8_t *, int (*)(uint8_t *, uint8_t *));

// Elapsed time of every progress report: 3 seconds, in microseconds.
constexpr double PROGRESS_MICROSECONDS = 3000000.0;

// The driver's handle of an object, kept beside it for the plug-in's
// callbacks; see contextOf.
struct Context {
    // Must stay the first member: contextHandle and delete_VelqObject cast a velqObject_t pointer
    // straight back to Context, which works only while both have the same address.
    velqObject_t obj;
    // Registered once in new_VelqObject and kept until the object is deleted, unlike the handles
    // of single calls, because callbacks use it to find the object.
    uint32_t handle;
};

// Valid only for objects made by new_VelqObject; a velqObject_t allocated on its own has no handle
// behind it.
uint32_t contextHandle(velqObject_t *obj) {
    return reinterpret_cast<Context *>(obj)->handle;
}

// Calls an entry that takes just the two records. A missing plug-in or an empty slot gives 131
// without touching the records, so callers see it like any other failing return code.
int16_t call2(velqObject_t *obj, Slot slot, uint8_t *in, uint8_t *out) {
    void *entry = obj->plugin ? obj->plugin->entries[slot] : nullptr;
    if (entry == nullptr)
        return 131;
    return reinterpret_cast<entry2_t>(entry)(in, out);
}

// Same as call2, with VelqCallback as third argument, so that the plug-in can report progress and
// messages while it sends or receives.
int16_t call3(velqObject_t *obj, Slot slot, uint8_t *in, uint8_t *out) {
    void *entry = obj->plugin ? obj->plugin->entries[slot] : nullptr;
    if (entry == nullptr)
        return 131;
    return reinterpret_cast<entry3_t>(entry)(in, out, VelqCallback);
}

// A zeroed message buffer and its record handle.
struct MessageBuffer {
    // Owned by this object and freed in the destructor, so its text has to be copied out, as
    // copyMessage does, before the operation returns.
    char *text = nullptr;
    uint32_t handle = 0;
    // Returns false when there is no memory; handle then stays 0 and the operations give up with
    // 102 before they build any record.
    bool make() {
        // One byte more than the plug-in is given: it stays zero, so a
        // message that fills the buffer still ends inside it.
        text = static_cast<char *>(VUD_MALLOC(MSG_BUFFER_SIZE + 1));
        if (text == nullptr)
            return false;
        memset(text, 0, MSG_BUFFER_SIZE + 1);
        handle = piRecHandle(text);
        return true;
    }
    // The handle is released before the memory goes, so that no registered number refers to a
    // freed buffer.
    ~MessageBuffer() {
        piRecRelease(handle);
        if (text)
            VUD_FREE(text);
    }
};

// The plug-in's message into the caller's buffer (at most length bytes with
// the terminator).
void copyMessage(const char *from, unsigned length, char *to) {
    // An empty plug-in message leaves the caller's buffer as it is; the operations have already
    // emptied it with emptyMessage.
    if (to == nullptr || length == 0 || from == nullptr || from[0] == '\0')
        return;
    // The scan is bounded, so a message without a terminator is not read past the buffer.
    size_t n = strnlen(from, MSG_BUFFER_SIZE - 1);
    // Leaves room for the terminator: with length 10 and a message of 25 characters, 9 are copied
    // and the zero goes to index 9.
    if (n >= length)
        n = length - 1;
    memcpy(to, from, n);
    to[n] = '\0';
}

// Run at the start of an operation, so that the caller never reads an old message after an early
// return such as 102.
void emptyMessage(unsigned length, char *message) {
    if (message && length > 0)
        message[0] = '\0';
}

// Handles of the caller's records for the length of one call.
struct Handles {
    // Room for twelve handles. The largest users, velqRecv and velqGetNextQObj, add at most seven;
    // a handle beyond the twelfth would still be returned but not remembered for release.
    uint32_t h[12] = {};
    unsigned n = 0;
    // Registers p and returns its number for the record. A handle of 0 is passed on but not
    // remembered, as there is nothing to release.
    uint32_t add(void *p) {
        uint32_t handle = piRecHandle(p);
        if (handle && n < 12)
            h[n++] = handle;
        return handle;
    }
    // Runs when the operation returns. Handles are declared after the local copies they refer to,
    // so they are destroyed first and no number outlives its memory.
    ~Handles() {
        for (unsigned i = 0; i < n; ++i)
            piRecRelease(h[i]);
    }
};

// Derives the plug-in's trace flags from the client's, strongest first: SERVICE wins over the
// TR_VELQ sets, and these over the plain API set. With no trace active the result is empty.
std::string pluginTraceFlags(const clientOptions *opts) {
    std::string flags = opts ? opts->traceflags : "";
    for (char &c : flags)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    // Looks for substrings in the upper-cased copy, so "service" matches too, and so does any flag
    // name that merely contains ALL.
    if (flags.find("SERVICE") != std::string::npos || flags.find("ALL") != std::string::npos ||
        TR_VELQ_DETAIL)
        return "SERVICE";
    if (TR_VELQ)
        return TR_API ? "HIXAPI,CMD,API,ERI,PCM" : "HIXAPI,CMD";
    if (TR_API)
        return "API,ERI,PCM";
    return "";
}

// The plug-in's error details: the whole file into message 1609.
void logErrorDetails(const char *name) {
    // O_NOFOLLOW makes the open fail if the last component of the name is a symbolic link; this is
    // then only traced, and the caller goes on with its own error.
    int fd = open(name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        TRACE(TR_VELQ, "Unable to open %s. Error %s\n", name, strerror(errno));
        return;
    }
    std::string text;
    char buffer[4096];
    ssize_t got;
    // Stops at the end of the file, on a read error, or once at least 1 MiB (1u << 20 bytes) has
    // been collected, which bounds the memory and the size of the message. What was read before an
    // error is still logged.
    while ((got = read(fd, buffer, sizeof buffer)) > 0 && text.size() < (1u << 20))
        text.append(buffer, static_cast<size_t>(got));
    if (got < 0)
        TRACE(TR_VELQ, "Unable to read data from file %s. Error %s\n", name, strerror(errno));
    close(fd);
    trNlsLogPrintf(trSrcFile, __LINE__, TR_VELQ, 1609, text.c_str());
}

} // namespace

// Creates the object, fills the initialisation record from the session's options, loads the first
// matching plug-in and keeps the session number it returns. On success *rc is 0 and the caller
// owns the object until delete_VelqObject. On failure it returns null, *rc holds the reason, and
// everything allocated here has been given back.
velqObject_t *new_VelqObject(Sess_o *session, const char *optionFile, int *rc) {
    Context *ctx = static_cast<Context *>(VUD_MALLOC(sizeof(Context)));
    if (ctx == nullptr) {
        TRACE(TR_VELQ, "new_VelqObject() Exit.  dsCalloc() failed.  No memory\n");
        *rc = 102;
        return nullptr;
    }
    // Zeroing matters beyond the handle: callbacks, backupTxn, restoreProgress and bytesReported
    // are tested or used later without being set here, and the path texts stay empty when there
    // are no options.
    memset(ctx, 0, sizeof *ctx);
    velqObject_t *obj = &ctx->obj;
    obj->session = session;
    const clientOptions *opts = session ? session->options : nullptr;
    if (opts) {
        snprintf(obj->errorLogName, sizeof obj->errorLogName, "%s", opts->errorlogname);
        snprintf(obj->vudDir, sizeof obj->vudDir, "%s", opts->dsDir);
        snprintf(obj->vudConfig, sizeof obj->vudConfig, "%s", opts->userOptFile);
        snprintf(obj->vudLog, sizeof obj->vudLog, "%s", opts->logDir);
    }
    if (session && session->sessGetString(63))
        snprintf(obj->sessionText63, sizeof obj->sessionText63, "%s", session->sessGetString(63));
    // This number goes into the record as INIT_CONTEXT; VelqCallback resolves the number it
    // receives in CB_CONTEXT to get the object back.
    ctx->handle = piRecHandle(obj);

    uint8_t *in = static_cast<uint8_t *>(VUD_MALLOC(INIT_IN_SIZE));
    uint8_t *out = static_cast<uint8_t *>(VUD_MALLOC(INIT_OUT_SIZE));
    // As the message buffer of an operation: one zero byte behind it.
    char *initMessage = static_cast<char *>(VUD_MALLOC(INIT_MSG_BUFFER_SIZE + 1));
    // Frees the three work buffers, which are needed only during initialisation. Both the success
    // path and fail use it, and any of the pointers may still be null.
    auto release = [&]() {
        if (in)
            VUD_FREE(in);
        if (out)
            VUD_FREE(out);
        if (initMessage)
            VUD_FREE(initMessage);
    };
    // Common failure exit. The handle is read from ctx, so it has to be released before ctx is
    // freed.
    auto fail = [&](int code) {
        release();
        piRecRelease(ctx->handle);
        VUD_FREE(ctx);
        *rc = code;
        return nullptr;
    };
    if (!in || !out || !initMessage) {
        TRACE(TR_VELQ, "new_VelqObject() Exit.  dsCalloc() failed.  No memory\n");
        return fail(102);
    }
    memset(in, 0, INIT_IN_SIZE);
    memset(out, 0, INIT_OUT_SIZE);
    initMessage[0] = '\0';
    // Clears the remaining bytes including the spare one: starting at index 1,
    // INIT_MSG_BUFFER_SIZE bytes reach exactly to the end of the allocation.
    memset(initMessage + 1, 0, INIT_MSG_BUFFER_SIZE);

    std::string traceFlags = pluginTraceFlags(opts);
    piRecPut16(in, 0, 1);
    // The three level numbers 6, 2 and 2 are the ones traced below as version 6.2.2; the trace has
    // its own constants, so change both together.
    piRecPut16(in, INIT_LEVELS, 6);
    piRecPut16(in, INIT_LEVELS + 2, 2);
    piRecPut16(in, INIT_LEVELS + 4, 2);
    piRecPut32(in, INIT_CONTEXT, ctx->handle);
    // Needed only while the plug-in initialises, as is messageHandle. Both are released right
    // after new_PiObj, and also on the path where no plug-in is found.
    uint32_t utilHandle = piRecHandle(ClientUtilP);
    piRecPut32(in, INIT_CLIENT_UTIL, utilHandle);
    piRecPutText(in, INIT_VUD_DIR, 1280, obj->vudDir);
    piRecPutText(in, INIT_VUD_CONFIG, 1280, obj->vudConfig);
    piRecPutText(in, INIT_VUD_LOG, 1280, obj->vudLog);
    piRecPutText(in, INIT_ERROR_LOG, 256, obj->errorLogName);
    piRecPutText(in, INIT_TRACE_FILE, 1280, opts ? opts->tracefile : "");
    piRecPutText(in, INIT_TRACE_FLAGS, 256, traceFlags.c_str());
    // Without an option file the field stays zero from the memset above.
    if (optionFile)
        piRecPutText(in, INIT_OPTION_FILE, 1280, optionFile);
    piRecPut32(in, INIT_TRACE_MAX, opts ? opts->tracemax : 0);
    piRecPut32(in, INIT_SYSINFO, 0);
    uint32_t messageHandle = piRecHandle(initMessage);
    piRecPut32(in, INIT_MSG_BUFFER, messageHandle);
    TRACE(TR_VELQ,
          "new_VelqObject(): \nvudDir      = >%s<\nvudConfig   = >%s<\nvudLog      = >%s<\n"
          "vudTraceFile = >%s<\nVELQ Version = >%d.%d.%d<\n",
          obj->vudDir, obj->vudConfig, obj->vudLog, opts ? opts->tracefile : "", 6, 2, 2);

    unsigned short handles[255];
    piTable *table = getPiGlobalTableHandle();
    // The return value is the number of entries found. Only the first one, handles[0], is used,
    // even if there are several.
    if (piGetPluginEntries(table, 0, PI_TYPE_VERANE, handles) == 0) {
        piRecRelease(utilHandle);
        piRecRelease(messageHandle);
        trLogDiagMsg(trSrcFile, __LINE__, TR_VELQ,
                     "new_VelqObject: plugin could not be loaded. Plugin Library not found.\n");
        return fail(PI_RC_NO_PLUGIN);
    }
    int result = 0;
    // From here the plug-in reads the input record and may write the output record and
    // initMessage, so these buffers have to stay allocated until their contents have been
    // evaluated below.
    obj->plugin = new_PiObj(table, handles[0], reinterpret_cast<piInitIn_t *>(in),
                            reinterpret_cast<piInitOut_t *>(out), &result);
    piRecRelease(utilHandle);
    piRecRelease(messageHandle);
    if (obj->plugin == nullptr) {
        // A mapped message may name the object in up to three inserts.
        nlprintf(ZolRCMap::ccMap(result), "", "", "");
        trLogDiagMsg(trSrcFile, __LINE__, TR_VELQ,
                     "new_VelqObject: plugin could not be initialized rc %d\n message '%s'\n",
                     result, initMessage);
        // As large as the whole output record, so a file name taken from a part of that record
        // fits.
        char errorFile[INIT_OUT_SIZE];
        piRecGetText(out, INIT_OUT_ERROR_FILE, INIT_OUT_SIZE - INIT_OUT_ERROR_FILE, errorFile,
                     sizeof errorFile);
        if (errorFile[0])
            logErrorDetails(errorFile);
        // The plug-in's own result code becomes *rc. This comes after the message and the error
        // file have been used, because fail frees both buffers.
        return fail(result);
    }
    // Later calls, including the terminate call, put this number into the SESSION field. It has to
    // be read before release() frees the output record.
    obj->pluginSession = piRecGet32(out, INIT_OUT_SESSION);
    release();
    *rc = 0;
    TRACE(TR_VELQ, "new_VelqObject() Exit.\n");
    return obj;
}

// Ends the plug-in session and frees the object; null is accepted. The terminate code is only
// traced, so cleaning up goes on even if the plug-in reports an error.
void delete_VelqObject(velqObject_t *obj) {
    if (obj == nullptr)
        return;
    TRACE(TR_VELQ, "Entry delete_VelqObject().\n");
    uint8_t in[TERM_IN_SIZE] = {};
    uint8_t out[TERM_OUT_SIZE] = {};
    piRecPut16(in, 0, 1);
    piRecPut32(in, SESSION, obj->pluginSession);
    // Must come before destroy_PiObj, since call2 takes the entry from obj->plugin.
    int rc = call2(obj, SLOT_TERM, in, out);
    // Overwritten before VUD_FREE so that its contents do not stay behind in freed memory.
    piRecWipe(obj->clearedArea, sizeof obj->clearedArea);
    destroy_PiObj(obj->plugin);
    // The handle lies in the same allocation as the object, so it is read and released before the
    // memory is freed.
    piRecRelease(contextHandle(obj));
    VUD_FREE(reinterpret_cast<Context *>(obj));
    TRACE(TR_VELQ, "Exit delete_VelqObject(), rc = %d.\n", rc);
}

// Returns the plug-in's code, or 102 when there is no memory for the message buffer. The message
// is copied to the caller on success as well; only a failure is logged as message 1608.
int velqOpen(velqObject_t *obj, unsigned messageLength, char *message) {
    TRACE(TR_VELQ, "velqOpen() Entry.\n");
    emptyMessage(messageLength, message);
    MessageBuffer buffer;
    if (!buffer.make()) {
        TRACE(TR_VELQ, "velqOpen() Exit.  dsCalloc() failed.  No memory\n");
        return 102;
    }
    uint8_t in[OPEN_IN_SIZE] = {};
    uint8_t out[OPEN_OUT_SIZE] = {};
    piRecPut16(in, 0, 1);
    piRecPut32(in, SESSION, obj->pluginSession);
    piRecPut32(in, OPEN_IN_MSG_BUFFER, buffer.handle);
    piRecPut16(out, 0, 1);
    int rc = call2(obj, SLOT_OPEN, in, out);
    copyMessage(buffer.text, messageLength, message);
    if (rc != 0) {
        TRACE(TR_VELQ, "velqOpen() failed with message \n%s\n", buffer.text);
        trNlsLogPrintf(trSrcFile, __LINE__, TR_VELQ, 1608, buffer.text);
    } else {
        // Set only on success, while velqClose clears it whatever the plug-in answers.
        obj->isOpen = 1;
    }
    TRACE(TR_VELQ, "velqOpen() Exit with rc=%d.\n", rc);
    return rc;
}

int velqClose(velqObject_t *obj) {
    TRACE(TR_VELQ, "velqClose() Entry.\n");
    uint8_t in[CLOSE_IN_SIZE] = {};
    uint8_t out[CLOSE_OUT_SIZE] = {};
    piRecPut16(in, 0, 1);
    piRecPut32(in, SESSION, obj->pluginSession);
    piRecPut16(out, 0, 1);
    int rc = call2(obj, SLOT_CLOSE, in, out);
    obj->isOpen = 0;
    // Two levels of result: the entry's return code says whether the call itself worked, and only
    // then is the result word in the output record looked at. velqBeginQuery does the same.
    if (rc == 0)
        rc = static_cast<int32_t>(piRecGet32(out, RESULT_WORD));
    TRACE(TR_VELQ, "velqClose() Exit with rc=%d.\n", rc);
    return rc;
}

// Starts a query, whose objects velqGetNextQObj then fetches and which velqEndQuery ends. Names
// and path reach the plug-in as handles that are valid only during this call.
int velqBeginQuery(velqObject_t *obj, uint32_t queryType, uint32_t value1, uint32_t value2,
                   unsigned messageLength, char *message, void *names, const char *dbPath,
                   const nfDate *date, uint32_t value3, uint32_t value4, uint32_t value5) {
    TRACE(TR_VELQ, "velqBeginQuery() Entry.\n");
    emptyMessage(messageLength, message);
    MessageBuffer buffer;
    if (!buffer.make()) {
        TRACE(TR_VELQ, "velqBeginQuery() Exit.  dsCalloc() failed.  No memory\n");
        return 102;
    }
    char path[BQ_DB_PATH_SIZE] = {};
    // A null path is passed as an empty string, not as a missing one, and a path longer than the
    // buffer is cut.
    if (dbPath)
        snprintf(path, sizeof path, "%s", dbPath);
    Handles handles;
    uint8_t in[BQ_IN_SIZE] = {};
    uint8_t out[BQ_OUT_SIZE] = {};
    piRecPut16(in, 0, 2);
    piRecPut32(in, SESSION, obj->pluginSession);
    piRecPut32(in, BQ_TYPE, queryType);
    piRecPut32(in, BQ_VALUE1, value1);
    piRecPut32(in, BQ_VALUE2, value2);
    piRecPut32(in, BQ_NAMES, handles.add(names));
    // Without a date the field keeps the zeros of the cleared record.
    if (date) {
        nfDate d = *date;
        piRecPutDate(in, BQ_DATE, &d);
    }
    piRecPut32(in, BQ_DB_PATH, handles.add(path));
    piRecPut32(in, BQ_VALUE3, value3);
    piRecPut32(in, BQ_VALUE4, value4);
    piRecPut32(in, BQ_VALUE5, value5);
    piRecPut32(in, BQ_MSG_BUFFER, buffer.handle);
    piRecPut16(out, 0, 1);
    int rc = call2(obj, SLOT_BEGIN_QUERY, in, out);
    if (rc == 0)
        rc = static_cast<int32_t>(piRecGet32(out, RESULT_WORD));
    copyMessage(buffer.text, messageLength, message);
    if (rc != 0) {
        TRACE(TR_VELQ, "velqBeginQuery() failed with message \n%s\n", buffer.text);
        trNlsLogPrintf(trSrcFile, __LINE__, TR_VELQ, 1608, buffer.text);
    }
    TRACE(TR_VELQ, "velqQueryDB() Exit with rc=%d.\n", rc);
    return rc;
}

// Fetches one query object into the caller's records. Their handles go into the output record, as
// the plug-in is to fill them, and are released on return. There is no message buffer, and the
// plug-in's code is returned unchanged, so it is also the only sign that there are no more
// objects.
int velqGetNextQObj(velqObject_t *obj, uint32_t queryType, void *sessInfo, void *apiVersion,
                    void *serverInfo, void *dbEntry, void *backupData, void *reserved,
                    void *productInfo) {
    TRACE(TR_VELQ, "velqGetNextQObj() Entry.\n");
    Handles handles;
    uint8_t in[GN_IN_SIZE] = {};
    uint8_t out[GN_OUT_SIZE] = {};
    piRecPut16(in, 0, 1);
    piRecPut32(in, SESSION, obj->pluginSession);
    piRecPut32(in, GN_TYPE, queryType);
    piRecPut16(out, 0, 2);
    piRecPut32(out, GN_SESS_INFO, handles.add(sessInfo));
    piRecPut32(out, GN_API_VERSION, handles.add(apiVersion));
    piRecPut32(out, GN_SERVER_INFO, handles.add(serverInfo));
    piRecPut32(out, GN_DB_ENTRY, handles.add(dbEntry));
    piRecPut32(out, GN_BACKUP_DATA, handles.add(backupData));
    piRecPut32(out, GN_BACKUP_DATA + 4, handles.add(reserved));
    piRecPut32(out, GN_PRODUCT_INFO, handles.add(productInfo));
    int rc = call2(obj, SLOT_GET_NEXT, in, out);
    TRACE(TR_VELQ, "velqGetNextQObj() Exit with rc=%d.\n", rc);
    return rc;
}

// Takes the same queryType as the query that was begun. It returns only the code of the entry and,
// unlike velqClose, reads no result word.
int velqEndQuery(velqObject_t *obj, uint32_t queryType) {
    TRACE(TR_VELQ, "velqEndQuery() Entry.\n");
    uint8_t in[EQ_IN_SIZE] = {};
    uint8_t out[EQ_OUT_SIZE] = {};
    piRecPut16(in, 0, 1);
    piRecPut32(in, SESSION, obj->pluginSession);
    piRecPut32(in, EQ_TYPE, queryType);
    piRecPut16(out, 0, 1);
    int rc = call2(obj, SLOT_END_QUERY, in, out);
    TRACE(TR_VELQ, "velqEndQuery() Exit with rc=%d.\n", rc);
    return rc;
}

// Sends one named object for backup. Set the callback, its data and backupTxn before calling,
// because VelqCallback reads them from the object whenever the plug-in reports.
int velqSend(velqObject_t *obj, uint32_t sendKind, const char *objectName, void *backupData,
             unsigned messageLength, char *message, uint32_t value) {
    TRACE(TR_VELQ, "velqSend() Entry.\n");
    emptyMessage(messageLength, message);
    MessageBuffer buffer;
    if (!buffer.make()) {
        TRACE(TR_VELQ, "velqSend() Exit.  dsCalloc() failed.  No memory\n");
        return 102;
    }
    char name[NAME_COPY_SIZE] = {};
    if (objectName)
        snprintf(name, sizeof name, "%s", objectName);
    Handles handles;
    uint8_t in[SEND_IN_SIZE] = {};
    uint8_t out[SEND_OUT_SIZE] = {};
    piRecPut16(in, 0, 1);
    piRecPut32(in, SESSION, obj->pluginSession);
    piRecPut32(in, SEND_KIND, sendKind);
    piRecPut32(in, SEND_NAME, handles.add(name));
    piRecPut32(in, SEND_BACKUP_DATA, handles.add(backupData));
    piRecPut32(in, SEND_VALUE, value);
    piRecPut32(in, SEND_MSG_BUFFER, buffer.handle);
    piRecPut16(out, 0, 1);
    // VelqCallback computes increments against this total, so a value left from an earlier
    // transfer would make the first reports too small.
    obj->bytesReported = 0;
    int rc = call3(obj, SLOT_SEND, in, out);
    copyMessage(buffer.text, messageLength, message);
    if (rc != 0) {
        TRACE(TR_VELQ, "velqSend() failed with message \n%s\n", buffer.text);
        trNlsLogPrintf(trSrcFile, __LINE__, TR_VELQ, 1608, buffer.text);
    }
    TRACE(TR_VELQ, "velqSend() Exit with rc=%d.\n", rc);
    return rc;
}

// Receives one object for restore. The array arguments, the date and the names may be null; their
// fields are then zero or refer to empty strings. For restoreKind 4 this function also tells the
// restore callback itself about start, objects and end.
int velqRecv(velqObject_t *obj, uint32_t restoreKind, const char *name1, const char *name2,
             void *backupData, unsigned messageLength, char *message, const uint32_t values[4],
             const nfDate *packedDate, uint32_t value, const char *const texts[4],
             const uint32_t values2[3]) {
    TRACE(TR_VELQ, "velqRecv() Entry.\n");
    emptyMessage(messageLength, message);
    MessageBuffer buffer;
    if (!buffer.make()) {
        TRACE(TR_VELQ, "velqRecv() Exit.  dsCalloc() failed.  No memory\n");
        return 102;
    }
    char first[NAME_COPY_SIZE] = {};
    char second[NAME_COPY_SIZE] = {};
    if (name1)
        snprintf(first, sizeof first, "%s", name1);
    if (name2)
        snprintf(second, sizeof second, "%s", name2);
    // Each array must hold at least the matching RECV_TEXT_SIZES entry, because snprintf below is
    // bounded by that table and not by the array.
    char text0[29] = {}, text1[2049] = {}, text2[2049] = {}, text3[257] = {};
    char *copies[4] = {text0, text1, text2, text3};
    Handles handles;
    uint8_t in[RECV_IN_SIZE] = {};
    uint8_t out[RECV_OUT_SIZE] = {};
    piRecPut16(in, 0, 3);
    piRecPut32(in, SESSION, obj->pluginSession);
    piRecPut32(in, RECV_KIND, restoreKind);
    for (int i = 0; i < 4; ++i)
        piRecPut32(in, RECV_VALUES + 4 * i, values ? values[i] : 0);
    piRecPut32(in, RECV_NAME1, handles.add(first));
    piRecPut32(in, RECV_NAME2, handles.add(second));
    piRecPut32(in, RECV_BACKUP_DATA, handles.add(backupData));
    piRecPut32(in, RECV_VALUE, value);
    piRecPut32(in, RECV_MSG_BUFFER, buffer.handle);
    if (packedDate)
        piRecPutDate(in, RECV_DATE, packedDate);
    for (int i = 0; i < 4; ++i) {
        // A null or empty text is not registered, so its field stays 0 and the plug-in can tell it
        // from a given one.
        if (texts && texts[i] && texts[i][0]) {
            snprintf(copies[i], RECV_TEXT_SIZES[i], "%s", texts[i]);
            piRecPut32(in, RECV_TEXTS + 4 * i, handles.add(copies[i]));
        }
    }
    for (int i = 0; i < 3; ++i)
        piRecPut32(in, RECV_VALUES2 + 4 * i, values2 ? values2[i] : 0);
    piRecPut16(out, 0, 1);
    obj->bytesReported = 0;

    // With a count of 2 the callback sees the codes 1, 2, 3, 2, 3, 9. The objects are reported
    // together after the call has returned, and the answers to these codes are ignored.
    bool report = restoreKind == 4 && obj->restoreCallback != nullptr;
    if (report)
        obj->restoreCallback(1, obj->restoreProgress, obj->cbData, 0, 0, 0, 0);
    int rc = call3(obj, SLOT_RECV, in, out);
    copyMessage(buffer.text, messageLength, message);
    if (rc != 0) {
        TRACE(TR_VELQ, "velqRecv() failed with message \n%s\n", buffer.text);
        trNlsLogPrintf(trSrcFile, __LINE__, TR_VELQ, 1608, buffer.text);
        if (report && buffer.text[0]) {
            TRACE(TR_VELQ, "Send msg = '%s'\n", buffer.text);
            // The record borrows the local buffer for this one call. The old pointer is put back
            // because the buffer is freed when the function returns.
            char *saved = obj->restoreProgress ? obj->restoreProgress->messageText : nullptr;
            if (obj->restoreProgress)
                obj->restoreProgress->messageText = buffer.text;
            // The callback's answer replaces the plug-in's code as the return value; without a
            // message the plug-in's code stays.
            rc = obj->restoreCallback(88, obj->restoreProgress, obj->cbData, 0, 0, 0, 0);
            if (obj->restoreProgress)
                obj->restoreProgress->messageText = saved;
        }
    } else if (report) {
        uint32_t count = piRecGet32(out, RECV_OUT_COUNT);
        for (uint32_t i = 0; i < count; ++i) {
            obj->restoreCallback(2, obj->restoreProgress, obj->cbData, 0, 0, 0, 1);
            obj->restoreCallback(3, obj->restoreProgress, obj->cbData, 0, 0, 0, 1);
        }
        obj->restoreCallback(9, obj->restoreProgress, obj->cbData, 0, 0, 0, 1);
    }
    TRACE(TR_VELQ, "velqRecv() Exit with rc=%d.\n", rc);
    return rc;
}

void velqSetCallback(velqObject_t *obj, piBackCallback_t callback) {
    obj->backupCallback = callback;
}

// Writes the same cbData field as velqSetRCallback, so backup and restore share one data pointer
// and the later call wins.
void velqSetCBData(velqObject_t *obj, void *data) {
    obj->cbData = data;
}

// Record may be null; the restore path checks it before use. Callback, data and record are only
// stored, so they must stay valid while transfers run.
void velqSetRCallback(velqObject_t *obj, rCallBackFunc callback, void *data,
                      rCallBackData *record) {
    obj->restoreCallback = callback;
    obj->cbData = data;
    obj->restoreProgress = record;
    obj->pluginCallback = reinterpret_cast<void *>(VelqCallback);
}

namespace {

// The last component of a name after "/".
const char *lastComponent(const char *name) {
    // "mail/sales.nsf" gives "sales.nsf", a name without a slash is returned whole, and one ending
    // in a slash gives an empty string. The result points into the argument.
    const char *slash = strrchr(name, '/');
    return slash ? slash + 1 : name;
}

// A copy of the plug-in's message in a buffer of the message size.
char *copyText(const char *text) {
    // The caller frees the copy with VUD_FREE. Null text becomes an empty string, longer text is
    // cut to the buffer, and null is returned when there is no memory.
    char *copy = static_cast<char *>(VUD_MALLOC(MSG_BUFFER_SIZE));
    if (copy == nullptr)
        return nullptr;
    snprintf(copy, MSG_BUFFER_SIZE, "%s", text ? text : "");
    return copy;
}

// Tells whether a callback's answer stops the transfer: 0 and 140 go on, anything else, such as
// 101, aborts. The callBack helpers answer 140 when no callback is set, so a missing callback
// never aborts.
bool decides(int answer) {
    return answer != 0 && answer != 140;
}

// Translates one plug-in event of a backup into the client's numbered callbacks, using backupTxn
// as the block for object events. *abort is written only for events whose answer counts; otherwise
// it keeps the caller's false. Without a backupTxn the callback gets a null block.
int backupSide(velqObject_t *obj, uint32_t type, const uint8_t *in, uint64_t increment,
               bool *abort) {
    piBackCallback_t cb = obj->backupCallback;
    TxnBlock *txn = obj->backupTxn;
    const char *name = static_cast<const char *>(piRecResolve(piRecGet32(in, CB_NAME)));
    const char *text = static_cast<const char *>(piRecResolve(piRecGet32(in, CB_MESSAGE)));
    uint32_t result = piRecGet32(in, CB_RESULT);
    uint64_t bytes = piRecGet64(in, CB_BYTES);
    // Takes cbData at the time of the event, so one callback function can serve several objects.
    auto callBack = [&](int code, void *block) { return cb ? cb(code, block, obj->cbData) : 140; };
    // Sends the text as a status report with code 83. Report and copy exist only for this call, so
    // the callback must not keep the pointer. Without memory the callback is not called and 140
    // lets the transfer go on.
    auto statusMessage = [&](bool *failed) {
        char *copy = copyText(text);
        if (copy == nullptr) {
            *failed = true;
            return 140;
        }
        txnStatusReport_t status{};
        status.statusKind = 40;
        status.statusValue = 11;
        status.statusText = copy;
        int answer = callBack(83, &status);
        VUD_FREE(copy);
        return answer;
    };
    auto setName = [&]() {
        if (txn && txn->fileSpec && name)
            fmSetFileName(txn->fileSpec, lastComponent(name));
    };
    bool noCopy = false;
    switch (type) {
    case 0: {
        // Passes the bytes since the last report, not the running total, with a fixed elapsed time
        // of 3 seconds.
        _TimerMsg timer{};
        timer.timerKind = 16;
        timer.timerBytes = increment;
        timer.timerMicroseconds = PROGRESS_MICROSECONDS;
        timer.timerObjectFlag = 1;
        *abort = decides(callBack(67, &timer));
        break;
    }
    case 1:
        TRACE(TR_VELQ, "Finished: inspected %d, attemped %d, bytes hi: %ld lo: %ld final RC %d\n",
              piRecGet32(in, CB_INSPECTED), piRecGet32(in, CB_ATTEMPTED),
              static_cast<long>(piRecGet32(in, CB_BYTES)),
              static_cast<long>(piRecGet32(in, CB_BYTES + 4)), result);
        // The block has to be changed before callBack(65), which reads the type and count from it.
        if (txn) {
            txn->txnType = 49;
            txn->txnCount = piRecGet32(in, CB_INSPECTED);
        }
        *abort = decides(callBack(65, txn));
        break;
    case 2:
        TRACE(TR_VELQ, "Get message\n %s\n", text ? text : "");
        *abort = decides(statusMessage(&noCopy));
        if (noCopy)
            *abort = false;
        break;
    case 3:
        TRACE(TR_VELQ, "Beginning %s processing %d of %d\n", name ? name : "",
              piRecGet32(in, CB_INSPECTED), piRecGet32(in, CB_ATTEMPTED));
        if (txn)
            txn->attrib.objSize = piRecGet64(in, CB_SIZE);
        setName();
        // Totals are counted per object, so the next progress report starts from zero again.
        obj->bytesReported = 0;
        callBack(64, txn);
        break;
    case 4:
        TRACE(TR_VELQ, "Starting............\n");
        break;
    case 6:
        TRACE(TR_VELQ, "end processing for %s. Rc %d, bytes hi: %ld lo: %ld\n", name ? name : "",
              result, static_cast<long>(piRecGet32(in, CB_BYTES)),
              static_cast<long>(piRecGet32(in, CB_BYTES + 4)));
        // Type 40, result and byte total are set for every outcome; result 1319 then overwrites
        // the type with 5.
        if (txn) {
            txn->txnType = 40;
            txn->txnRc = static_cast<int32_t>(result);
            txn->bytesTotal = bytes;
        }
        setName();
        if (result == 0) {
            *abort = decides(callBack(68, txn));
            // Only the answer to code 68 can abort; the answers to 69 and 65 are dropped, and both
            // are sent even if 68 asked to stop.
            callBack(69, txn);
            callBack(65, txn);
        } else if (result == 1319) {
            if (txn)
                txn->txnType = 5;
            callBack(65, txn);
        } else if (text && text[0]) {
            // Reached for failures that carry a text. One without a text makes no callback at all,
            // and here neither answer can abort.
            callBack(66, txn);
            TRACE(TR_VELQ, "Error msg \n %s\n", text);
            trNlsLogPrintf(trSrcFile, __LINE__, TR_VELQ, 1608, text);
            statusMessage(&noCopy);
        }
        break;
    default:
        TRACE(TR_VELQ, "Don't understand callback msg %d\n", type);
        break;
    }
    return 0;
}

// Restore counterpart of backupSide: the same events, but reported with the rCallBackData record
// and other code numbers. Here the start of an object (type 3) and type 4 can abort as well.
void restoreSide(velqObject_t *obj, uint32_t type, const uint8_t *in, uint64_t increment,
                 bool *abort) {
    rCallBackFunc cb = obj->restoreCallback;
    rCallBackData *rec = obj->restoreProgress;
    char *name = static_cast<char *>(piRecResolve(piRecGet32(in, CB_NAME)));
    const char *text = static_cast<const char *>(piRecResolve(piRecGet32(in, CB_MESSAGE)));
    uint32_t result = piRecGet32(in, CB_RESULT);
    uint64_t size = piRecGet64(in, CB_SIZE);
    auto callBack = [&](int code, int rc, uint64_t value, double elapsed, int kind) {
        return cb ? cb(code, rec, obj->cbData, rc, value, elapsed, kind) : 140;
    };
    // The text as the record's message for one call of code 88.
    auto withMessage = [&](bool *failed) {
        char *copy = copyText(text);
        if (copy == nullptr) {
            *failed = true;
            return 140;
        }
        // The record's message pointer is swapped for this call only, since the copy is freed
        // right afterwards.
        char *saved = rec ? rec->messageText : nullptr;
        if (rec)
            rec->messageText = copy;
        int answer = callBack(88, 0, 0, 0, 0);
        if (rec)
            rec->messageText = saved;
        VUD_FREE(copy);
        return answer;
    };
    auto setObject = [&]() {
        if (rec == nullptr)
            return;
        if (name) {
            // The name is kept in the object because the record goes on pointing to it after the
            // plug-in's own string may be gone. Unlike in a backup, the full path is kept.
            snprintf(obj->restoreObjectName, sizeof obj->restoreObjectName, "%s", name);
            rec->srcFsName = obj->restoreObjectName;
        }
        if (rec->attrib)
            rec->attrib->objSize = size;
    };
    bool noCopy = false;
    switch (type) {
    case 0:
        *abort = decides(callBack(10, 0, increment, PROGRESS_MICROSECONDS, 1));
        break;
    case 1:
        TRACE(TR_VELQ, "Finished: inspected %d, attemped %d, bytes hi: %ld lo: %ld final RC %d\n",
              piRecGet32(in, CB_INSPECTED), piRecGet32(in, CB_ATTEMPTED),
              static_cast<long>(piRecGet32(in, CB_BYTES)),
              static_cast<long>(piRecGet32(in, CB_BYTES + 4)), result);
        *abort = decides(callBack(9, 0, piRecGet64(in, CB_TOTAL), 0, 1));
        break;
    case 2:
        TRACE(TR_VELQ, "Get message\n %s\n", text ? text : "");
        *abort = decides(withMessage(&noCopy));
        if (noCopy)
            *abort = false;
        break;
    case 3:
        TRACE(TR_VELQ, "Beginning %s processing %d of %d\n", name ? name : "",
              piRecGet32(in, CB_INSPECTED), piRecGet32(in, CB_ATTEMPTED));
        setObject();
        obj->bytesReported = 0;
        *abort = decides(callBack(2, 0, size, 0, 1));
        break;
    case 4:
        TRACE(TR_VELQ, "Starting............\n");
        *abort = decides(callBack(1, 0, 0, 0, 0));
        break;
    case 6: {
        uint64_t bytes = piRecGet64(in, CB_BYTES);
        TRACE(TR_VELQ, "end processing for %s. Rc %d, bytes hi: %ld lo: %ld\n", name ? name : "",
              result, static_cast<long>(piRecGet32(in, CB_BYTES)),
              static_cast<long>(piRecGet32(in, CB_BYTES + 4)));
        setObject();
        if (result == 0) {
            *abort = decides(callBack(3, 0, bytes, 0, 1));
            break;
        }
        // A failed object gives two calls: code 4 with the result, whose answer is ignored, then
        // code 88, whose answer can abort. Code 88 is sent even without a text; the record then
        // still holds its earlier message.
        char *copy = nullptr;
        char *saved = rec ? rec->messageText : nullptr;
        if (text && text[0]) {
            TRACE(TR_VELQ, "Error msg \n %s\n", text);
            trNlsLogPrintf(trSrcFile, __LINE__, TR_VELQ, 1608, text);
            copy = copyText(text);
            if (copy && rec)
                rec->messageText = copy;
        }
        callBack(4, static_cast<int>(result), bytes, 0, 1);
        *abort = decides(callBack(88, 0, 0, 0, 0));
        // Put back before the copy is freed, so that the record never points to freed memory.
        if (rec)
            rec->messageText = saved;
        if (copy)
            VUD_FREE(copy);
        break;
    }
    default:
        TRACE(TR_VELQ, "Don't understand velqMsg code %d\n", type);
        break;
    }
}

} // namespace

// Entry point for the plug-in during send and receive. It returns 0 in every case; a wish to stop
// is passed on only through the CB_OUT_ABORT field.
int VelqCallback(uint8_t *in, uint8_t *out) {
    // The answer "go on" is written first, so the output record is valid even when the object is
    // not found and the function leaves early.
    piRecPut16(out, 0, 1);
    piRecPut32(out, CB_OUT_ABORT, 0);
    velqObject_t *obj = static_cast<velqObject_t *>(piRecResolve(piRecGet32(in, CB_CONTEXT)));
    if (obj == nullptr)
        return 0;
    uint32_t direction = piRecGet32(in, CB_DIRECTION);
    uint32_t type = piRecGet32(in, CB_TYPE);
    uint64_t increment = 0;
    if (type == 0) {
        uint64_t processed = piRecGet64(in, CB_BYTES);
        TRACE(TR_VELQ, "hi: %ld lo: %ld of total hi: %ld lo: %ld bytes processed\n",
              static_cast<long>(piRecGet32(in, CB_BYTES)),
              static_cast<long>(piRecGet32(in, CB_BYTES + 4)),
              static_cast<long>(piRecGet32(in, CB_TOTAL)),
              static_cast<long>(piRecGet32(in, CB_TOTAL + 4)));
        // The plug-in reports running totals. After 1000, 2500 and 2500 bytes the increments are
        // 1000, 1500 and 0. A total below the last one also gives 0 instead of an unsigned
        // wrap-around, and becomes the new base.
        increment = processed > obj->bytesReported ? processed - obj->bytesReported : 0;
        obj->bytesReported = processed;
    }
    bool abort = false;
    // Only 1 means backup; any other direction is handled as a restore.
    if (direction == 1)
        backupSide(obj, type, in, increment, &abort);
    else
        restoreSide(obj, type, in, increment, &abort);
    if (abort) {
        TRACE(TR_VELQ, "Action Aborted because or rc = %d from user\n", 101);
        piRecPut32(out, CB_OUT_ABORT, 1);
    }
    return 0;
}
