// Record fields, pointer handles and the wiping call of the plug-in drivers.
#include "taskstatus/plugin_records.h"

#include "platform/plugin_table.h"
#include "platform/system_info.h"
#include "platform/threads.h"

#include <cstring>
#include <pthread.h>

namespace {

// Keeps a process-wide table that swaps addresses for 32-bit handles, and moves fields in and out
// of plug-in records at byte offsets. piRecHandle fills a slot, piRecResolve looks it up for a
// driver or, through clientUtil, for a plug-in, and piRecRelease empties it; all three work on
// slots under handleMutex. The record helpers keep no state and rely on the caller for offsets
// that lie inside the record.
constexpr unsigned HANDLE_SLOTS = 4096;
// Handles are slot + 1 + HANDLE_SLOTS * generation, so a stale handle of a
// reused slot resolves to nothing.
struct Slot {
    void *address;
    uint32_t handle;
};
Slot slots[HANDLE_SLOTS];
uint32_t generation = 0;
pthread_mutex_t handleMutex = PTHREAD_MUTEX_INITIALIZER;

void *resolveForPlugin(uint32_t handle) {
    return piRecResolve(handle);
}

piClientUtil_t clientUtil = {1, resolveForPlugin};

} // namespace

// The client's own table is returned even when ClientUtilP already points to another one, which is
// then left in place.
piClientUtil_t *piRecClientUtil() {
    if (ClientUtilP == nullptr)
        ClientUtilP = &clientUtil;
    return &clientUtil;
}

uint32_t piRecHandle(void *address) {
    if (address == nullptr)
        return 0;
    psMutexLock(&handleMutex, 1);
    uint32_t handle = 0;
    // The lowest free slot is taken; when none is free, handle keeps its 0.
    for (unsigned i = 0; i < HANDLE_SLOTS; ++i) {
        if (slots[i].address != nullptr)
            continue;
        ++generation;
        // The modulus keeps the sum within 32 bits: the largest handle is 4096 + 4096 * 999999 =
        // 4096000000. The very first call gives 0 + 1 + 4096 * 1 = 4097; if slot 0 is then
        // released and taken again, the next handle is 8193.
        handle = i + 1 + HANDLE_SLOTS * (generation % 1000000u);
        slots[i].address = address;
        slots[i].handle = handle;
        break;
    }
    psMutexUnlock(&handleMutex);
    return handle;
}

void *piRecResolve(uint32_t handle) {
    if (handle == 0)
        return nullptr;
    // The generation part is a multiple of 4096 and drops out, so 4097 and 8193 both lead to slot
    // 0. Only the comparison with the whole stored handle tells them apart.
    unsigned i = (handle - 1) % HANDLE_SLOTS;
    psMutexLock(&handleMutex, 1);
    void *address = slots[i].handle == handle ? slots[i].address : nullptr;
    psMutexUnlock(&handleMutex);
    return address;
}

void piRecRelease(uint32_t handle) {
    if (handle == 0)
        return;
    unsigned i = (handle - 1) % HANDLE_SLOTS;
    psMutexLock(&handleMutex, 1);
    // A second release, or one with a stale handle, must not empty a slot that now belongs to
    // another address.
    if (slots[i].handle == handle) {
        slots[i].address = nullptr;
        slots[i].handle = 0;
    }
    psMutexUnlock(&handleMutex);
}

void piRecPut8(uint8_t *rec, size_t off, uint8_t v) {
    rec[off] = v;
}

void piRecPut16(uint8_t *rec, size_t off, uint16_t v) {
    // Copied bytewise because rec + off need not be aligned for the type.
    memcpy(rec + off, &v, sizeof v);
}

void piRecPut32(uint8_t *rec, size_t off, uint32_t v) {
    memcpy(rec + off, &v, sizeof v);
}

void piRecPut64(uint8_t *rec, size_t off, uint64_t v) {
    // 0x0000000100000002 puts 1 at off and 2 at off + 4. On a little-endian machine that is not
    // the layout of a native uint64_t, so read it back with piRecGet64.
    piRecPut32(rec, off, static_cast<uint32_t>(v >> 32));
    piRecPut32(rec, off + 4, static_cast<uint32_t>(v));
}

uint8_t piRecGet8(const uint8_t *rec, size_t off) {
    return rec[off];
}

uint16_t piRecGet16(const uint8_t *rec, size_t off) {
    uint16_t v;
    memcpy(&v, rec + off, sizeof v);
    return v;
}

