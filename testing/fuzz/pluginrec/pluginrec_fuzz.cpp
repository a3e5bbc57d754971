// The records plug-ins hand back, read by the drivers that talk to them:
// the NAS driver (open and sign-on answers, the file-system query answers
// and the lists, iterators and searches over them, the send and get answers
// of a backup and a restore, the table-of-contents load, the progress
// callback) and the mail-server database driver (open, the query answers,
// send and receive with their progress callbacks and the plug-in's message
// buffer).  The plug-in is a fake in this process, entered in the plug-in
// table: every entry takes its answer from the input.
//
// Input: byte 0 chooses the driver (even: NAS, odd: mail-server database);
// the rest is a script the fake plug-in and the driver calls read in turn.
// Each call of the driver takes one byte (which operation); each entry of
// the plug-in takes a byte of what it does (bit 0 fill the output record
// from the script, bit 1 write the message buffer, bits 2-3 how many
// progress callbacks it makes, bit 4 the message fills its whole buffer
// without an end), two bytes of its result, then the bytes of what it
// writes.  A script that runs out reads as zeros; the run stops at its end.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fileio/file_spec.h"
#include "fileio/net_attrib.h"
#include "foundation/linked_list.h"
#include "foundation/memory_pools.h"
#include "platform/plugin_table.h"
#include "restore/restore_callback.h"
#include "session/session_object.h"
#include "taskstatus/maildb_driver.h"
#include "taskstatus/maildb_records.h"
#include "taskstatus/nas_driver.h"
#include "taskstatus/nas_records.h"
#include "taskstatus/plugin_records.h"

