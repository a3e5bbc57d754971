// The byte forms of the root daemon's data records and of the DMAPI
// records in buffer parts: fields at their offsets, little-endian, and
// every read checked against what arrived.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "hsm/rootd/rootd_daemon.h"
#include "hsm/rootd/rootd_protocol.h"

// Checks the root daemon's wire code in both directions: structures are packed, read back with the
// raw getters at fixed offsets, then unpacked and compared with the original. RootdRecord and
// RootdRecordReader must write and read values in the same order, and each keeps its own ok() mark
// once a limit is passed. A return_t gathers the parts of a reply until freeResults releases them.
// The last test feeds hand-built XDR requests to the argument decoders.
TEST(RootdProtocol, DmapiRecordsTravelFieldByFieldAtTheirOffsets) {
    dm_stat_t st;
    std::memset(&st, 0, sizeof st);
    st.dt_handle.vd_offset = 0x11;
    st.dt_nevents = 0x22;
    st.dt_dev = 0x0102030405060708ULL;
    st.dt_ino = 0x1112131415161718ULL;
    st.dt_mode = 0100644;
    st.dt_uid = 1001;
    st.dt_size = -2;
    st.dt_mtime = 1700000000;
    st.dt_blocks = 77;
    st.dt_poolid = 0xabcdef01;
    uint8_t img[ROOTD_DMSTAT_BYTES];
    rootdPackDmStat(st, img);
    EXPECT_EQ(rootdGet32(img + 4), 0x11u);
    EXPECT_EQ(rootdGet32(img + 20), 0x22u);
    // 44 is no multiple of 8, so the image cannot be a plain copy of an aligned structure. The
    // unary plus passes a value, so the macro binds no reference to the field itself.
    EXPECT_EQ(rootdGet64(img + 44), +st.dt_dev);
    EXPECT_EQ(rootdGet64(img + 52), +st.dt_ino);
    EXPECT_EQ(rootdGet32(img + 60), 0100644u);
    EXPECT_EQ(rootdGet32(img + 68), 1001u);
    EXPECT_EQ(rootdGet64(img + 84), static_cast<uint64_t>(-2));
    EXPECT_EQ(rootdGet32(img + 96), 1700000000u);
    EXPECT_EQ(rootdGet64(img + 108), 77u);
    EXPECT_EQ(rootdGet32(img + 132), 0xabcdef01u);
    EXPECT_EQ(img[44], 0x08) << "little-endian";
    dm_stat_t back;
    rootdUnpackDmStat(img, &back);
    // back was never initialised, so this holds only if unpacking sets every byte, including those
    // of the fields left zero above.
    EXPECT_EQ(0, std::memcmp(&back, &st, sizeof st));

    dm_fileattr_t fa{0100600, 5, 6, 7, 8, 9, 10, 0x123456789LL};
    uint8_t fimg[ROOTD_FILEATTR_BYTES];
    rootdPackFileAttr(fa, fimg);
    EXPECT_EQ(rootdGet32(fimg + 24), 10u);
    // The 64-bit value follows the 32-bit one at 24 directly, with no padding up to 32.
    EXPECT_EQ(rootdGet64(fimg + 28), 0x123456789ULL);
    dm_fileattr_t fb;
    rootdUnpackFileAttr(fimg, &fb);
    EXPECT_EQ(0, std::memcmp(&fa, &fb, sizeof fa));

    dm_region_t rg{4096, 8192, 3, 9};
    uint8_t rimg[ROOTD_REGION_BYTES];
    rootdPackRegion(rg, rimg);
    EXPECT_EQ(rootdGet64(rimg + 8), 8192u);
    EXPECT_EQ(rootdGet32(rimg + 16), 3u);
    dm_region_t rb;
    rootdUnpackRegion(rimg, &rb);
    EXPECT_EQ(0, std::memcmp(&rg, &rb, sizeof rg));
}

TEST(RootdProtocol, DataRecordsHaveTheirLengthsAndReadsStopAtTheEnd) {
    confirm_t c{1, -2, 3, -4};
    RootdRecord rec;
    rec.u64(0xdeadbeefcafeULL).i32(-5).confirm(c);
    ASSERT_TRUE(rec.ok());
    EXPECT_EQ(rec.size(), ROOTD_REC_SESSION);
    RootdRecordReader rd(rec.data(), rec.size());
    EXPECT_EQ(rd.u64(), 0xdeadbeefcafeULL);
    EXPECT_EQ(rd.i32(), -5);
    confirm_t got = rd.confirm();
    EXPECT_EQ(got.cf_host, -2);
    EXPECT_EQ(got.cf_time, -4);
    EXPECT_TRUE(rd.ok());
    EXPECT_EQ(rd.left(), 0u);
    // A read past the end gives zeros and marks the reader.
    EXPECT_EQ(rd.u32(), 0u);
    // Reading exactly to the end kept ok() true. A zero may also be a sent value, so only ok()
    // tells the two apart.
    EXPECT_FALSE(rd.ok());

    // A record never grows beyond the largest one.
    RootdRecord big;
    uint8_t filler[ROOTD_REC_SCRIPT] = {};
    big.bytes(filler, sizeof filler);
    EXPECT_TRUE(big.ok());
    big.u32(1);
    EXPECT_FALSE(big.ok());
    // The refused value leaves the size unchanged, so the size alone does not show that something
    // is missing.
    EXPECT_EQ(big.size(), static_cast<size_t>(ROOTD_REC_SCRIPT));
}

