// Byte layouts of the records between the NAS driver and its plug-in
// (type 8).  Every input record begins with a u16 version 1 and, except for
// open and sign-on-as-admin, the u32 plug-in handle at 4.  Character fields
// are zero-terminated; pointer slots hold record handles
// (taskstatus/plugin_records.h); 64-bit values are two words, high first.
#pragma once

#include <cstddef>

namespace nasrec {

// The two bytes between the version and this word keep the u32 on a four-byte boundary, so fields
// behind the handle start no earlier than 8.
constexpr size_t HANDLE = 4;

// Initialisation (layout of this client): version, interface level 6.2.2,
// four paths, the argument vector and the client utility table.
constexpr size_t INIT_IN_SIZE = 5140;
constexpr size_t INIT_LEVELS = 2;
// Each path fills 1280 bytes, the length of one initStrings entry, so the next begins 1280 further
// on: 8 + 1280 = 1288, then 2568, 3848 and 5128.
constexpr size_t INIT_DIR = 8;         // 1280 each
constexpr size_t INIT_CONFIG = 1288;
constexpr size_t INIT_LOG = 2568;
constexpr size_t INIT_ERROR_LOG = 3848;
constexpr size_t INIT_ARGC = 5128;
// The slot is four bytes wide. On a 64-bit build a raw pointer written here would run over
// INIT_CLIENT_UTIL, hence the record handle.
constexpr size_t INIT_ARGV = 5132;     // handle of the argument vector (char **)
constexpr size_t INIT_CLIENT_UTIL = 5136;
constexpr size_t INIT_OUT_SIZE = 16;

constexpr size_t OPEN_IN_SIZE = 1386;
// Text starts directly behind the version, so bytes 4 to 7 belong to the node name and a handle
// stored at HANDLE would overwrite it. The fields are packed without gaps: 2 + 65 = 67, and so on
// to 361 + 1025 = 1386.
constexpr size_t OPEN_NODE = 2;        // 65
constexpr size_t OPEN_EMPTY1 = 67;
constexpr size_t OPEN_EMPTY2 = 132;
constexpr size_t OPEN_USER = 197;
constexpr size_t OPEN_PASSWORD = 262;  // 65
constexpr size_t OPEN_APP = 327;       // 34
constexpr size_t OPEN_OPTIONS = 361;   // 1025
constexpr size_t OPEN_OUT_SIZE = 12;
constexpr size_t OPEN_OUT_HANDLE = 4;

constexpr size_t SOA_IN_SIZE = 1370;
constexpr size_t SOA_NODE = 2;
// Runs 130 bytes, up to SOA_USER. User and password share their offsets with the open record, but
// the application field is shorter here, which moves the options from 361 to 344; the two records
// need their own constants.
constexpr size_t SOA_OWNER = 67;
constexpr size_t SOA_USER = 197;
constexpr size_t SOA_PASSWORD = 262;
constexpr size_t SOA_APP = 327;        // 17
constexpr size_t SOA_OPTIONS = 344;    // 1026
constexpr size_t SOA_OUT_SIZE = 12;
constexpr size_t SOA_OUT_HANDLE = 4;
constexpr size_t SOA_OUT_ATTR49 = 8;

constexpr size_t BQ_IN_SIZE = 3744;
constexpr size_t BQ_TYPE = 8;
constexpr size_t BQ_TEXT = 12;         // 1025
constexpr size_t BQ_NODE = 1037;       // 65
constexpr size_t BQ_FS = 1102;         // 1025
constexpr size_t BQ_HL = 2127;         // 1025
constexpr size_t BQ_LL = 3152;         // 257
constexpr size_t BQ_OBJINFO = 3409;    // 255
constexpr size_t BQ_OBJTYPE = 3664;
constexpr size_t BQ_OBJSTATE = 3665;
// A stretch of 66 bytes that ends where the date begins.
constexpr size_t BQ_ZERO = 3666;
constexpr size_t BQ_DATE = 3732;
constexpr size_t BQ_OBJID = 3740;
constexpr size_t BQ_OUT_SIZE = 6;

constexpr size_t GQR_IN_SIZE = 16;

// The query response (piNasGetQueryRespOut).
constexpr size_t QR_SIZE = 4940;
constexpr size_t QR_TYPE = 8;
constexpr size_t QR_FS = 12;           // 1025
constexpr size_t QR_HL = 1037;         // 1025
// One byte wider than the 257 of BQ_LL and SEND_LL, so a copy into those records must be bounded
// by the destination.
constexpr size_t QR_LL = 2062;         // 258
constexpr size_t QR_STATE = 2320;
constexpr size_t QR_OBJID_HI = 2428;
constexpr size_t QR_OBJID_LO = 2432;
// A two-byte count directly in front of the bytes it describes.
constexpr size_t QR_OBJINFO_LEN = 2710;
constexpr size_t QR_OBJINFO = 2712;    // 255
// The high word comes first whatever the host's byte order: 5 GiB is 1 here and 1073741824 in the
// low word. Copying a native uint64_t would swap the halves on a little-endian machine.
constexpr size_t QR_SIZE_HI = 2972;
constexpr size_t QR_SIZE_LO = 2976;
constexpr size_t QR_FSTYPE = 3246;     // to 3280
// One constant covers both words; the low one lies four bytes further, at 3284.
constexpr size_t QR_OCCUPANCY = 3280;  // high, low
constexpr size_t QR_CAPACITY = 3288;   // high, low
constexpr size_t QR_LAST_FULL = 3820;
// Spans 1096 bytes to the end of the record, more than the 1025 of the name buffers in
// nasDomainIterator_t, so a copy there needs a limit.
constexpr size_t QR_SECOND_NAME = 3844; // to the end

constexpr size_t SMALL_IN_SIZE = 10;   // end query, close
constexpr size_t SMALL_OUT_SIZE = 6;

constexpr size_t SEND_IN_SIZE = 2548;
constexpr size_t SEND_ZERO = 8;
constexpr size_t SEND_FS = 12;         // 1025
constexpr size_t SEND_HL = 1037;       // 1025
constexpr size_t SEND_LL = 2062;       // 257
// Has room for the 34 bytes of QR_FSTYPE and a terminator.
constexpr size_t SEND_FSTYPE = 2319;   // 35
constexpr size_t SEND_KIND = 2418;
constexpr size_t SEND_OCCUPANCY = 2456;
constexpr size_t SEND_CAPACITY = 2464;
constexpr size_t SEND_NODE = 2476;     // 65
constexpr size_t SEND_FLAG = 2541;
constexpr size_t SEND_VALUE = 2544;

// Head of the send and get outputs.
constexpr size_t OUT_PROCESS_ID = 4;
constexpr size_t OUT_START_DATE = 8;
// Same size as processRecord in nasObject_t, eight u32 words.
constexpr size_t OUT_PROCESS_RECORD = 16; // 32 bytes
constexpr size_t OUT_MOVER = 49;
constexpr size_t OUT_OPTYPE = 50;
constexpr size_t OUT_FS = 51;          // 1025
constexpr size_t OUT_HL = 1076;        // 1025
// Last field common to both outputs: 2101 + 257 = 2358. From there on the offsets depend on
// whether a send or a get was answered.
constexpr size_t OUT_LL = 2101;        // 257
constexpr size_t SEND_OUT_SIZE = 2508;
constexpr size_t SEND_OUT_TOTAL = 2360;
constexpr size_t SEND_OUT_NODE = 2368;
constexpr size_t SEND_OUT_ADMIN = 2433;
constexpr size_t SEND_OUT_FLAGS[3] = {2498, 2499, 2504};
constexpr size_t GET_OUT_SIZE = 4816;
constexpr size_t GET_OUT_DEST_FS = 2358;
constexpr size_t GET_OUT_DEST_HL = 3383;
constexpr size_t GET_OUT_DEST_LL = 4408;
// The three destination names push the tail back, but its inner layout equals the one behind
// SEND_OUT_TOTAL: node at +8, administrator at +73, flags at +138, +139 and +144, end at +148.
constexpr size_t GET_OUT_TOTAL = 4668;
constexpr size_t GET_OUT_NODE = 4676;
constexpr size_t GET_OUT_ADMIN = 4741;
constexpr size_t GET_OUT_FLAGS[3] = {4806, 4807, 4812};

constexpr size_t GET_IN_SIZE = 2444;
constexpr size_t GET_SRC_FS = 8;       // 1025
constexpr size_t GET_DEST_FS = 1033;   // 1025
constexpr size_t GET_XX = 2058;
constexpr size_t GET_ZERO = 2060;
constexpr size_t GET_OBJID_HI = 2064;
constexpr size_t GET_OBJID_LO = 2068;
constexpr size_t GET_OBJINFO = 2072;   // 255
constexpr size_t GET_CBDATA = 2332;
constexpr size_t GET_ONE32 = 2340;
constexpr size_t GET_ONE16 = 2344;
constexpr size_t GET_OBJECT = 2348;
constexpr size_t GET_BUFSIZE = 2352;
constexpr size_t GET_SIZE_HI = 2356;
constexpr size_t GET_SIZE_LO = 2360;
constexpr size_t GET_NODE = 2372;      // 65
constexpr size_t GET_VOLUMES = 2440;

constexpr size_t DEL_IN_SIZE = 2332;
// One block of 2308 bytes that reaches up to the delete type.
constexpr size_t DEL_FS = 8;           // to 2316
constexpr size_t DEL_TYPE = 2316;
constexpr size_t DEL_REPOSITORY = 2320;
constexpr size_t DEL_OBJID_HI = 2324;
constexpr size_t DEL_OBJID_LO = 2328;

constexpr size_t TOC_IN_SIZE = 24;
constexpr size_t TOC_ACTION = 8;
constexpr size_t TOC_LIST = 12;
constexpr size_t TOC_TOKEN = 16;
constexpr size_t TOC_VALUE = 20;
constexpr size_t TOC_OUT_SIZE = 16;
constexpr size_t TOC_OUT_TOKEN = 4;
constexpr size_t TOC_OUT_STATUS = 8;
// Bytes 9 and 13 are left free so that this u16 and the delay sit on even offsets behind one-byte
// values.
constexpr size_t TOC_OUT_REASON = 10;
constexpr size_t TOC_OUT_PERCENT = 12;
constexpr size_t TOC_OUT_DELAY = 14;

constexpr size_t AUTH_IN_SIZE = 148;
constexpr size_t AUTH_DATA1 = 8;
// Data and length follow each other as in nasAuthBlock_t: 64 bytes at 8, the u32 at 72, and the
// second block from 76 in the same way.
constexpr size_t AUTH_LEN1 = 72;
constexpr size_t AUTH_DATA2 = 76;
constexpr size_t AUTH_LEN2 = 140;
constexpr size_t AUTH_FLAG = 144;
constexpr size_t AUTHEX_OUT_SIZE = 140;
constexpr size_t AUTHEX_SDATA1 = 2;
// Data begins at 2 and ends at 66, yet its length is at 68. The first block therefore does not
// have the shape of nasAuthBlock_t, and data and length must be fetched separately; in the second
// block they adjoin.
constexpr size_t AUTHEX_SLEN1 = 68;
constexpr size_t AUTHEX_SDATA2 = 72;
constexpr size_t AUTHEX_SLEN2 = 136;
constexpr size_t AUTHRES_OUT_SIZE = 22;

constexpr size_t BVU_IN_SIZE = 76;
constexpr size_t BVU_USER = 8;
constexpr size_t BVU_ATTR54 = 73;
// The two blocks lie where the sign-on record has them, but this record ends at 144, where
// AUTH_FLAG would begin.
constexpr size_t VU_IN_SIZE = 144;
constexpr size_t VU_DATA1 = 8;
constexpr size_t VU_LEN1 = 72;
constexpr size_t VU_DATA2 = 76;
constexpr size_t VU_LEN2 = 140;
constexpr size_t GENERIC_OUT_SIZE = 8;

// The callback records.
constexpr size_t CB_IN_SIZE = 48;
constexpr size_t CB_BYTES = 8;         // high, low
constexpr size_t CB_KIND = 16;
constexpr size_t CB_RESTORE = 28;
// A four-byte slot that must be resolved through the handle table before the text can be read; the
// characters are not in the record.
constexpr size_t CB_NAME = 32;         // handle of a text
constexpr size_t CB_SIZE = 36;         // high, low
constexpr size_t CB_OBJECT = 44;
constexpr size_t CB_OUT_SIZE = 8;
constexpr size_t CB_OUT_STOP = 4;

} // namespace nasrec
