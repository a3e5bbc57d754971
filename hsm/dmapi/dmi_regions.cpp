// Managed regions and the regions of partial-file recalls.
#include "hsm/dmapi/dmi_regions.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/guarded_memory.h"
#include "hsm/common/program_identity.h"
#include "hsm/dmapi/dmi_session_ids.h"
#include "hsm/dmapi/xdsm_internal.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "options/global_options.h"
#include "options/option_object.h"

// Sets, reads and reshapes the DMAPI managed regions of a file, where a region without the read
// flag counts as data already resident. For a partial recall, dmiCalcRegionToPFR widens the
// requested range, trims what is resident and checks that the resulting regions fit the limit;
// DmiRearrangeManRegions then takes a recalled range out of the read-managed regions and sets the
// new list. Both work on the sorted array from dmiGetManagedRegions, which the receiver must free.
// The region limit is read once and cached for the whole process.
static const char trSrcFile[] = "dmimreg";

namespace {

// 10 MiB, the least a partial recall is widened to before block rounding, unless a test flag
// replaces it.
constexpr int64_t kMinRegSize = 10485760;

// 0 means not yet known, which makes the next query find the limit again.
std::atomic<unsigned long long> g_maxManRegs{0};

bool eventDestroy() {
    return optionsP != nullptr && optionsP->hsmeventdestroy != 0;
}

void logNoMemory() {
    int saved = errno;
    trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI | 2), 9184,
                   hsmWhoAmI(nullptr), strerror(ENOMEM));
    errno = saved;
}

// Logging may change errno, so the failure's value is put back last; setRegions returns right
// after this and its callers read errno.
void logSetFailed(dm_sessid_t sid, const xdsm_handle_t &handle, dm_token_t token, int err) {
    char s[DMI_ID_TEXT_SIZE], t[DMI_ID_TEXT_SIZE];
    trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI | 2), 9520,
                   hsmWhoAmI(nullptr), dmiSessionIDToString(sid, s), handleHexString(&handle),
                   dmiTokenToString(token, t), strerror(err));
    errno = err;
}

// Regions are set first and the event list second, the latter only when the destroy option is on.
// If the event list fails, the result is -1 although the new regions are already in place.
int setRegions(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token, unsigned nelem,
               dm_region_t *regions, xdsm_eventset_t events) {
    XDSMAPI *facade = XDSMAPI::getXDSMAPI();
    dm_region_t none{};
    // With no elements a zeroed region is passed, so the call gets a valid pointer even when the
    // caller gave null.
    if (!facade->setRegion(sid, handle, token, nelem, nelem != 0 ? regions : &none, nullptr,
                           DM_FALSE)) {
        logSetFailed(sid, handle, token, errno);
        return -1;
    }
    if (eventDestroy() &&
        !facade->setEventList(sid, handle, token, &events, XDSM_EVENT_MAX)) {
        int err = errno;
        TRACE(TR_SMLOG, "%s: ERROR -> setEventList() unsuccessful! errno: %d\n",
              hsmWhoAmI(nullptr), err);
        errno = err;
        return -1;
    }
    return 0;
}

// The end of a region; size 0 reaches the end of the file.
int64_t regionEnd(const dm_region_t &r, int64_t fileSize) {
    // Offset 100 with size 50 ends at 150; the end is exclusive.
    return r.rg_size == 0 ? fileSize : r.rg_offset + static_cast<int64_t>(r.rg_size);
}

} // namespace

void smLogManagedRegions(const dm_region_t *regions, unsigned count) {
    if (!TR_SM)
        return;
    if (regions == nullptr) {
        TRACE(TR_SM, "smLogManagedRegions: invalid arguments!\n");
        return;
    }
    TRACE(TR_SM, "Number of managed regions: %u\n", count);
    for (unsigned i = 0; i < count; i++)
        TRACE(TR_SM, "     region #%d, off %lld, size %llu, flags 0x%x\n", static_cast<int>(i + 1),
              static_cast<long long>(regions[i].rg_offset),
              static_cast<unsigned long long>(regions[i].rg_size), regions[i].rg_flags);
}