namespace {

// ---- The script ---------------------------------------------------------------------------

const uint8_t *gAt;
const uint8_t *gEnd;
bool gDriverNas;

bool scriptLeft() {
    return gAt < gEnd;
}

uint8_t take8() {
    return gAt < gEnd ? *gAt++ : 0;
}

uint16_t take16() {
    uint16_t hi = take8();
    return static_cast<uint16_t>(hi << 8 | take8());
}

// n bytes of the script into to (zeros past its end).
void takeInto(uint8_t *to, size_t n) {
    size_t have = static_cast<size_t>(gEnd - gAt);
    size_t k = n < have ? n : have;
    memcpy(to, gAt, k);
    memset(to + k, 0, n - k);
    gAt += k;
}

volatile uint8_t gSink;

void touchText(const char *s, size_t room) {
    if (s == nullptr)
        return;
    size_t n = strnlen(s, room);
    if (n == room)
        abort(); // a text the driver handed on has no end in its buffer
    for (size_t i = 0; i < n; ++i)
        gSink = static_cast<uint8_t>(gSink + s[i]);
}

// ---- The fake plug-in ---------------------------------------------------------------------

uint32_t gVelqContext; // the handle the mail-server driver gave at initialisation

// The size of the output record of each slot.
size_t nasOutSize(int slot) {
    using namespace nasrec;
    switch (slot) {
    case 0: return INIT_OUT_SIZE;
    case 2: return BQ_OUT_SIZE;
    case 3: case 4: return SMALL_OUT_SIZE;
    case 5: return GET_OUT_SIZE;
    case 6: return QR_SIZE;
    case 7: return OPEN_OUT_SIZE;
    case 8: return SEND_OUT_SIZE;
    case 9: return SOA_OUT_SIZE;
    case 10: return AUTHEX_OUT_SIZE;
    case 11: return AUTHRES_OUT_SIZE;
    case 12: case 13: return GENERIC_OUT_SIZE;
    case 14: return GENERIC_OUT_SIZE;
    case 15: return TOC_OUT_SIZE;
    default: return 0;
    }
}

size_t velqOutSize(int slot) {
    using namespace velqrec;
    switch (slot) {
    case 0: return INIT_OUT_SIZE;
    case 2: return OPEN_OUT_SIZE;
    case 3: return CLOSE_OUT_SIZE;
    case 4: return BQ_OUT_SIZE;
    case 5: return EQ_OUT_SIZE;
    case 6: return GN_OUT_SIZE;
    case 7: return SEND_OUT_SIZE;
    case 8: return RECV_OUT_SIZE;
    case 9: return TERM_OUT_SIZE;
    default: return 0;
    }
}

// Where the in-record of a mail-server slot holds the message buffer.
size_t velqMessageSlot(int slot) {
    using namespace velqrec;
    switch (slot) {
    case 0: return INIT_MSG_BUFFER;
    case 2: return OPEN_IN_MSG_BUFFER;
    case 4: return BQ_MSG_BUFFER;
    case 7: return SEND_MSG_BUFFER;
    case 8: return RECV_MSG_BUFFER;
    default: return 0;
    }
}

typedef int (*callback_t)(uint8_t *, uint8_t *);

// A handle for a text field of a progress record: none, the message
// buffer, one of the in-record's names, or any value.
uint32_t textHandle(const uint8_t *in, int slot, uint32_t messageHandle) {
    switch (take8() % 4) {
    case 0:
        return 0;
    case 1:
        return messageHandle;
    case 2:
        if (!gDriverNas && slot == 7)
            return piRecGet32(in, velqrec::SEND_NAME);
        if (!gDriverNas && slot == 8)
            return piRecGet32(in, velqrec::RECV_NAME1);
        return messageHandle;
    default: {
        uint32_t hi = take16();
        return hi << 16 | take16();
    }
    }
}

int16_t answer(int slot, uint8_t *in, uint8_t *out, callback_t callback) {
    uint8_t what = take8();
    int16_t rc = static_cast<int16_t>(take16());
    size_t outSize = gDriverNas ? nasOutSize(slot) : velqOutSize(slot);
    if (slot == 0 && !gDriverNas)
        gVelqContext = piRecGet32(in, velqrec::INIT_CONTEXT);
    if ((what & 1) && outSize > 0)
        takeInto(out, outSize);
    uint32_t messageHandle = 0;
    char *message = nullptr;
    if (!gDriverNas && velqMessageSlot(slot) != 0) {
        messageHandle = piRecGet32(in, velqMessageSlot(slot));
        message = static_cast<char *>(piRecResolve(messageHandle));
    }
    if ((what & 2) && message != nullptr) {
        if (what & 16) {
            takeInto(reinterpret_cast<uint8_t *>(message),
                     slot == 0 ? velqrec::INIT_MSG_BUFFER_SIZE : velqrec::MSG_BUFFER_SIZE);
        } else {
            size_t n = take8();
            takeInto(reinterpret_cast<uint8_t *>(message), n);
            message[n] = '\0';
        }
    }
    if (callback != nullptr) {
        unsigned calls = (what >> 2) & 3;
        for (unsigned i = 0; i < calls && scriptLeft(); ++i) {
            uint8_t cbIn[64] = {};
            uint8_t cbOut[16] = {};
            if (gDriverNas) {
                takeInto(cbIn, nasrec::CB_IN_SIZE);
                piRecPut32(cbIn, nasrec::CB_OBJECT, piRecGet32(in, nasrec::GET_OBJECT));
                piRecPut32(cbIn, nasrec::CB_NAME, textHandle(in, slot, messageHandle));
            } else {
                takeInto(cbIn, velqrec::CB_IN_SIZE);
                piRecPut32(cbIn, velqrec::CB_CONTEXT, gVelqContext);
                piRecPut32(cbIn, velqrec::CB_NAME, textHandle(in, slot, messageHandle));
                piRecPut32(cbIn, velqrec::CB_MESSAGE, textHandle(in, slot, messageHandle));
            }
            callback(cbIn, cbOut);
        }
    }
    return rc;
}

template <int Slot> int16_t entry2(uint8_t *in, uint8_t *out) {
    return answer(Slot, in, out, nullptr);
}
template <int Slot> int16_t entry3(uint8_t *in, uint8_t *out, callback_t callback) {
    return answer(Slot, in, out, callback);
}
// The initialisation entry, as the plug-ins define it.
int16_t entryInit(uint8_t *in, uint8_t *out) {
    return answer(0, in, out, nullptr);
}

void *fn(int16_t (*f)(uint8_t *, uint8_t *)) {
    return reinterpret_cast<void *>(f);
}
void *fn3(int16_t (*f)(uint8_t *, uint8_t *, callback_t)) {
    return reinterpret_cast<void *>(f);
}

void addNode(piTable *table, uint16_t handle, uint8_t type, bool nas) {
    piNode *node = static_cast<piNode *>(calloc(1, sizeof(piNode)));
    if (node == nullptr)
        abort();
    node->handle = handle;
    node->info.type = type;
    node->entries[0] = reinterpret_cast<void *>(&entryInit);
    if (nas) {
        // Slots 5 (get) and 8 (send) are called with a callback.
        node->entries[2] = fn(&entry2<2>);
        node->entries[3] = fn(&entry2<3>);
        node->entries[4] = fn(&entry2<4>);
        node->entries[5] = fn3(&entry3<5>);
        node->entries[6] = fn(&entry2<6>);
        node->entries[7] = fn(&entry2<7>);
        node->entries[8] = fn3(&entry3<8>);
        node->entries[9] = fn(&entry2<9>);
        node->entries[10] = fn(&entry2<10>);
        node->entries[11] = fn(&entry2<11>);
        node->entries[12] = fn(&entry2<12>);
        node->entries[13] = fn(&entry2<13>);
        node->entries[14] = fn(&entry2<14>);
        node->entries[15] = fn(&entry2<15>);
    } else {
        for (int s = 2; s <= 9; ++s)
            node->entries[s] = nullptr;
        node->entries[2] = fn(&entry2<2>);
        node->entries[3] = fn(&entry2<3>);
        node->entries[4] = fn(&entry2<4>);
        node->entries[5] = fn(&entry2<5>);
        node->entries[6] = fn(&entry2<6>);
        node->entries[7] = fn3(&entry3<7>);
        node->entries[8] = fn3(&entry3<8>);
        node->entries[9] = fn(&entry2<9>);
    }
    node->next = table->plugins;
    table->plugins = node;
}

// The plug-in table with the two fakes (the directory search finds none).
void setUp() {
    static bool done = [] {
        mpPoolInit();
        piRecClientUtil();
        piInitGlobalPluginTable();
        piTable *table = getPiGlobalTableHandle();
        if (table == nullptr)
            abort();
        table->eyeCatcher = PI_TABLE_EYECATCHER;
        table->state = 1;
        addNode(table, PI_FIRST_HANDLE, PI_TYPE_NAS, true);
        addNode(table, PI_FIRST_HANDLE + 1, PI_TYPE_VERANE, false);
        return true;
    }();
    (void)done;
}

// ---- Callbacks of the drivers' callers ------------------------------------------------------

int restoreCallback(int, rCallBackData *data, void *, int, uint64_t, double, int) {
    if (data != nullptr) {
        // What a caller shows of the record.
        if (data->messageText)
            touchText(data->messageText, velqrec::MSG_BUFFER_SIZE);
        touchText(data->srcFsName, 1025);
        touchText(data->srcHl, 1025);
        touchText(data->srcLl, 1025);
        touchText(data->destFs, 1025);
        touchText(data->destHl, 1025);
        touchText(data->destLl, 1025);
        touchText(data->remoteOpText1, 65);
        touchText(data->remoteOpText2, 65);
    }
    return take8() == 0xA5 ? 101 : 140;
}

int backupCallback(int code, void *block, void *) {
    if (code == 83 && block != nullptr) {
        const txnStatusReport_t *status = static_cast<const txnStatusReport_t *>(block);
        touchText(status->statusText, velqrec::MSG_BUFFER_SIZE);
    }
    if (code == 87 && block != nullptr) {
        const txnRemoteOpReport_t *r = static_cast<const txnRemoteOpReport_t *>(block);
        touchText(r->srcFs, 1025);
        touchText(r->srcHl, 1025);
        touchText(r->srcLl, 1025);
        touchText(r->opText1, 65);
        touchText(r->opText2, 65);
    }
    return take8() == 0xA5 ? 101 : 140;
}

// ---- The drivers --------------------------------------------------------------------------

void runNas(Sess_o *session) {
    int rc = 0;
    nasObject_t *obj = new_NasObject(session, &rc);
    if (obj == nullptr)
        return;
    Attrib attrib{};
    rCallBackData record{};
    record.attrib = &attrib;
    nasSetRCallback(obj, restoreCallback, nullptr, &record);
    nasSetCallback(obj, backupCallback);
    nasBackupSpec_t backupSpec{};
    backupSpec.backupKind = 1;
    obj->backupSpec = &backupSpec;
    fmDeleteFileSpec(obj->fsSpec);
    obj->fsSpec = fmNewFileSpec("/vol/vol0", "", "");
    if (obj->fsSpec == nullptr)
        abort();
    LinkedList_t *list = nullptr;
    while (scriptLeft()) {
        switch (take8() % 10) {
        case 0:
            nasOpen(obj);
            break;
        case 1:
            snprintf(obj->adminUser, sizeof obj->adminUser, "%s", "admin");
            nasSignOnAsAdmin(obj);
            break;
        case 2:
            nasGetNasInfo(obj);
            break;
        case 3:
            obj->queryType = take8() & 1 ? 8 : 7;
            nasMakeNasList(obj, &list);
            break;
        case 4: {
            uint8_t response[nasrec::QR_SIZE];
            nasIsFileSystemValid(obj, "/vol/vol0", response);
            break;
        }
        case 5: {
            // Every name of the list, as an incremental backup walks them.
            nasDomainIterator_t it;
            int kind = take8() & 1;
            if (StartNasDomainIterator(&it, 0, ctCLBackup, nullptr, "FILER1", nullptr, list,
                                       kind) == 0) {
                do
                    touchText(it.currentFsName, sizeof it.currentFsName);
                while (GetNextNasDomain(&it) == 0);
            }
            SearchFSInList(list, "/vol/vol0", kind, kind);
            break;
        }
        case 6:
            nasSelective(obj);
            break;
        case 7:
            nasRestorePick(obj);
            break;
        case 8: {
            uint32_t token = 0;
            uint8_t status = 0, percent = 0;
            uint16_t reason = 0, delay = 0;
            nasLoadToc(obj, 1, list, &token, &status, &reason, &percent, &delay, 0);
            break;
        }
        case 9:
            nasBeginQuery(obj);
            while (scriptLeft() && nasGetNextResp(obj, obj->queryResp) == 4123) {
            }
            nasEndQuery(obj);
            break;
        }
    }
    if (list != nullptr)
        delete_LinkedList(list);
    nasClose(obj);
    delete_NasObject(obj);
}

void runVelq(Sess_o *session) {
    int rc = 0;
    velqObject_t *obj = new_VelqObject(session, "/etc/fuzz.opt", &rc);
    if (obj == nullptr)
        return;
    Attrib attrib{};
    rCallBackData record{};
    record.attrib = &attrib;
    velqSetCallback(obj, backupCallback);
    velqSetRCallback(obj, restoreCallback, nullptr, &record);
    velqSetCallback(obj, backupCallback);
    // A caller's message room of a few bytes or ample.
    std::vector<char> message(1 + take8() % 64 * 80);
    while (scriptLeft()) {
        unsigned room = static_cast<unsigned>(message.size());
        switch (take8() % 7) {
        case 0:
            velqOpen(obj, room, message.data());
            break;
        case 1: {
            nfDate date{};
            velqBeginQuery(obj, take8(), 0, 0, room, message.data(), nullptr, "/db/mail.nsf",
                           &date, 0, 0, 0);
            break;
        }
        case 2: {
            uint8_t records[7][512] = {};
            velqGetNextQObj(obj, take8(), records[0], records[1], records[2], records[3],
                            records[4], records[5], records[6]);
            break;
        }
        case 3:
            velqEndQuery(obj, take8());
            break;
        case 4: {
            uint8_t backupData[256] = {};
            velqSend(obj, take8(), "mail/db1.nsf", backupData, room, message.data(), 0);
            break;
        }
        case 5: {
            uint8_t backupData[256] = {};
            const uint32_t values[4] = {1, 2, 3, 4};
            const uint32_t values2[3] = {5, 6, 7};
            const char *const texts[4] = {"t0", "t1", "", "t3"};
            nfDate date{};
            velqRecv(obj, take8() % 6, "mail/db1.nsf", "mail/db2.nsf", backupData, room,
                     message.data(), values, &date, 0, texts, values2);
            break;
        }
        case 6:
            velqClose(obj);
            break;
        }
        if (memchr(message.data(), 0, message.size()) == nullptr)
            abort(); // the caller's message has no end
    }
    delete_VelqObject(obj);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 64 * 1024)
        return 0;
    setUp();
    gDriverNas = (data[0] & 1) == 0;
    gAt = data + 1;
    gEnd = data + size;
    Sess_o *session = new_SessionObject(nullptr, 0);
    if (session == nullptr)
        abort();
    uint8_t map[16];
    memset(map, 0xff, sizeof map);
    session->sessCopyFuncMap(map);
    session->sessSetString(5, "FILER1");
    if (gDriverNas)
        runNas(session);
    else
        runVelq(session);
    delete_SessionObject(session);
    return 0;
}