TEST(RootdProtocol, TokenAndNamePartsOfOtherLengthsAreRefused) {
    uint8_t b[20];
    for (int i = 0; i < 20; i++)
        b[i] = static_cast<uint8_t>(i + 1);
    // The two rules differ: a token needs 16 bytes and ignores any after them, so 20 passes, while
    // a name passes only at 8 here.
    struct Case {
        unsigned len;
        int token;
        int name;
    } cases[] = {{0, EINVAL, EINVAL}, {8, EINVAL, 0}, {15, EINVAL, EINVAL}, {16, 0, EINVAL},
                 {20, 0, EINVAL}};
    for (const Case &c : cases) {
        buf_t part{c.len, reinterpret_cast<char *>(b)};
        dm_token_t t{0, 0};
        EXPECT_EQ(rootdTokenFromBuf(part, &t), c.token) << c.len;
        if (c.token == 0) {
            // Bytes 1 to 8 form lo and 9 to 16 form hi, lowest byte first.
            EXPECT_EQ(+t.lo, 0x0807060504030201ULL);
            EXPECT_EQ(+t.hi, 0x100f0e0d0c0b0a09ULL);
        }
        dm_attrname_t n;
        EXPECT_EQ(rootdAttrNameFromBuf(part, &n), c.name) << c.len;
    }
    // The length alone would pass, so it is the null pointer that is refused.
    buf_t none{16, nullptr};
    dm_token_t t;
    EXPECT_EQ(rootdTokenFromBuf(none, &t), EINVAL);
}

TEST(RootdProtocol, ReplyPartsAreBoundedAndReleased) {
    return_t r;
    // r has no initial values, so it must be cleared before its parts are checked or released.
    rootdClearReply(&r);
    EXPECT_EQ(rootdAllocBuf(&r, VUDROOTD_BUF_MAX + 1ull), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(r.buf.buf_t_len, 0u);
    uint8_t *p = rootdAllocBuf(&r, 100);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(r.buf.buf_t_len, 100u);
    char han[VUDROOTD_HANDLE_MAX + 1] = {};
    EXPECT_FALSE(rootdSetHandle(&r, han, sizeof han));
    EXPECT_TRUE(rootdSetHandle(&r, han, 32));
    RootdRecord rec;
    rec.i32(1).confirm(confirm_t{1, 2, 3, 4});
    EXPECT_TRUE(rootdSetData(&r, rec));
    EXPECT_EQ(r.data.data_t_len, ROOTD_REC_RESULT);
    freeResults(&r);
    // No pointer to freed memory may stay in the reply.
    EXPECT_EQ(r.data.data_t_val, nullptr);
    EXPECT_EQ(r.buf.buf_t_val, nullptr);
    EXPECT_EQ(r.handle.handle_t_len, 0u);
}

TEST(RootdProtocol, EveryPathOfTheProgramIsBounded) {
    // A request whose path is one byte longer than the bound is refused by
    // the decoder, in every procedure that takes a path (the decoder would
    // otherwise allocate whatever length a request claims).
    struct Case {
        unsigned proc;
        unsigned bound;
    } cases[] = {{2, 1024}, {3, 1024}, {43, 1024}, {22, 4096}, {28, 4096},
                 {29, 4096}, {34, 4096}, {38, 4096}, {41, 4096}};
    for (const Case &c : cases) {
        for (unsigned len : {c.bound, c.bound + 1}) {
            // 32 zero bytes stand before the path; behind it come room for XDR's padding to four
            // bytes and zeros for later fields. The input really holds all len bytes, so a refusal
            // comes from the bound and not from short input.
            std::vector<char> in(32 + 4 + len + 4 + 64, 0);
            // XDR lengths are big-endian.
            uint8_t *p = reinterpret_cast<uint8_t *>(in.data()) + 32;
            p[0] = static_cast<uint8_t>(len >> 24);
            p[1] = static_cast<uint8_t>(len >> 16);
            p[2] = static_cast<uint8_t>(len >> 8);
            p[3] = static_cast<uint8_t>(len);
            std::memset(in.data() + 36, 'a', len);
            // Rounded up to whole 64-bit words for alignment. The zeros matter: XDR allocates a
            // string only where the pointer is null.
            std::vector<uint64_t> arg((rootdArgumentSize() + 7) / 8, 0);
            XDR x;
            xdrmem_create(&x, in.data(), static_cast<u_int>(in.size()), XDR_DECODE);
            xdrproc_t dec = rootdArgumentDecoder(c.proc);
            ASSERT_NE(dec, nullptr);
            bool ok = dec(&x, arg.data());
            xdr_destroy(&x);
            // Also needed after a refused decode, which may already have allocated earlier fields.
            xdr_free(dec, reinterpret_cast<char *>(arg.data()));
            EXPECT_EQ(ok, len == c.bound) << "procedure " << c.proc << ", " << len << " bytes";
        }
    }
    EXPECT_EQ(rootdArgumentDecoder(0), nullptr);
    // 44 is one above the highest procedure in the table; callers must expect a null decoder.
    EXPECT_EQ(rootdArgumentDecoder(44), nullptr);
}