int dmiSetMngRegion(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token, int64_t,
                    unsigned flags) {
    // Offset 0 with size 0 makes one region over the whole file, however it grows later. The
    // unnamed size argument is not used.
    dm_region_t region{};
    region.rg_offset = 0;
    region.rg_size = 0;
    region.rg_flags = flags;
    return setRegions(sid, handle, token, 1, &region, 1u << XDSM_EVENT_DESTROY);
}

int dmiClrMngRegion(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token) {
    // No regions and an empty event set: with the destroy option on, this also withdraws the
    // destroy event that dmiSetMngRegion asked for.
    return setRegions(sid, handle, token, 0, nullptr, 0);
}

void dmiResetMaxNumManagedRegions() {
    g_maxManRegs.store(0);
}

// Looks in the cache, then at the test flag, then asks the file system through a handle derived
// from the file's. Returns -1 with errno on failure and caches nothing then.
long long dmiGetMaxNumManagedRegions(xdsm_handle_t handle) {
    unsigned long long cached = g_maxManRegs.load();
    if (cached != 0)
        return static_cast<long long>(cached);
    if (TEST_PFRMAXMANREGS.set) {
        TRACE(TR_SM, "Testflag PFRMAXMANREGS set, setting maxManRegs to %d\n",
              TEST_PFRMAXMANREGS.number);
        // A test value of 0 or below leaves the cache at 0, so the query goes on to the file
        // system.
        if (TEST_PFRMAXMANREGS.number >= 0)
            g_maxManRegs.store(static_cast<unsigned long long>(TEST_PFRMAXMANREGS.number));
        cached = g_maxManRegs.load();
        if (cached != 0)
            return static_cast<long long>(cached);
    }
    xdsm_handle_t fs{};
    if (!handleSetFsHandle(&fs, handle)) {
        int err = errno;
        TRACE(TR_SM, "handleSetFsHandle failed, errno: %d, reason: %s\n", err, strerror(err));
        errno = err;
        return -1;
    }
    dm_size_t value = 0;
    long long result = -1;
    if (!XDSMAPI::getXDSMAPI()->getConfig(fs, DM_CONFIG_MAX_MANAGED_REGIONS, &value)) {
        int err = errno;
        TRACE(TR_SM, "getConfig() failed, errno: %d, reason: %s\n", err, strerror(err));
        handleFree(&fs);
        errno = err;
        return -1;
    }
    // The first value obtained holds for every file system afterwards.
    unsigned long long expected = 0;
    // If another thread stored a limit meanwhile, the exchange fails and that value is returned,
    // so both callers agree. A limit of 0 is returned but does not count as cached.
    g_maxManRegs.compare_exchange_strong(expected, value);
    result = static_cast<long long>(g_maxManRegs.load());
    TRACE(TR_SM, "dmiGetMaxNumManagedRegions: maxManRegs = %llu\n",
          static_cast<unsigned long long>(result));
    handleFree(&fs);
    return result;
}

// On success the caller owns the array and frees it with VUD_FREE, also when the count is 0. On
// failure the array is null, the count 0 and errno set.
int dmiGetManagedRegions(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token,
                         dm_region_t **regions, unsigned *count) {
    if (regions == nullptr || count == nullptr) {
        errno = EINVAL;
        return -1;
    }
    *regions = nullptr;
    *count = 0;
    long long n = dmiGetMaxNumManagedRegions(handle);
    if (n < 0) {
        int err = errno;
        TRACE(TR_SMLOG, "dmiGetMaxNumManagedRegions failed, errno: %d, reason: %s\n", err,
              strerror(err));
        errno = err;
        return -1;
    }
    // The limit sizes the array, capped at 100000 entries so that a huge limit does not cause a
    // huge allocation. At least one entry is allocated, since a zero-sized request may return null
    // and would look like a lack of memory.
    unsigned room = n > 100000 ? 100000u : static_cast<unsigned>(n);
    auto *array = static_cast<dm_region_t *>(VUD_CALLOC(room > 0 ? room : 1, sizeof(dm_region_t)));
    if (array == nullptr) {
        logNoMemory();
        errno = ENOMEM;
        return -1;
    }
    unsigned got = 0;
    if (!XDSMAPI::getXDSMAPI()->getRegion(sid, handle, token, room, array, &got)) {
        int err = errno;
        TRACE(TR_SMLOG, "XDSMAPI()->getRegion failed, errno: %d, reason: %s\n", err,
              strerror(err));
        VUD_FREE(array);
        errno = err;
        return -1;
    }
    // Keeps the sort and the callers' loops inside the array should the reported count exceed its
    // size.
    if (got > room)
        got = room;
    // The callers stop at the first region behind their range and merge neighbours, which works
    // only on a list in offset order.
    qsort(array, got, sizeof(dm_region_t), dmiCmpRegs4QSort);
    *regions = array;
    *count = got;
    return 0;
}

