// Byte layouts of the records between the mail-server database driver and
// its plug-in (type 11).  Every record begins with a 16-bit version; 32-bit
// fields lie at 4-byte boundaries; a pointer slot holds a record handle
// (taskstatus/plugin_records.h).
#pragma once

#include <cstddef>

namespace velqrec {

constexpr size_t MSG_BUFFER_SIZE = 4861;   // message buffer of an operation
constexpr size_t INIT_MSG_BUFFER_SIZE = 23030; // the caller's buffer of the initialisation

// Initialisation (the plug-in object's first slot).
constexpr size_t INIT_IN_SIZE = 6940;
constexpr size_t INIT_LEVELS = 2;          // three u16: 6, 2, 2
constexpr size_t INIT_CONTEXT = 8;         // the velqObject_t
constexpr size_t INIT_CLIENT_UTIL = 12;    // the client utility table
constexpr size_t INIT_VUD_DIR = 16;        // 1280
constexpr size_t INIT_VUD_CONFIG = 1296;   // 1280
constexpr size_t INIT_VUD_LOG = 2576;      // 1280
constexpr size_t INIT_ERROR_LOG = 3856;    // 256
constexpr size_t INIT_TRACE_FILE = 4112;   // 1280
constexpr size_t INIT_TRACE_FLAGS = 5392;  // 256
constexpr size_t INIT_OPTION_FILE = 5648;  // 1280
constexpr size_t INIT_TRACE_MAX = 6928;
constexpr size_t INIT_SYSINFO = 6932;
constexpr size_t INIT_MSG_BUFFER = 6936;
constexpr size_t INIT_OUT_SIZE = 2324;
constexpr size_t INIT_OUT_SESSION = 8;
constexpr size_t INIT_OUT_ERROR_FILE = 16; // to the end of the record

constexpr size_t SESSION = 4; // pluginSession in every operation record

constexpr size_t OPEN_IN_SIZE = 1296;
constexpr size_t OPEN_IN_MSG_BUFFER = 1292;
constexpr size_t OPEN_OUT_SIZE = 20;

constexpr size_t CLOSE_IN_SIZE = 8;
constexpr size_t CLOSE_OUT_SIZE = 8;
constexpr size_t RESULT_WORD = 4; // out-records of close and begin query

constexpr size_t BQ_IN_SIZE = 60;
constexpr size_t BQ_TYPE = 8;
constexpr size_t BQ_VALUE1 = 12;
constexpr size_t BQ_VALUE2 = 16;
constexpr size_t BQ_NAMES = 20;
constexpr size_t BQ_DATE = 24;
constexpr size_t BQ_DB_PATH = 32; // a copy of at most 256 bytes
constexpr size_t BQ_DB_PATH_SIZE = 257;
constexpr size_t BQ_VALUE3 = 36;
constexpr size_t BQ_VALUE4 = 40;
constexpr size_t BQ_VALUE5 = 44;
constexpr size_t BQ_MSG_BUFFER = 48;
constexpr size_t BQ_OUT_SIZE = 8;

constexpr size_t EQ_IN_SIZE = 12;
constexpr size_t EQ_TYPE = 8;
constexpr size_t EQ_OUT_SIZE = 4;

constexpr size_t GN_IN_SIZE = 12;
constexpr size_t GN_TYPE = 8;
constexpr size_t GN_OUT_SIZE = 36;
constexpr size_t GN_SESS_INFO = 8;
constexpr size_t GN_API_VERSION = 12;
constexpr size_t GN_SERVER_INFO = 16;
constexpr size_t GN_DB_ENTRY = 20;
constexpr size_t GN_BACKUP_DATA = 24;
constexpr size_t GN_PRODUCT_INFO = 32;

constexpr size_t SEND_IN_SIZE = 28;
constexpr size_t SEND_KIND = 8;
constexpr size_t SEND_NAME = 12; // a copy of 1280 bytes
constexpr size_t SEND_BACKUP_DATA = 16;
constexpr size_t SEND_VALUE = 20;
constexpr size_t SEND_MSG_BUFFER = 24;
constexpr size_t SEND_OUT_SIZE = 4;
constexpr size_t NAME_COPY_SIZE = 1280;

constexpr size_t RECV_IN_SIZE = 84;
constexpr size_t RECV_KIND = 8;
constexpr size_t RECV_VALUES = 12;   // four u32
constexpr size_t RECV_NAME1 = 28;
constexpr size_t RECV_NAME2 = 32;
constexpr size_t RECV_BACKUP_DATA = 36;
constexpr size_t RECV_VALUE = 40;
constexpr size_t RECV_MSG_BUFFER = 44;
constexpr size_t RECV_DATE = 48;
constexpr size_t RECV_TEXTS = 56;    // four handles
constexpr size_t RECV_TEXT_SIZES[4] = {29, 2049, 2049, 257};
constexpr size_t RECV_VALUES2 = 72;  // three u32
constexpr size_t RECV_OUT_SIZE = 8;
constexpr size_t RECV_OUT_COUNT = 4;

constexpr size_t TERM_IN_SIZE = 8;
constexpr size_t TERM_OUT_SIZE = 4;

// The callback records.
constexpr size_t CB_IN_SIZE = 64;
constexpr size_t CB_DIRECTION = 8;
constexpr size_t CB_TYPE = 12;
constexpr size_t CB_CONTEXT = 16;
constexpr size_t CB_NAME = 20;
constexpr size_t CB_INSPECTED = 24;
constexpr size_t CB_ATTEMPTED = 28;
constexpr size_t CB_BYTES = 32;  // high, low
constexpr size_t CB_TOTAL = 40;  // high, low
constexpr size_t CB_SIZE = 48;   // high, low
constexpr size_t CB_RESULT = 56;
constexpr size_t CB_MESSAGE = 60;
constexpr size_t CB_OUT_SIZE = 8;
constexpr size_t CB_OUT_ABORT = 4;

} // namespace velqrec
