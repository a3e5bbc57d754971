// The plug-in table: discovery, the query exchange, entry points, plug-in
// objects, the report and the names of types and snapshot kinds.
#include "platform/plugin_table.h"

#include "foundation/guarded_memory.h"
#include "foundation/library_loader.h"
#include "messages/trace.h"
#include "platform/file_subsystem.h"
#include "platform/platform_functions.h"
#include "platform/stdio_wrappers.h"
#include "platform/threads.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fnmatch.h>

static const char trSrcFile[] = __FILE_NAME__;

// Null before piInitGlobalPluginTable and after piGlobalTerminate. It is set even when the search
// for plug-ins fails, so a non-null value does not mean a usable table; built() decides that.
piTable *pluginTableP = nullptr;
// The terminate entry of the image plug-in added last, called by piResetAPI. It points into that
// plug-in's library and is cleared when the table ends.
int (*GlobalImageTerminateP)() = nullptr;
// Lives exactly as long as the table: initialised before pluginTableP is set, destroyed after it
// is cleared. It serialises the plug-ins' init calls; the lookups walk the list without it.
pthread_mutex_t plugin_mutex;
// Passed to each library's piQueryApp. The value it has while the table is being built is the one
// the plug-ins receive.
void *ClientUtilP = nullptr;

namespace {

const char PLUGIN_PATTERN[] = "libPi*";

// Entry names of each type by slot; the rest of the slots stay null.
struct TypeEntries {
    unsigned char type;
    const char *name;
    // The position is the slot number in piNode::entries. Slot 0 is called as the init function
    // and slot 1 as the terminate function, so these must keep their places in each type.
    const char *entries[PI_ENTRY_SLOTS];
};

// Types may stand in any order because findType searches for them, but the names within a type may
// not be reordered.
const TypeEntries typeTable[] = {
    {PI_TYPE_ENCRYPTION, "Encryption", {}},
    {PI_TYPE_IMAGE,
     "Image",
     {"piImgInit", "piTerminate", "piImgBeginQuery", "piImgClose", "piImgEndQuery", "piImgGet",
      "piImgGetQueryResp", "piImgOpen", "piImgSend", "piImgQueryDisk"}},
    {PI_TYPE_NAS,
     "NAS",
     {"piNasInit", "piTerminate", "piNasBeginQuery", "piNasClose", "piNasEndQuery", "piNasGet",
      "piNasGetQueryResp", "piNasOpen", "piNasSend", "piNasSignOnAsAdmin", "piNasSignOnAuthEx",
      "piNasSoAuthResult", "piNasBeginVerifierUpdate", "piNasVerifierUpdate", "piNasDelete",
      "piNasLoadToc"}},
    // Slot 3, "zimInitializeSnapshotSet", is not resolved on this platform.
    {PI_TYPE_SNAPSHOT,
     "SNAPSHOT",
     {"piSnapshotInit", "piTerminate", "zimInitializeSnapshot", nullptr, "zimTerminateSnapshot",
      "zimStartSnapshot", "zimEndSnapshot", "zimOBFGetInfo", "zimSnapshotStatusCallback",
      "zimPostStartSnapshot", "zimPreStartSnapshot", "zimSnapshotGetErrorInfo", "zimCancelSnapshot",
      "zimSnapshotAction"}},
    {PI_TYPE_VERANE,
     "Verane",
     {"piVelqInitUNX", "piTerminateUNX", "piVelqOpenUNX", "piVelqCloseUNX", "piVelqBeginQueryUNX",
      "piVelqEndQueryUNX", "piVelqGetNextQObjUNX", "piVelqSendUNX", "piVelqRecvUNX",
      "piVelqTermUNX"}},
    {PI_TYPE_RZ4,
     "RZ4",
     {"piRz4Init", "piTerminate", "piRz4Open", "piRz4Close", "piRz4BeginQuery", "piRz4GetQueryResp",
      "piRz4EndQuery", "piRz4PerformAction"}},
    {PI_TYPE_HDW,
     "HDW",
     {"piHdwInit", "piTerminate", "piHdwOpen", "piHdwClose", "piHdwStatus", "piHdwPerformAction"}},
    {PI_TYPE_WINHSMBA,
     "WINHSMBA",
     {"piHsmBaInit", "piTerminate", "piIsStubReadable", "piRegister", "piCleanUpThread",
      "piRetrieveFile"}},
};

const TypeEntries *findType(unsigned char type) {
    for (const TypeEntries &t : typeTable)
        if (t.type == type)
            return &t;
    return nullptr;
}

// The types for which new_PiObj makes objects.
bool objectType(unsigned char type) {
    // Encryption has a row in typeTable but is left out here, so new_PiObj refuses it with
    // PI_RC_BAD_TYPE.
    return type == PI_TYPE_IMAGE || type == PI_TYPE_NAS || type == PI_TYPE_SNAPSHOT ||
           type == PI_TYPE_VERANE || type == PI_TYPE_RZ4 || type == PI_TYPE_HDW ||
           type == PI_TYPE_WINHSMBA;
}

bool built(const piTable *table) {
    // The eye catcher is written only at the end of a successful build. A table whose search
    // failed therefore counts as not built, just like a null pointer.
    return table && table->eyeCatcher == PI_TABLE_EYECATCHER;
}

piNode *findNode(piTable *table, unsigned short handle) {
    // Handle 0 means no plug-in and never matches a node.
    if (handle == 0)
        return nullptr;
    for (piNode *node = table->plugins; node; node = node->next)
        if (node->handle == handle)
            return node;
    return nullptr;
}

// From version 5.3 on a plug-in reports a sublevel and a version text.
bool hasSublevel(const piInfoBlock &info) {
    // Version and release are joined into one number: 5.2 gives 52 and fails, 5.3 gives 53 and
    // passes, 6.0 gives 60 and passes.
    return info.version * 10 + info.release > 52;
}

uint16_t get16(const unsigned char *p) {
    uint16_t v;
    // Copied bytewise since a field in the record need not be aligned for its type. The value is
    // taken in the host's byte order.
    memcpy(&v, p, sizeof v);
    return v;
}

uint32_t get32(const unsigned char *p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

// A text field of size bytes; always terminated.
void copyText(char *out, const unsigned char *field, unsigned size) {
    // Always reads size bytes from the field, so the record must hold that many; text that fills
    // the field loses its last character to the terminator.
    memcpy(out, field, size);
    out[size - 1] = '\0';
}

piNameList *newName(const char *name) {
    piNameList *node = static_cast<piNameList *>(VUD_MALLOC(sizeof(piNameList)));
    if (!node)
        return nullptr;
    memset(node, 0, sizeof *node);
    // A name longer than the node's field is cut to fit. psPluginMakeCandidateList rejects
    // overlong paths before they get here.
    snprintf(node->name, sizeof node->name, "%s", name);
    return node;
}

// Queries one valid library and adds its node to the table.
void addPlugin(piTable *table, const char *path, int *library, unsigned short handle) {
    piNode *node = static_cast<piNode *>(VUD_MALLOC(sizeof(piNode)));
    if (!node)
        return;
    memset(node, 0, sizeof *node);
    node->handle = handle;
    node->library = library;
    node->queryEntry = psGetProcAddress(library, "piQueryApp");

    piQueryIn_t input = {1, 0, ClientUtilP};
    unsigned char output[PIQ_BUFFER_SIZE];
    // Must come before the query: it tells the plug-in where its specific data goes. If the
    // library has no piQueryApp, the prepared buffer is read as it is and yields blank names and
    // type 0.
    piPrepareQueryOutput(output);
    if (node->queryEntry)
        reinterpret_cast<piQueryApp_t>(node->queryEntry)(&input, output);
    piInfoBlock &info = node->info;
    const unsigned char *specific = piReadQueryOutput(output, &info);

    bool described = true;
    // specific points into the local output buffer, which ends with this function, so the words
    // are copied to memory that the node owns and freeNode releases.
    if (specific) {
        info.specificInfo =
            static_cast<uint32_t *>(VUD_MALLOC(PI_SPECIFIC_WORDS * sizeof(uint32_t)));
        if (!info.specificInfo) {
            TRACE(TR_GENERAL, "PiCopyAppInfo(): No more memory.\n");
            // Lack of memory here costs only the library path and the trace report; the node is
            // still added, with specificInfo null.
            described = false;
        } else {
            memcpy(info.specificInfo, specific, PI_SPECIFIC_WORDS * sizeof(uint32_t));
        }
    }
    if (described) {
        char specificText[256];
        piGetPluginSpecificInfo(info.type, info.specificInfo, specificText);
        snprintf(info.libraryPath, sizeof info.libraryPath, "%s", path);
        TRACE(TR_GENERAL,
              "\n=========================================== \nplug-in name     : %s \nLibrary "
              "Path     : %s \nplug-in Version  : %d.%d.%d.%d %s \nPlugin specific-info : %s "
              "\n=========================================== \n",
              info.name, info.libraryPath, info.version, info.release, info.level, info.sublevel,
              info.versionText, specificText);
    }

    // An unknown type resolves no names, and its slots stay null from the memset above. The same
    // holds for slots without a name in the table.
    if (const TypeEntries *type = findType(info.type)) {
        for (unsigned slot = 0; slot < PI_ENTRY_SLOTS; ++slot)
            if (type->entries[slot])
                node->entries[slot] = psGetProcAddress(library, type->entries[slot]);
    }
    if (info.type == PI_TYPE_IMAGE) {
        // A later image plug-in replaces the pointer of an earlier one.
        GlobalImageTerminateP = reinterpret_cast<piTerminate_t>(node->entries[1]);
        table->supportBlock.support[PI_TYPE_IMAGE] = 10;
    } else if (info.type == PI_TYPE_NAS) {
        table->supportBlock.support[PI_TYPE_NAS] = 22;
    }

    // Walks the links rather than the nodes, so an empty list needs no special case. Appending
    // keeps the order of discovery, in which lookups and the report present the plug-ins.
    piNode **tail = &table->plugins;
    while (*tail)
        tail = &(*tail)->next;
    *tail = node;
}

void freeNode(piNode *node) {
    // Releases memory only; unloading the library is a separate step that piGlobalTerminate takes
    // beforehand.
    if (node->info.specificInfo)
        VUD_FREE(node->info.specificInfo);
    VUD_FREE(node);
}

} // namespace

// ---------------------------------------------------------------------------
// The query record

void piPrepareQueryOutput(unsigned char *output) {
    memset(output, 0, PIQ_BUFFER_SIZE);
    // The offset names the area directly behind the record, the only place piReadQueryOutput later
    // accepts for specific data.
    uint32_t offset = PIQ_RECORD_SIZE;
    memcpy(output + PIQ_SPECIFIC, &offset, sizeof offset);
}

// The returned pointer lies inside output and is valid only as long as that buffer.
// info->specificInfo is left null for the caller to fill.
const unsigned char *piReadQueryOutput(const unsigned char *output, piInfoBlock *info) {
    memset(info, 0, sizeof *info);
    copyText(info->name, output + PIQ_NAME, sizeof info->name);
    copyText(info->libraryName, output + PIQ_LIBRARY_NAME, sizeof info->libraryName);
    copyText(info->description, output + PIQ_DESCRIPTION, sizeof info->description);
    info->functionMap = get32(output + PIQ_FUNCTION_MAP);
    info->type = output[PIQ_TYPE];
    info->version = get16(output + PIQ_VERSION);
    info->release = get16(output + PIQ_RELEASE);
    info->level = get16(output + PIQ_LEVEL);
    // Needs version and release to be set already. For older plug-ins the sublevel stays 0 and the
    // version text empty.
    if (hasSublevel(*info)) {
        info->sublevel = get16(output + PIQ_SUBLEVEL);
        copyText(info->versionText, output + PIQ_VERSION_TEXT, sizeof info->versionText);
    }
    // Only the area behind the record can be named here; anything else in
    // the slot is taken as no information.
    return get32(output + PIQ_SPECIFIC) == PIQ_RECORD_SIZE ? output + PIQ_RECORD_SIZE : nullptr;
}

// ---------------------------------------------------------------------------
// Name lists

void piFreeNameList(piNameList *list) {
    while (list) {
        // The link is read before the node that holds it is freed.
        piNameList *next = list->next;
        VUD_FREE(list);
        list = next;
    }
}

unsigned psPluginMakeDirList(piNameList **list, unsigned *status) {
    // An existing list is refused instead of overwritten, since its nodes would otherwise be lost.
    if (*list) {
        *status = PI_STATUS_LIST_EXISTS | PI_STATUS_DIRLIST;
        return 0;
    }
    *status = PI_STATUS_DIRLIST;
    // Starts empty so that a missing install directory can be recognised below and gives a count
    // of 0.
    char dir[PS_PLUGIN_DIR_SIZE] = "";
    psGetPluginInstallDir(dir);
    if (!dir[0])
        return 0;
    *list = newName(dir);
    return *list ? 1 : 0;
}

unsigned psPluginMakeCandidateList(piNameList *directories, piNameList **candidates,
                                   unsigned *status) {
    // A missing directory list is reported with the same status bits as an already existing
    // candidate list.
    if (*candidates || !directories) {
        *status = PI_STATUS_LIST_EXISTS | PI_STATUS_CANDLIST;
        return 0;
    }
    *status = PI_STATUS_CANDLIST;
    unsigned count = 0;
    piNameList **tail = candidates;
    for (piNameList *dir = directories; dir; dir = dir->next) {
        DIR *d = opendir(dir->name);
        if (!d) {
            TRACE(TR_GENERAL, "psPluginMakeCandidateList: opendir(%s) failed, errno = %d\n",
                  dir->name, errno);
            *status |= PI_STATUS_OPENDIR_FAILED;
            // One directory that cannot be opened fails the whole search; candidates from
            // directories before it are dropped too.
            piFreeNameList(*candidates);
            *candidates = nullptr;
            return 0;
        }
        while (struct dirent *entry = readdir(d)) {
            // The pattern is matched against the bare file name, not the path.
            if (fnmatch(PLUGIN_PATTERN, entry->d_name, 0) != 0)
                continue;
            char path[PI_NAME_SIZE];
            int length = snprintf(path, sizeof path, "%s/%s", dir->name, entry->d_name);
            if (length < 0 || static_cast<unsigned>(length) >= sizeof path)
                continue; // a cut name would be another file
            piNameList *node = newName(path);
            // Without memory this directory is left early, but the candidates collected so far are
            // kept and counted.
            if (!node)
                break;
            *tail = node;
            // tail now addresses the new node's link, so the next candidate is appended without
            // walking the list.
            tail = &node->next;
            ++count;
        }
        closedir(d);
    }
    if (count == 0)
        *status |= PI_STATUS_NO_CANDIDATE;
    return count;
}

// ---------------------------------------------------------------------------
// Building and ending the table

void piInitGlobalPluginTable() {
    // A repeated call changes nothing, even after a failed search; only piGlobalTerminate clears
    // the way for another attempt.
    if (pluginTableP)
        return;
    piTable *table = static_cast<piTable *>(VUD_MALLOC(sizeof(piTable)));
    if (!table)
        return;
    memset(table, 0, sizeof *table);
    // 255 marks a type without a support level. addPlugin overwrites the image and NAS slots, and
    // piQueryPlugin leaves out those still at 255.
    memset(table->supportBlock.support, 255, sizeof table->supportBlock.support);
    psMutexInit(&plugin_mutex, nullptr, "plugin_mutex");
    pluginTableP = table;

    if (!psPluginSupported()) {
        table->supportBlock.result = -1;
        return;
    }

    piNameList *directories = nullptr;
    piNameList *candidates = nullptr;
    // Each step sets the status anew: the word tells how far the search came.
    unsigned status = 0;
    // The second search runs only if the first found a directory. Whichever step fails leaves its
    // status word, which is kept as the table's result. No candidates remain then, so just the
    // directories are freed.
    if (psPluginMakeDirList(&directories, &status) == 0 ||
        psPluginMakeCandidateList(directories, &candidates, &status) == 0) {
        piFreeNameList(directories);
        table->supportBlock.result = static_cast<int32_t>(status);
        return;
    }

    unsigned short next = PI_FIRST_HANDLE;
    for (piNameList *candidate = candidates; candidate; candidate = candidate->next) {
        int *library = nullptr;
        // A rejected library uses up no handle: if the second of three candidates is invalid, the
        // others get PI_FIRST_HANDLE and the number after it.
        if (!psPluginIsValid(candidate->name, &library))
            continue;
        addPlugin(table, candidate->name, library, next++);
    }
    piFreeNameList(directories);
    piFreeNameList(candidates);
    // Set last, so that lookups accept the table only once its list is complete. This happens even
    // if no candidate was valid, leaving a built but empty table.
    table->eyeCatcher = PI_TABLE_EYECATCHER;
    table->state = 1;
}

piTable *getPiGlobalTableHandle() {
    return pluginTableP;
}

void piGlobalTerminate() {
    piTable *table = pluginTableP;
    if (!table)
        return;
    // From here on piGetPluginEntries returns nothing, although the eye catcher is still in place.
    table->state = 2;
    piNode *node = table->plugins;
    table->plugins = nullptr;
    while (node) {
        piNode *next = node->next;
        // Only plug-ins that new_PiObj initialised with success are terminated and unloaded. The
        // terminate entry is code inside the library, so it must run before the unload.
        if (node->loaded) {
            if (node->entries[1])
                reinterpret_cast<piTerminate_t>(node->entries[1])();
            psPluginUnload(node->library);
        }
        node->loaded = 0;
        freeNode(node);
        node = next;
    }
    VUD_FREE(table);
    pluginTableP = nullptr;
    GlobalImageTerminateP = nullptr;
    psMutexDestroy(&plugin_mutex);
}

// ---------------------------------------------------------------------------
// Lookups

int piGetPluginEntries(piTable *table, unsigned mask, unsigned char type,
                       unsigned short handles[]) {
    if (!built(table) || table->state == 2)
        return 0;
    int count = 0;
    // At most 255 handles are written, so the caller's array should have that many places, as in
    // IsPluginAvailable.
    for (piNode *node = table->plugins; node && count < 255; node = node->next) {
        if (node->handle == 0)
            continue;
        // Type 0 accepts every type.
        if (type != 0 && node->info.type != type)
            continue;
        // Every bit of the mask must be present: mask 0x5 accepts map 0x7 but not 0x4, and mask 0
        // accepts all.
        if ((node->info.functionMap & mask) != mask)
            continue;
        handles[count++] = node->handle;
    }
    return count;
}

// out receives a copy of the block, but its specificInfo still points to memory of the node and
// must not be freed or used after piGlobalTerminate.
int piGetPluginInfo(piTable *table, unsigned short handle, piInfoBlock *out) {
    if (!built(table) || handle == 0)
        return 0;
    piNode *node = findNode(table, handle);
    if (!node)
        return 0;
    *out = node->info;
    return 1;
}

void piGetSupportArray(piTable *table, unsigned char out[PI_SUPPORT_BYTES], unsigned char *count) {
    // Without a built table only the count is set; out keeps its former contents.
    if (!built(table)) {
        *count = 0;
        return;
    }
    memcpy(out, table->supportBlock.support, PI_SUPPORT_BYTES);
    *count = PI_SUPPORT_BYTES;
}

int IsPluginAvailable(unsigned char type) {
    if (!psPluginSupported())
        return 0;
    // The platform's fixed answers come first and can rule out a type whatever the table contains.
    if ((type == PI_TYPE_IMAGE && !psSupportsImage()) ||
        (type == PI_TYPE_SNAPSHOT && !psSupportsSnapshot()) ||
        (type == PI_TYPE_NAS && !psSupportsNas()))
        return 0;
    unsigned short handles[255];
    return piGetPluginEntries(pluginTableP, 0, type, handles) > 0 ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Plug-in objects

Plugin_t *new_PiObj(piTable *table, unsigned short handle, piInitIn_t *in, piInitOut_t *out,
                    int *rc) {
    if (!built(table)) {
        *rc = PI_RC_NO_TABLE;
        return nullptr;
    }
    TRACE(TR_ENTER, "Enter: new_PiObj: handle(%d)\n", handle);
    piNode *node = findNode(table, handle);
    if (!node) {
        *rc = PI_RC_NO_PLUGIN;
        return nullptr;
    }
    Plugin_t *plugin = static_cast<Plugin_t *>(VUD_MALLOC(sizeof(Plugin_t)));
    if (!plugin) {
        *rc = 102;
        return nullptr;
    }
    // The object is already allocated at this point, so the refusal has to free it.
    if (!objectType(node->info.type)) {
        VUD_FREE(plugin);
        *rc = PI_RC_BAD_TYPE;
        return nullptr;
    }

    // Held across the plug-in's own init function, so two threads never initialise plug-ins at the
    // same time. An init function that came back to new_PiObj would meet the same lock.
    psMutexLock(&plugin_mutex, 1);
    TRACE(TR_ENTER, "Enter: PiInitPlugin\n");
    int result = 0;
    // Init runs for each new object, not just the first. A plug-in without an init entry counts as
    // initialised.
    if (node->entries[0])
        result = reinterpret_cast<piInit_t>(node->entries[0])(reinterpret_cast<uint8_t *>(in),
                                                              reinterpret_cast<uint8_t *>(out));
    node->loaded = result == 0 ? 1 : 0;
    psMutexUnlock(&plugin_mutex);

    if (result != 0) {
        VUD_FREE(plugin);
        *rc = result;
        return nullptr;
    }
    // The object gets its own copy of the entry pointers, but shares the node's specificInfo
    // memory. Objects must therefore not be used once piGlobalTerminate has run.
    plugin->info = node->info;
    memcpy(plugin->entries, node->entries, sizeof plugin->entries);
    *rc = 0;
    return plugin;
}

// Frees the object alone; the plug-in is not terminated and its node stays in the table.
void destroy_PiObj(Plugin_t *plugin) {
    if (plugin)
        VUD_FREE(plugin);
}

int piResetAPI() {
    return GlobalImageTerminateP ? GlobalImageTerminateP() : 0;
}

// ---------------------------------------------------------------------------
// Report

void piQueryPlugin(int details) {
    if (!psPluginSupported()) {
        pkPrintf(0, "Plug-ins are not supported on this platform.\n");
        return;
    }
    piTable *table = pluginTableP;
    pkPrintf(0, "<<< Installed plug-ins: >>>\n");
    // A table that was not built is reported like an empty one.
    piNode *node = built(table) ? table->plugins : nullptr;
    if (!node)
        pkPrintf(0, "No plug-ins currently installed.\n\n");
    for (; node; node = node->next) {
        const piInfoBlock &info = node->info;
        char type[16];
        char specific[256];
        piGetPluginType(info.type, type);
        piGetPluginSpecificInfo(info.type, info.specificInfo, specific);
        pkPrintf(0, "%s\n", info.description);
        pkPrintf(0, "plug-in name : %s\n", info.name);
        pkPrintf(0, "library name : %s\n", info.libraryName);
        pkPrintf(0, "library path : %s\n", info.libraryPath);
        pkPrintf(0, "function map : %#8.8x\n", info.functionMap);
        pkPrintf(0, "plug-in type : %s\n", type);
        if (hasSublevel(info))
            pkPrintf(0, "plug-in ver. : %d.%d.%d.%d %s\n", info.version, info.release, info.level,
                     info.sublevel, info.versionText);
        else
            pkPrintf(0, "plug-in ver. : %d.%d.%d\n", info.version, info.release, info.level);
        pkPrintf(0, "plug-in info.: %s\n", specific);
        pkPrintf(0, "\n");
    }
    if (!details)
        return;

    pkPrintf(0, "<<< Plug-in table information >>>\n");
    piNameList *directories = nullptr;
    unsigned status = 0;
    // The directory search is run anew for the report because the table does not keep its list.
    // The local pointer must start null, or the search would refuse it.
    if (psPluginMakeDirList(&directories, &status) > 0) {
        for (piNameList *dir = directories; dir; dir = dir->next)
            pkPrintf(0, "Plug-in directory search path       : %s\n", dir->name);
    } else {
        pkPrintf(0, "Plug-in directory search path       : n/a\n");
    }
    piFreeNameList(directories);
    pkPrintf(0, "Plug-in name criteria               : %s\n", PLUGIN_PATTERN);
    pkPrintf(0, "Plug-in load member name            : n/a\n");
    if (built(table)) {
        for (unsigned type = 0; type < PI_SUPPORT_BYTES; ++type)
            if (table->supportBlock.support[type] != 255)
                pkPrintf(0, "Supported plug-in type/server level : %#2.2x, %#8.8x\n", type,
                         table->supportBlock.support[type]);
    } else {
        pkPrintf(0, "Supported plug-in type/server level : none\n");
    }
    // Shows the status word of a failed search, or 0xffffffff when plug-ins were unsupported at
    // build time. Without a table it prints 0.
    pkPrintf(0, "Return code from piTable creation   : %#8.8x\n\n",
             table ? static_cast<unsigned>(table->supportBlock.result) : 0u);
}

// ---------------------------------------------------------------------------
// Names

char *piGetPluginType(unsigned char type, char *out) {
    const TypeEntries *entry = findType(type);
    // out must hold the longest name, "Encryption", with its terminator: 11 bytes.
    strcpy(out, entry ? entry->name : "Invalid");
    return out;
}

char *piGetSnapTypeStr(unsigned flags, char *out) {
    static const struct {
        unsigned bit;
        const char *name;
    } kinds[] = {
        {0x1, "Copy-On-Write"},
        {0x2, "Full-copy"},
        {0x4, "Incremental-refresh"},
        {0x8, "Virtualized Copy"},
        {0x10, "Raw Copy"},
        {0x20, "Incremental"},
        {0x40, "No-copy"},
        {0x80, "Cancel"},
        {0x400, "Cancel Full-copy"},
        {0x800, "Cancel No-copy"},
        {0x1000, "Cancel Incremental-copy"},
        {0x100, "Reverse Incremental-copy"},
        {0x200, "Reverse Full-copy"},
        {0x2000, "Snapshot Set"},
    };
    out[0] = '\0';
    // Names appear in table order, which is not strictly bit order. Flags 0x21 give
    // "Copy-On-Write, Incremental"; unknown bits add nothing. With all fourteen kinds set the text
    // takes 222 bytes including the terminator, which out must be able to hold.
    for (const auto &kind : kinds) {
        if (!(flags & kind.bit))
            continue;
        if (out[0])
            strcat(out, ", ");
        strcat(out, kind.name);
    }
    return out;
}

char *piGetSnapProviderStr(unsigned provider, char *out) {
    static const char *const names[] = {
        "File-System Snapshot Agent",
        "Logical Volume Manager",
        "Cluster File System Snapshot",
        "Volume Manager Snapshot",
        "Shadow Copy Service",
        "Hardware: Block Storage Array",
        "Hardware: Storage Virtualisation Controller",
        "Hardware: Network Attached Filer",
        "Hardware: Tiered Disk System",
        "Hardware: Flash Array",
        "Hardware: Scale-out Storage",
        "Hardware: Replicating Storage System",
    };
    // Providers count from 1 and the array from 0, so 2 selects "Logical Volume Manager". Zero and
    // numbers above 12 are printed as they are, such as "UNKNOWN:0". The upper limit must follow
    // the array when a name is added.
    if (provider >= 1 && provider <= 12)
        strcpy(out, names[provider - 1]);
    else
        sprintf(out, "UNKNOWN:%d", static_cast<int>(provider));
    return out;
}

char *piGetPluginSpecificInfo(unsigned char type, const uint32_t *specificInfo, char *out) {
    // Only snapshot plug-ins have their words interpreted; the null test also covers a node whose
    // copy could not be allocated.
    if (type != PI_TYPE_SNAPSHOT || !specificInfo) {
        strcpy(out, "NONE");
        return out;
    }
    char provider[64];
    piGetSnapProviderStr(specificInfo[2], provider);
    // Sixteen bytes suffice for "Volume Manager" and for the ten digits of the largest 32-bit
    // number.
    char position[16];
    switch (specificInfo[1]) {
    case 1:
        strcpy(position, "File-System");
        break;
    case 2:
        strcpy(position, "Volume Manager");
        break;
    case 3:
        strcpy(position, "HARDWARE");
        break;
    default:
        snprintf(position, sizeof position, "%u", specificInfo[1]);
        break;
    }
    // The limit is fixed, so every caller must supply at least 256 bytes.
    snprintf(out, 256, "<Provider:%s> <Stack Position:%s> <SnapFuncMap:%#8.8x>", provider, position,
             specificInfo[3]);
    return out;
}
