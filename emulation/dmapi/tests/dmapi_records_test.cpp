// Byte layouts of the records and handles the callers read raw.
#include "emulation/dmapi/dmapi.h"
#include "emulation/dmapi/handles.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

namespace {

// Compares offsets, constants and handle bytes with literal numbers, so that a changed type,
// padding or byte order shows up as a wrong number. The offset test walks a table of Field rows,
// each naming a member, where the compiler put it and where callers expect it. The handle test
// builds one file handle and derives the rest from it: the file system handle, the parts read back
// and the damaged copies that must be refused. No session is opened, since these calls are given
// the bytes alone.
struct Field {
    const char *name;
    size_t offset;
    size_t expected;
};

TEST(DmapiRecords, FieldOffsetsOfTheThirtyTwoBitLayout) {
    // Eight-byte fields sit on four-byte boundaries here: dt_ino runs from 52 to 60 and dt_size
    // from 84 to 92, and neither 52 nor 84 is a multiple of 8. With the natural alignment of a
    // 64-bit build they would move, and so would what follows them.
    const Field fields[] = {
        {"dt_handle", offsetof(dm_stat_t, dt_handle), 4},
        {"dt_compname", offsetof(dm_stat_t, dt_compname), 12},
        {"dt_nevents", offsetof(dm_stat_t, dt_nevents), 20},
        {"dt_emask", offsetof(dm_stat_t, dt_emask), 24},
        {"dt_pers", offsetof(dm_stat_t, dt_pers), 28},
        {"dt_pmanreg", offsetof(dm_stat_t, dt_pmanreg), 32},
        {"dt_dtime", offsetof(dm_stat_t, dt_dtime), 36},
        {"dt_change", offsetof(dm_stat_t, dt_change), 40},
        {"dt_dev", offsetof(dm_stat_t, dt_dev), 44},
        {"dt_ino", offsetof(dm_stat_t, dt_ino), 52},
        {"dt_mode", offsetof(dm_stat_t, dt_mode), 60},
        {"dt_nlink", offsetof(dm_stat_t, dt_nlink), 64},
        {"dt_uid", offsetof(dm_stat_t, dt_uid), 68},
        {"dt_gid", offsetof(dm_stat_t, dt_gid), 72},
        {"dt_rdev", offsetof(dm_stat_t, dt_rdev), 76},
        {"dt_size", offsetof(dm_stat_t, dt_size), 84},
        {"dt_atime", offsetof(dm_stat_t, dt_atime), 92},
        {"dt_mtime", offsetof(dm_stat_t, dt_mtime), 96},
        {"dt_ctime", offsetof(dm_stat_t, dt_ctime), 100},
        {"dt_blksize", offsetof(dm_stat_t, dt_blksize), 104},
        {"dt_blocks", offsetof(dm_stat_t, dt_blocks), 108},
        {"dt_fsattr1", offsetof(dm_stat_t, dt_fsattr1), 116},
        {"dt_poolid", offsetof(dm_stat_t, dt_poolid), 132},
        {"fa_dtime", offsetof(dm_fileattr_t, fa_dtime), 24},
        {"fa_size", offsetof(dm_fileattr_t, fa_size), 28},
        {"rg_size", offsetof(dm_region_t, rg_size), 8},
        {"rg_flags", offsetof(dm_region_t, rg_flags), 16},
        {"ev_type", offsetof(dm_eventmsg_t, ev_type), 4},
        {"ev_token", offsetof(dm_eventmsg_t, ev_token), 8},
        {"ev_sequence", offsetof(dm_eventmsg_t, ev_sequence), 24},
        {"ev_data", offsetof(dm_eventmsg_t, ev_data), 28},
        {"de_offset", offsetof(dm_data_event_t, de_offset), 8},
        {"de_length", offsetof(dm_data_event_t, de_length), 16},
        {"me_handle1", offsetof(dm_mount_event_t, me_handle1), 4},
        {"me_name2", offsetof(dm_mount_event_t, me_name2), 28},
        {"ne_handle1", offsetof(dm_namesp_event_t, ne_handle1), 4},
        {"ne_retcode", offsetof(dm_namesp_event_t, ne_retcode), 36},
        {"ds_attrname", offsetof(dm_destroy_event_t, ds_attrname), 8},
        {"ds_attrcopy", offsetof(dm_destroy_event_t, ds_attrcopy), 16},
        {"di_fshandle", offsetof(dm_dispinfo_t, di_fshandle), 8},
        {"di_eventset", offsetof(dm_dispinfo_t, di_eventset), 16},
    };
    // EXPECT, not ASSERT: one run then names every field that moved, not just the first.
    for (const Field &f : fields)
        EXPECT_EQ(f.offset, f.expected) << f.name;
}

TEST(DmapiRecords, TokenConstantsAndEventSetBits) {
    EXPECT_EQ(DM_NO_TOKEN.lo, 0u);
    EXPECT_EQ(DM_NO_TOKEN.hi, 0u);
    // {0, 1}: the second half, the one at the higher address, is 1.
    unsigned char b[16];
    // Copied out as raw bytes, as a caller would see them. The value 1 in the second eight-byte
    // half is, on a little-endian machine, byte 8, the lowest byte of that half.
    std::memcpy(b, &DM_INVALID_TOKEN, 16);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(b[i], i == 8 ? 1 : 0) << i;
    // Library sets: bit e-1 for event e.  The recall set READ, WRITE,
    // TRUNCATE and PREUNMOUNT is 0x70004.
    dm_eventset_t set;
    // The set has no initial value, so it must be cleared before the first DMEV_SET.
    DMEV_ZERO(set);
    DMEV_SET(DM_EVENT_PREUNMOUNT, set);
    DMEV_SET(DM_EVENT_READ, set);
    DMEV_SET(DM_EVENT_WRITE, set);
    DMEV_SET(DM_EVENT_TRUNCATE, set);
    // 0x70004 has bits 2, 16, 17 and 18; with bit e-1 for event e these are the events numbered 3,
    // 17, 18 and 19.
    EXPECT_EQ(set, 0x70004u);
    EXPECT_TRUE(DMEV_ISSET(DM_EVENT_READ, set));
    EXPECT_FALSE(DMEV_ISSET(DM_EVENT_MOUNT, set));
}

TEST(DmapiRecords, HandleBytesAndVardataRules) {
    // No byte value repeats within a part, so a swapped or shifted byte cannot go unnoticed.
    dm_fsid_t fsid = 0x1122334455667788ull;
    dm_ino_t ino = 0x0102030405060708ull;
    dm_igen_t igen = 0xa1b2c3d4u;
    void *h = nullptr;
    size_t n = 0;
    ASSERT_EQ(dm_make_handle(&fsid, &ino, &igen, &h, &n), 0);
    ASSERT_EQ(n, 32u);
    // Little-endian parts one after the other: file system id in bytes 0 to 7, inode in 8 to 15,
    // generation in 16 to 19, then 0, 0, 1, 1. The initialiser leaves bytes 24 to 31 zero, and the
    // handle must have them zero too.
    const unsigned char expect[32] = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,
                                      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,
                                      0xd4, 0xc3, 0xb2, 0xa1, 0, 0, 1, 1};
    EXPECT_EQ(std::memcmp(h, expect, 32), 0);
    void *fh = nullptr;
    size_t fn = 0;
    ASSERT_EQ(dm_handle_to_fshandle(h, n, &fh, &fn), 0);
    void *made = nullptr;
    size_t mn = 0;
    ASSERT_EQ(dm_make_fshandle(&fsid, &made, &mn), 0);
    // The file system handle taken from a file must equal the one made from the id alone: nothing
    // of the inode or generation may stay in it.
    EXPECT_EQ(dm_handle_cmp(fh, fn, made, mn), 0);
    EXPECT_NE(dm_handle_cmp(h, n, made, mn), 0);
    // An fs handle given to handle_to_fshandle comes back the same.
    void *again = nullptr;
    size_t an = 0;
    ASSERT_EQ(dm_handle_to_fshandle(fh, fn, &again, &an), 0);
    EXPECT_EQ(dm_handle_cmp(fh, fn, again, an), 0);
    dm_ino_t gotIno;
    dm_igen_t gotGen;
    dm_fsid_t gotFs;
    EXPECT_EQ(dm_handle_to_ino(h, n, &gotIno), 0);
    EXPECT_EQ(dm_handle_to_igen(h, n, &gotGen), 0);
    EXPECT_EQ(dm_handle_to_fsid(h, n, &gotFs), 0);
    EXPECT_EQ(gotIno, ino);
    EXPECT_EQ(gotGen, igen);
    EXPECT_EQ(gotFs, fsid);
    // Form checks only.
    EXPECT_EQ(dm_handle_is_valid(h, n), DM_TRUE);
    EXPECT_EQ(dm_handle_is_valid(h, 31), DM_FALSE);
    unsigned char bad[32];
    std::memcpy(bad, h, 32);
    // Byte 23 is the last of the 0, 0, 1, 1 group; changing it alone makes the handle invalid at
    // its full length.
    bad[23] = 9;
    EXPECT_EQ(dm_handle_is_valid(bad, 32), DM_FALSE);
    EXPECT_EQ(dm_handle_is_valid(DM_GLOBAL_HANP, 0), DM_FALSE);
    // Each of the four handles was returned through a pointer of its own, so each is freed once,
    // after its last use.
    dm_handle_free(h, n);
    dm_handle_free(fh, fn);
    dm_handle_free(made, mn);
    dm_handle_free(again, an);

    struct {
        dm_vardata_t v;
        char data[8];
    } rec;
    // With length 0 the offset tells what is meant: 0 gives the invalid handle, 1 the global one,
    // another offset null. With a length, 8 is the distance from the vardata to data.
    rec.v = {0, 0};
    EXPECT_EQ(DM_GET_VALUE(&rec, v, void *), DM_INVALID_HANP);
    rec.v = {1, 0};
    EXPECT_EQ(DM_GET_VALUE(&rec, v, void *), DM_GLOBAL_HANP);
    rec.v = {8, 0};
    EXPECT_EQ(DM_GET_VALUE(&rec, v, void *), nullptr);
    rec.v = {8, 4};
    EXPECT_EQ(DM_GET_VALUE(&rec, v, char *), rec.data);
}

} // namespace