int dmiQueryMngRegions(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token, unsigned query,
                       int &found) {
    static const char fn[] = "dmiQueryMngRegions";
    XdsmEnterExit guard(fn);
    found = 0;
    dm_region_t *regions = nullptr;
    unsigned count = 0;
    if (dmiGetManagedRegions(sid, handle, token, &regions, &count) != 0) {
        int err = errno;
        TRACE(TR_SMLOG, "%s: %s: dmiGetManagedRegions() failed, errno: %d, reason: %s\n",
              hsmWhoAmI(nullptr), fn, err, strerror(err));
        errno = err;
        return -1;
    }
    smLogManagedRegions(regions, count);
    for (unsigned i = 0; i < count; i++) {
        // One common bit is enough for a match; the equality test adds the case of query 0, which
        // matches only regions with no flags. The loop goes on after a match so that every match
        // is traced.
        if (regions[i].rg_flags == query || (regions[i].rg_flags & query) != 0) {
            TRACE(TR_SMLOG,
                  "%s: %s: dmiGetManagedRegions() i(%u), found a match (0x%x) for the "
                  "query(0x%x)\n",
                  hsmWhoAmI(nullptr), fn, i, regions[i].rg_flags, query);
            found = 1;
        }
    }
    VUD_FREE(regions);
    return 0;
}

