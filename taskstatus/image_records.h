// Byte layouts of the records between the image driver and its plug-in
// (type 5), as this client lays them out.  Every input record begins with a
// 16-bit version; 32-bit fields lie at 4-byte boundaries; pointer slots hold
// record handles (taskstatus/plugin_records.h); 64-bit values are two words,
// high first; dates are the 8-byte record date.
#pragma once

#include <cstddef>

namespace imgrec {

constexpr size_t INIT_IN_SIZE = 5144;
constexpr size_t INIT_LEVELS = 2;      // 6, 2, 2
constexpr size_t INIT_DIR = 8;         // 1280 each
constexpr size_t INIT_CONFIG = 1288;
constexpr size_t INIT_LOG = 2568;
constexpr size_t INIT_ERROR_LOG = 3848;
constexpr size_t INIT_ARGC = 5128;
constexpr size_t INIT_ARGV = 5132;
constexpr size_t INIT_CLIENT_UTIL = 5136;
constexpr size_t INIT_TRACE = 5140;    // APPL, IMAGE, IMAGE_THREAD, IMAGE_DETAIL
constexpr size_t INIT_OUT_SIZE = 16;   // three words at 4, 8, 12

constexpr size_t OPEN_IN_SIZE = 4440;
constexpr size_t OPEN_NODE = 2;        // 65 each
constexpr size_t OPEN_OWNER = 67;
constexpr size_t OPEN_PASSWORD = 132;
constexpr size_t OPEN_TEXT57 = 197;
constexpr size_t OPEN_PASSWORD2 = 262;
constexpr size_t OPEN_APP = 327;       // 9
constexpr size_t OPEN_FUNC23 = 336;
constexpr size_t OPEN_OPTIONS = 340;   // 4096
constexpr size_t OPEN_OPTIONS_SIZE = 4096;
constexpr size_t OPEN_OUT_SIZE = 8;
constexpr size_t OPEN_OUT_HANDLE = 4;

constexpr size_t HANDLE = 4;

constexpr size_t BQ_IN_SIZE = 3428;
constexpr size_t BQ_SCOPE = 8;
constexpr size_t BQ_FS = 12;           // 1025
constexpr size_t BQ_MOUNT = 1037;      // 1025
constexpr size_t BQ_DEVICE = 2062;     // 1025
constexpr size_t BQ_SELECTION = 3087;
constexpr size_t BQ_TYPE = 3088;
constexpr size_t BQ_OWNER = 3089;      // 65
constexpr size_t BQ_OBJINFO = 3154;    // 255
constexpr size_t BQ_DATE = 3412;
constexpr size_t BQ_TOC_TOKEN = 3420;
constexpr size_t BQ_TOC_FSID = 3424;
constexpr size_t BQ_OUT_SIZE = 4;

constexpr size_t SMALL_IN_SIZE = 8;    // get query response, end query, close
constexpr size_t SMALL_OUT_SIZE = 4;

// The query response (imageInfo).
constexpr size_t INFO_SIZE = 3584;
constexpr size_t INFO_NAME = 4;        // 1025
constexpr size_t INFO_OBJID_HI = 1032;
constexpr size_t INFO_OBJID_LO = 1036;
constexpr size_t INFO_INS_DATE = 1040;
constexpr size_t INFO_EXP_DATE = 1048;
constexpr size_t INFO_SIZE_HI = 1056;
constexpr size_t INFO_SIZE_LO = 1060;
constexpr size_t INFO_SIZE2_HI = 1064;
constexpr size_t INFO_SIZE2_LO = 1068;
constexpr size_t INFO_OBJINFO_LEN = 1072;
constexpr size_t INFO_OBJINFO = 1074;  // 255
constexpr size_t INFO_DR = 1329;       // 1: marked for disaster recovery
constexpr size_t INFO_WORD = 1332;     // handed to piImgGet

constexpr size_t QD_IN_SIZE = 1044;
constexpr size_t QD_CURSOR = 8;
constexpr size_t QD_POSITION = 12;
constexpr size_t QD_FS = 16;           // 1025
constexpr size_t QD_OUT_SIZE = 144;
constexpr size_t QD_NAME1 = 4;         // 64
constexpr size_t QD_NAME2 = 68;        // 64
constexpr size_t QD_SIZE = 132;
constexpr size_t QD_NEXT_CURSOR = 136;
constexpr size_t QD_NEXT_POSITION = 140;

constexpr size_t GET_IN_SIZE = 5520;
constexpr size_t GET_ZERO = 8;
constexpr size_t GET_ONE_A = 12;
constexpr size_t GET_ONE_B = 16;
constexpr size_t GET_CBDATA = 20;
constexpr size_t GET_OBJID_HI = 24;
constexpr size_t GET_OBJID_LO = 28;
constexpr size_t GET_OBJECT = 32;
constexpr size_t GET_WRITE_SIZE = 36;
constexpr size_t GET_SIZE = 40;        // high, low
constexpr size_t GET_INFO_WORD = 48;
constexpr size_t GET_RESTORE_KIND = 52;
constexpr size_t GET_TOC_TOKEN = 56;
constexpr size_t GET_TOC_FSID = 60;
constexpr size_t GET_CLUSTER = 64;
constexpr size_t GET_OBF_TO_FILE = 65;
constexpr size_t GET_BUILD_VOLTABLE = 66;
constexpr size_t GET_SKIP_BLOCKS = 67;
constexpr size_t GET_OBJINFO_LEN = 68;
constexpr size_t GET_OBJINFO = 70;     // 255
constexpr size_t GET_IMAGE_NAME = 325; // 1025
constexpr size_t GET_DEST_NAME = 1350; // 1025
constexpr size_t GET_FROM_NODE = 2375; // 65
constexpr size_t GET_MOUNT = 2440;     // 1025
constexpr size_t GET_DEVICE = 3465;    // 1025
constexpr size_t GET_FULL_DEST = 4490; // 1025
constexpr size_t GET_OPTION = 5516;
constexpr size_t GET_OUT_SIZE = 132;

// The image options of a backup specification (imageObject_t::backupOptions).
constexpr size_t BO_SIZE = 1040;
constexpr size_t BO_DYNAMIC = 0;       // u32, 1: dynamic image
constexpr size_t BO_SNAP_NAME = 4;     // 1025: an existing snapshot to take the image from
constexpr size_t BO_SNAP_WORD = 1036;  // u32, passed on with the snapshot

// The image backup (piImgSend).
constexpr size_t SEND_IN_SIZE = 10148;
constexpr size_t SEND_ZERO = 8;
constexpr size_t SEND_OPTION = 12;
constexpr size_t SEND_DYNAMIC = 16;        // the backup options' first word
constexpr size_t SEND_SNAP_WORD = 20;      // the backup options' further word
constexpr size_t SEND_RAW = 24;            // u8, 1: the file-space type is "RAW"
constexpr size_t SEND_THREAD_SIGNAL = 25;  // u8
constexpr size_t SEND_BUILD_VOLTABLE = 26; // u8
constexpr size_t SEND_FILL_BAD = 27;       // u8, fill bad sectors
constexpr size_t SEND_READ_SIZE = 28;
constexpr size_t SEND_CBDATA = 32;
constexpr size_t SEND_OBJECT = 36;
constexpr size_t SEND_FS = 40;             // 1025
constexpr size_t SEND_HL = 1065;           // 1025
constexpr size_t SEND_LL = 2090;           // 1025
constexpr size_t SEND_DESCRIPTION = 3115;  // 256: the backup entry's description
constexpr size_t SEND_FROM_NODE = 3371;    // 65
constexpr size_t SEND_MOUNT = 3436;        // 1025
constexpr size_t SEND_DEVICE = 4461;       // 1025
constexpr size_t SEND_VOL_WORD1 = 5488;
constexpr size_t SEND_VOL_WORD2 = 5492;
constexpr size_t SEND_GAP_SIZE = 5496;     // high, low
constexpr size_t SEND_CACHE_SIZE = 5504;
constexpr size_t SEND_IDLE_RETRIES = 5508;
constexpr size_t SEND_IDLE_WAIT = 5512;
constexpr size_t SEND_IDLE_WAIT_MIN = 5516;
constexpr size_t SEND_IDLE_WAIT_MIN_SET = 5520; // u8
constexpr size_t SEND_PRE_BLOCKED = 5521;  // u8
constexpr size_t SEND_POST_BLOCKED = 5522; // u8
constexpr size_t SEND_PROVIDER = 5523;     // u8: 0 none, 1, 2, 3, 6, 13 from a named snapshot
constexpr size_t SEND_STATIC = 5524;       // u8, 1: the volume is not changed while read
constexpr size_t SEND_DEDUP_DISABLED = 5525; // u8
constexpr size_t SEND_REMOUNT_ATTEMPTS = 5528;
constexpr size_t SEND_REMOUNT_INTERVAL = 5532;
constexpr size_t SEND_PRE_CMD = 5536;      // 1280
constexpr size_t SEND_POST_CMD = 6816;     // 1280
constexpr size_t SEND_CACHE_LOCATION = 8096; // 1024
constexpr size_t SEND_SNAP_NAME = 9120;    // 1025
constexpr size_t SEND_OUT_SIZE = 140;

// The callback records.
constexpr size_t CB_IN_SIZE = 64;
constexpr size_t CB_CODE = 0;
constexpr size_t CB_RESTORE = 4;
constexpr size_t CB_VALUE = 8;         // high, low
constexpr size_t CB_COUNTER1 = 16;     // high, low
constexpr size_t CB_COUNTER2 = 24;     // high, low
constexpr size_t CB_COUNTER3 = 32;     // high, low
constexpr size_t CB_POINTER = 40;
constexpr size_t CB_OBJECT = 44;
constexpr size_t CB_RC = 48;           // u16
constexpr size_t CB_MSGNUM = 50;       // u16
constexpr size_t CB_OUT_SIZE = 8;
constexpr size_t CB_OUT_ANSWER = 4;

} // namespace imgrec