uint32_t piRecGet32(const uint8_t *rec, size_t off) {
    uint32_t v;
    memcpy(&v, rec + off, sizeof v);
    return v;
}

uint64_t piRecGet64(const uint8_t *rec, size_t off) {
    return (static_cast<uint64_t>(piRecGet32(rec, off)) << 32) | piRecGet32(rec, off + 4);
}

void piRecPutText(uint8_t *rec, size_t off, size_t size, const char *text) {
    // Clearing the whole field removes the rest of a longer earlier text and supplies the
    // terminator for the copy below.
    memset(rec + off, 0, size);
    if (text == nullptr || size == 0)
        return;
    size_t length = strnlen(text, size - 1);
    memcpy(rec + off, text, length);
}

void piRecGetText(const uint8_t *rec, size_t off, size_t size, char *out, size_t outSize) {
    if (outSize == 0)
        return;
    // A field filled to its last byte has no terminator, so the search stops at size.
    size_t length = strnlen(reinterpret_cast<const char *>(rec + off), size);
    if (length >= outSize)
        length = outSize - 1;
    memcpy(out, rec + off, length);
    out[length] = '\0';
}

void piRecPutDate(uint8_t *rec, size_t off, const nfDate *date) {
    dsDate_t d{};
    dateNfdateToDsdate(date, &d);
    piRecPut16(rec, off, d.year);
    rec[off + 2] = d.month;
    rec[off + 3] = d.day;
    rec[off + 4] = d.hour;
    rec[off + 5] = d.minute;
    rec[off + 6] = d.second;
    rec[off + 7] = 0;
}

void piRecGetDate(const uint8_t *rec, size_t off, nfDate *date) {
    dsDate_t d{};
    d.year = piRecGet16(rec, off);
    d.month = rec[off + 2];
    d.day = rec[off + 3];
    d.hour = rec[off + 4];
    d.minute = rec[off + 5];
    d.second = rec[off + 6];
    dateDsdateToNfdate(&d, date);
}

void piRecWipe(void *address, size_t size) {
    // Writes through a volatile pointer count as observable, so they stay even if the memory is
    // not read again.
    volatile unsigned char *p = static_cast<volatile unsigned char *>(address);
    while (size-- > 0)
        *p++ = 0;
}

int16_t piRecCallWiping(void *entry, uint8_t *in, uint8_t *out, const piSecretField *secrets,
                        unsigned count) {
    // The entry must really have the signature of piRecEntry2_t. It needs the secrets while it
    // runs, so the wiping can only follow it.
    int16_t rc = reinterpret_cast<piRecEntry2_t>(entry)(in, out);
    for (unsigned i = 0; i < count; ++i)
        piRecWipe(in + secrets[i].offset, secrets[i].size);
    return rc;
}

std::string piRecProgramOptions(int argc, char **argv) {
    std::string options;
    for (int i = 1; i < argc && argv && argv[i]; ++i) {
        const char *arg = argv[i];
        const char *equals = strchr(arg, '=');
        if (arg[0] != '-' || equals == nullptr)
            continue;
        if (strchr(arg, '"') != nullptr)
            continue;
        options += ' ';
        // Only the value is quoted: -a=b c becomes -a="b c". The length + 1 carries the equals
        // sign along with the name.
        if (strchr(equals + 1, ' ') != nullptr) {
            options.append(arg, static_cast<size_t>(equals - arg) + 1);
            options += '"';
            options += equals + 1;
            options += '"';
        } else {
            options += arg;
        }
    }
    return options;
}

void piRecPutInitHead(uint8_t *in, const char *const paths[4], uint32_t *argvHandle,
                      uint32_t *utilHandle) {
    piRecPut16(in, 0, 1);
    piRecPut16(in, 2, 6);
    piRecPut16(in, 4, 2);
    piRecPut16(in, 6, 2);
    // Four fields of 1280 bytes from 8 end at 8 + 5120 = 5128, where the argument count starts.
    for (size_t i = 0; i < 4; i++)
        piRecPutText(in, 8 + 1280 * i, 1280, paths[i]);
    dsSystemInfo_t *info = dsGetSystemInfo();
    *argvHandle = piRecHandle(info ? info->argv : nullptr);
    *utilHandle = piRecHandle(ClientUtilP);
    piRecPut32(in, 5128, info ? static_cast<uint32_t>(info->argc) : 0);
    piRecPut32(in, 5132, *argvHandle);
    piRecPut32(in, 5136, *utilHandle);
}