// Turns the requested range into the one to transfer, in place: align to blocks, apply the
// minimum, clip at the end of the file, trim resident data, then compare the region count with the
// limit. On failure the caller's range stays unchanged, because the work is done on local copies.
int dmiCalcRegionToPFR(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token,
                       const dm_stat_t *stat, int64_t *offset, uint64_t *length,
                       int *forceNormal) {
    if (stat == nullptr || offset == nullptr || length == nullptr || forceNormal == nullptr) {
        errno = EINVAL;
        return -1;
    }
    TRACE(TR_SMLOG, "dmiCalcRegionToPFR called for off %lld, len %lld\n",
          static_cast<long long>(*offset), static_cast<long long>(*length));
    // A missing block size becomes 1, which avoids a division by zero and makes the rounding steps
    // do nothing.
    int64_t blk = stat->dt_blksize > 0 ? stat->dt_blksize : 1;
    int64_t size = stat->dt_size;
    int64_t minRegSize = kMinRegSize;
    if (TEST_PFRMINREGSIZE.set) {
        minRegSize = TEST_PFRMINREGSIZE.number;
        TRACE(TR_SMLOG, "Testflag PFRMINREGSIZE set, setting minRegSize to %d\n",
              TEST_PFRMINREGSIZE.number);
    }
    // Rounds up to whole blocks. With 3145728-byte blocks, 10485760 becomes 4 blocks, 12582912;
    // with 4096-byte blocks it is already a multiple and stays.
    if (minRegSize % blk != 0)
        minRegSize = (minRegSize + blk) / blk * blk;
    TRACE(TR_SMLOG, "dmiCalcRegionToPFR: rounded minRegSize set to %lld\n",
          static_cast<long long>(minRegSize));
    const int64_t off0 = *offset;
    const uint64_t len0 = *length;
    int64_t off = off0;
    uint64_t len = len0;
    // Moves the start down to a block boundary and lengthens the range by the same amount, so its
    // end stays put. With 4096-byte blocks, offset 5000 and length 100 become 4096 and 1004.
    if (off % blk != 0) {
        int64_t moved = off - off / blk * blk;
        off -= moved;
        len += static_cast<uint64_t>(moved);
    }
    if (len < static_cast<uint64_t>(minRegSize))
        len = static_cast<uint64_t>(minRegSize);
    else if (len % static_cast<uint64_t>(blk) != 0)
        len = (len / blk + 1) * blk;
    // A range past the end is cut there; if that leaves less than the minimum, the start moves
    // back by one minimum. In a 20 MiB file, offset 15 MiB with length 10 MiB is cut to 5 MiB and
    // then becomes offset 5 MiB, length 15 MiB. The start stays aligned because the minimum is a
    // multiple of the block size.
    if (off + static_cast<int64_t>(len) > size) {
        len = static_cast<uint64_t>(size - off);
        if (len < static_cast<uint64_t>(minRegSize) && off > minRegSize) {
            off -= minRegSize;
            len += static_cast<uint64_t>(minRegSize);
        }
    }
    if (off != off0)
        TRACE(TR_SMLOG, "Adjusted offset before getregs from %lld to %lld\n",
              static_cast<long long>(off0), static_cast<long long>(off));
    if (len != len0)
        TRACE(TR_SMLOG, "Adjusted len before getregs from %lld to %lld\n",
              static_cast<long long>(len0), static_cast<long long>(len));
    dm_region_t *regions = nullptr;
    unsigned count = 0;
    if (dmiGetManagedRegions(sid, handle, token, &regions, &count) != 0) {
        int err = errno;
        TRACE(TR_SMLOG, "dmiGetManagedRegions returned error, errno %d (%s)\n", err,
              strerror(err));
        errno = err;
        return -1;
    }
    smLogManagedRegions(regions, count);
    long long maxRegs = dmiGetMaxNumManagedRegions(handle);
    if (maxRegs < 0) {
        int err = errno;
        TRACE(TR_SMLOG, "dmiGetMaxNumManagedRegions failed, errno: %d (%s)\n", err,
              strerror(err));
        VUD_FREE(regions);
        errno = err;
        return -1;
    }
    const int64_t off1 = off;
    const uint64_t len1 = len;
    // The loop compares against these fixed bounds while off and len change, so each cut is
    // measured from the untrimmed range.
    const int64_t req1 = off;
    const int64_t req2 = off + static_cast<int64_t>(len);
    // Cutting a range out of one region leaves two pieces when it touches the start or end of the
    // file, and three when it lies in the middle: one or two more than before.
    int newRegions = (req1 == 0 || req2 == size) ? 1 : 2;
    for (unsigned i = 0; i < count; i++) {
        const dm_region_t &r = regions[i];
        // Regions with the read flag still lack their data, so they take nothing off the range.
        if (r.rg_flags & DM_REGION_READ)
            continue;
        int64_t m1 = r.rg_offset;
        int64_t m2 = r.rg_offset + static_cast<int64_t>(r.rg_size);
        if (r.rg_size == 0) {
            m2 = size;
            TRACE(TR_SMLOG, "rg_size 0, set manRegOff2 to %lld\n", static_cast<long long>(m2));
        }
        // A range that touches resident data adds no region, since DmiRearrangeManRegions merges
        // neighbours with equal flags.
        if (m2 == req1 || m1 == req2)
            newRegions = 0;
        if (m2 < req1)
            continue;
        // The list is sorted, so no later region can reach the range either.
        if (req2 < m1)
            break;
        if (req1 < m1) {
            newRegions = 0;
            // A resident island inside the range is not cut out, because the result must be one
            // contiguous range; the island is transferred again.
            if (m2 < req2)
                continue;
            // The tail is resident. For a range of 100 to 200 and resident data from 150 to 250,
            // the length drops by 50 and 100 to 150 remains.
            len -= static_cast<uint64_t>(req2 - m1);
            break;
        }
        newRegions = 0;
        if (m2 < req2) {
            // The front is resident. For a range of 100 to 200 and resident data from 50 to 120,
            // the range becomes offset 120, length 80. A later region may still cut the tail, so
            // the loop goes on.
            off = m2;
            len -= static_cast<uint64_t>(m2 - req1);
            continue;
        }
        // The whole range is resident; length 0 tells the caller that nothing needs transferring.
        len = 0;
        break;
    }
    if (off != off1)
        TRACE(TR_SMLOG, "Adjusted offset after getregs from %lld to %lld\n",
              static_cast<long long>(off1), static_cast<long long>(off));
    if (len != len1)
        TRACE(TR_SMLOG, "Adjusted len after getregs from %lld to %lld\n",
              static_cast<long long>(len1), static_cast<long long>(len));
    // With too many regions the file could not record the partial recall, so the caller is told to
    // recall normally.
    if (static_cast<long long>(count) + newRegions > maxRegs) {
        *forceNormal = 1;
        // A normal recall can skip a resident beginning: a first region of 4096 bytes at offset 0
        // without the read flag gives offset 4096.
        if (count > 0 && regions[0].rg_offset == 0 && !(regions[0].rg_flags & DM_REGION_READ))
            off = static_cast<int64_t>(regions[0].rg_size);
        else
            off = 0;
        TRACE(TR_SMLOG, "numManRegs: %d + numNewManRegs: %d > maxManRegs: %d\n",
              static_cast<int>(count), newRegions, static_cast<int>(maxRegs));
        TRACE(TR_SMLOG, "Forcing recall mode to normal, offset: %lld\n",
              static_cast<long long>(off));
    } else {
        *forceNormal = 0;
    }
    *offset = off;
    *length = len;
    TRACE(TR_SMLOG, "Leaving dmiCalcRegionToPFR\n");
    VUD_FREE(regions);
    return 0;
}

