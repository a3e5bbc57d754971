// The selective migration command (and its force variant): every operand,
// from the command line or a file list, is checked against its file
// system, the server session is switched to the file system's server
// stanza when needed, the file system's migrate lock is taken for reading
// and the directory scan migrates (or premigrates) the matching files
// through the migration transaction list, in the calling process.
#pragma once

struct Sess_o;
class mountedFSTable;

// Return codes besides those of the steps passed on.
constexpr int QVC_MIG_RC_OPERAND = 1;          // an operand could not be parsed
constexpr int QVC_MIG_RC_NO_OPERANDS = 100;    // none, or the file list is unreadable
constexpr int QVC_MIG_RC_QUOTA = 101;          // a file system reached its quota
constexpr int QVC_MIG_RC_STOPPED = 102;        // no memory, session or quota check failed
constexpr int QVC_MIG_RC_ERROR = 103;          // a migration error
constexpr int QVC_MIG_RC_NOTHING = 104;        // an operand selected nothing or a file failed
constexpr int QVC_MIG_RC_PARSE_MEMORY = 107;
constexpr int QVC_MIG_RC_NO_DMAPI_SESSION = 111;
constexpr int QVC_MIG_RC_FS_UNUSABLE = 113;
constexpr int QVC_MIG_RC_LOCK_HELD = 114;
constexpr int QVC_MIG_RC_LOCK_FAILED = 115;

// The command's work after start-up and command-line parsing.  session is
// the caller's; from the first file system on, the session the file
// system's stanza makes current is used.  table may be null.
int QvcMigrate(Sess_o *session, mountedFSTable *table);
