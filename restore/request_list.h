// Two small containers of the restore engine.  The request list collects
// the restore specifications of one restore command by kind, so that the
// driver runs all image requests, then all backup-set requests, and so on;
// it does not own the restore specifications.  The restart list holds the
// restartable no-query restores the server reports for a node, so that one
// can be resumed or cancelled; its entries live in its own memory pool.
// Neither is locked: each belongs to the thread of one restore command.
#pragma once

#include <cstdint>

#include "foundation/dates.h"
#include "restore/restore_spec.h"

struct LinkedList_t;
struct RestartOpts_t;
struct Sess_o;

// Which request list.
enum REQUEST_LIST_TYPE : int32_t {
    REQ_LIST_FILES = 0,     // func 0 to 2, 8, 11 to 13, 17
    REQ_LIST_IMAGE = 1,     // func 3, 6, 15
    REQ_LIST_BACKUPSET = 2, // func 4
    REQ_LIST_SYSOBJ = 3,    // func 5
    REQ_LIST_FUNC7 = 4,     // func 7
    REQ_LIST_FUNC19 = 8,    // func 19 and 20
};
constexpr unsigned REQ_LIST_COUNT = 6;

struct RequestListObj_t {
    int (*addRequestItem)(RequestListObj_t *list, RestoreSpec_t *spec, REQUEST_LIST_TYPE type);
    RestoreSpec_t *(*getRequestItem)(RequestListObj_t *list, uint32_t index,
                                     REQUEST_LIST_TYPE type);
    uint32_t (*getNumRequestItems)(RequestListObj_t *list, REQUEST_LIST_TYPE type);
    LinkedList_t **lists; // points at listArray
    LinkedList_t *listArray[REQ_LIST_COUNT];
};

RequestListObj_t *new_RequestListObj();
void delete_RequestListObj(RequestListObj_t *list);
// Appends the restore specification to the list of the type; 0 or 131.
int addRequestItem(RequestListObj_t *list, RestoreSpec_t *spec, REQUEST_LIST_TYPE type);
// The restore specification at the index, or null (bad type or index).
RestoreSpec_t *getRequestItem(RequestListObj_t *list, uint32_t index, REQUEST_LIST_TYPE type);
// The number of restore specifications of the type; 0 for a bad type.
uint32_t getNumRequestItems(RequestListObj_t *list, REQUEST_LIST_TYPE type);
// The list of the type into *out; 131 for a bad type.
int getRequestList(RequestListObj_t *list, REQUEST_LIST_TYPE type, LinkedList_t **out);
// The list a request of the function is filed in; 131 for a function that
// has none.
int rqListTypeOfFunc(func_t func, REQUEST_LIST_TYPE *type);

// Field widths of a restart entry.
constexpr unsigned RESTART_NAME_SIZE = 65;
constexpr unsigned RESTART_PATH_SIZE = 2049;
constexpr unsigned RESTART_DCPATH_SIZE = 1025;

// One restartable restore.
struct RestartEntry_t {
    uint32_t listIndex;
    char nodeName[RESTART_NAME_SIZE];
    char ownerName[RESTART_NAME_SIZE];
    nfDate pitDate;
    nfDate startDate;
    uint8_t optionFlags[6]; // object-type selection, mount-wait mode, then four more
    uint32_t optValue1;     // transaction byte limit
    uint32_t optValue2;     // minimum file size
    uint8_t preservePath;
    uint8_t replace;
    uint8_t subdirs;
    uint8_t ifNewer;
    uint32_t optValue3; // session number
    char sourceName[RESTART_PATH_SIZE];
    char destName[RESTART_PATH_SIZE]; // empty when none
    char dcSubPath[RESTART_DCPATH_SIZE];
};

struct RestartListPriv_t {
    LinkedList_t *table; // the entries
    int memPool;         // where they live; -1 once removed
};

struct RestartList_t {
    uint16_t (*GetNumEntries)(RestartList_t *list);
    RestartEntry_t *(*GetItemAt)(RestartList_t *list, uint32_t index);
    RestartEntry_t *(*AddRestartItem)(RestartList_t *list, const RestartOpts_t *opts,
                                      const uint8_t *block, uint16_t blockLen,
                                      const char *nodeName, const char *ownerName);
    RestartListPriv_t *priv;
};

RestartList_t *new_RestartList();
void delete_RestartList(RestartList_t *list);
// Destroys the entries' pool and empties the table.
void RemTable(RestartList_t *list);
uint16_t GetNumEntries(RestartList_t *list);
RestartEntry_t *GetItemAt(RestartList_t *list, uint32_t index);
// Fills a new entry from one response; null when the options-info block is
// malformed, a name does not fit its field, or memory is short.
RestartEntry_t *AddRestartItem(RestartList_t *list, const RestartOpts_t *opts,
                               const uint8_t *block, uint16_t blockLen, const char *nodeName,
                               const char *ownerName);
// Asks the server for its restartable restores of node and owner and adds
// each to list: 0 with at least one entry, 2 with none, the send or receive
// failure, or -1 when an entry could not be added (the list is then
// deleted and must not be used).
int rmGetRestartList(Sess_o *session, const char *node, const char *owner, RestartList_t *list);