// Returns 1 on success and 0 with errno on failure, unlike the 0 and -1 of the other functions
// here. The recalled range loses the read flag in three steps: split the regions at its borders,
// merge equal neighbours, set the whole list at once.
int DmiRearrangeManRegions(const dmiPartialRecall_t *recall) {
    if (recall == nullptr) {
        errno = EINVAL;
        return 0;
    }
    const int64_t req1 = recall->off;
    const int64_t req2 = recall->off + static_cast<int64_t>(recall->len);
    const int64_t fileSize = static_cast<int64_t>(recall->fileSize);
    TRACE(TR_SMLOG, "DmiRearrangeManRegions called for off %lld, len %lld\n",
          static_cast<long long>(req1), static_cast<long long>(recall->len));
    dm_region_t *regions = nullptr;
    unsigned count = 0;
    if (dmiGetManagedRegions(recall->sid, recall->handle, recall->token, &regions, &count) != 0) {
        int err = errno;
        TRACE(TR_SMLOG, "dmiGetManagedRegions failed, errno: %d\n", err);
        errno = err;
        return 0;
    }
    // Two spare entries suffice for regions that do not overlap: a range inside one region adds
    // two pieces, and a range across several adds at most one at each end.
    auto *work = static_cast<dm_region_t *>(VUD_CALLOC(count + 2, sizeof(dm_region_t)));
    if (work == nullptr) {
        logNoMemory();
        VUD_FREE(regions);
        errno = ENOMEM;
        return 0;
    }
    memcpy(work, regions, count * sizeof(dm_region_t));
    unsigned n = count;
    smLogManagedRegions(work, n);
    auto append = [&](int64_t offset, uint64_t size, unsigned flags) {
        work[n].rg_offset = offset;
        work[n].rg_size = size;
        work[n].rg_flags = flags;
        work[n].rg_opaque = 0;
        n++;
    };
    // Reads the untouched originals and edits the copy at the same index, so appended pieces are
    // not visited and the indexes match until the sort.
    for (unsigned i = 0; i < count; i++) {
        const dm_region_t r = regions[i];
        if (!(r.rg_flags & DM_REGION_READ))
            continue;
        int64_t m1 = r.rg_offset;
        int64_t m2 = regionEnd(r, fileSize);
        if (m2 < req1 || req2 < m1)
            continue;
        dm_region_t &copy = work[i];
        // The region lies entirely inside the range, so it keeps its extent and only loses the
        // read flag.
        if (req1 <= m1 && m2 <= req2) {
            copy.rg_flags &= ~static_cast<uint32_t>(DM_REGION_READ);
            continue;
        }
        // The range covers the front. For a region of 100 to 300 and a range of 50 to 200, the
        // original shrinks to 200 to 300 and keeps its flags, while 100 to 200 is appended as
        // recalled. A size of 0 stays 0, because the region still runs to the end of the file.
        if (req1 <= m1) {
            int64_t d = req2 - m1;
            copy.rg_offset = m1 + d;
            if (copy.rg_size != 0)
                copy.rg_size -= static_cast<uint64_t>(d);
            append(m1, static_cast<uint64_t>(d), 6);
            // This region reaches past the range, so later ones lie behind it.
            break;
        }
        // The range covers the tail. For a region of 100 to 300 and a range of 200 to 400, the
        // original keeps 100 to 200 and 200 to 300 is appended. The next region may begin inside
        // the range, so the loop continues.
        if (m2 <= req2) {
            copy.rg_size = static_cast<uint64_t>(req1 - m1);
            append(req1, r.rg_size == 0 ? 0 : static_cast<uint64_t>(m2 - req1), 6);
            continue;
        }
        // The range lies inside. For a region of 0 to 1000 and a range of 300 to 500, the result
        // is 0 to 300, the recalled 300 to 500, and 500 to 1000. An open-ended region passes its
        // size 0 to the last piece.
        copy.rg_size = static_cast<uint64_t>(req1 - m1);
        append(req1, static_cast<uint64_t>(req2 - req1), 6);
        append(req2, r.rg_size == 0 ? 0 : static_cast<uint64_t>(m2 - req2), 7);
        break;
    }
    TRACE(TR_SMLOG, "Managed regions after step 1 (split/reconfigure):\n");
    smLogManagedRegions(work, n);
    // The pieces were appended at the end of the array, and the merge compares only direct
    // neighbours.
    qsort(work, n, sizeof(dm_region_t), dmiCmpRegs4QSort);
    // The original list is no longer needed, so its block is reused for the result. If this fails
    // the old block is still valid and has to be freed.
    auto *out = static_cast<dm_region_t *>(VUD_REALLOC(regions, (n > 0 ? n : 1) * sizeof(dm_region_t)));
    if (out == nullptr) {
        logNoMemory();
        VUD_FREE(regions);
        VUD_FREE(work);
        errno = ENOMEM;
        return 0;
    }
    regions = out;
    unsigned outCount = 0;
    for (unsigned i = 0; i < n; i++) {
        // Only flags are compared and sizes are added without looking at offsets, so the merge
        // relies on neighbours with equal flags lying directly next to each other. Two such
        // regions of 0 to 100 and 100 to 300 become 0 to 300.
        if (outCount == 0 || work[i].rg_flags != out[outCount - 1].rg_flags) {
            out[outCount++] = work[i];
            continue;
        }
        dm_region_t &last = out[outCount - 1];
        // A part that runs to the end of the file makes the merged region open-ended too; adding
        // the sizes would lose that.
        if (work[i].rg_size == 0 || last.rg_size == 0)
            last.rg_size = 0;
        else
            last.rg_size += work[i].rg_size;
    }
    TRACE(TR_SMLOG, "Managed regions after step 2 (merge):\n");
    smLogManagedRegions(out, outCount);
    dm_boolean_t exact = DM_FALSE;
    if (!XDSMAPI::getXDSMAPI()->setRegion(recall->sid, recall->handle, recall->token, outCount,
                                          out, &exact, DM_FALSE)) {
        int err = errno;
        TRACE(TR_SMLOG, "XDSMAPI()->setRegion failed, errno: %d (%s)\n", err, strerror(err));
        VUD_FREE(regions);
        VUD_FREE(work);
        errno = err;
        return 0;
    }
    TRACE(TR_SMLOG, "Successfully applied new list of regions, exact: %d\n", exact);
    // This is the block the merged list was written to, so one call frees both names.
    VUD_FREE(regions);
    VUD_FREE(work);
    // When the regions were not taken exactly as given, they are read back for the trace only. A
    // failure of that read still returns 0, although the new regions are already set.
    if (exact != DM_TRUE) {
        dm_region_t *now = nullptr;
        unsigned nowCount = 0;
        if (dmiGetManagedRegions(recall->sid, recall->handle, recall->token, &now, &nowCount) !=
            0) {
            int err = errno;
            TRACE(TR_SMLOG, "dmiGetManagedRegions failed, errno: %d (%s)\n", err, strerror(err));
            errno = err;
            return 0;
        }
        smLogManagedRegions(now, nowCount);
        VUD_FREE(now);
    }
    return 1;
}
