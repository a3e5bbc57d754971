// Operands named against the server: restore sources and mail-server
// database objects.
#pragma once

struct Sess_o;
struct corrSTable_t;
struct fileSpec_t;

// Room of a restore operand's rest of path.
constexpr unsigned REST_OPERAND_MAX_REST = 6000;

// The file specification of an object named against the server's file
// spaces of node: a braced "{fs}rest" names the file space, otherwise the
// longest leading part of the (absolute, canonicalised) path that is a file
// space of the table; the rest splits into hl and ll ("/*" for a rest that
// ends with a delimiter).  "SYSTEMOBJECT" and "SYSTEMSTATE" (in any case,
// from their first 7 and 8 characters) mark a system object.  The table
// entry supplies fsID, code-set type and case sensitivity; with loadMode 1
// an empty table is loaded from the server first.  The file-space name
// found goes to fsNameOut (room for the whole path).  pool -1: a pool of
// its own, else the caller's.  Null on failure (*rc gets the code of a
// failed load; rc may be null).
fileSpec_t *parseRestOperand(const char *operand, const char *node, char *fsNameOut,
                             corrSTable_t *table, Sess_o *session, int pool, int loadMode, int *rc);
fileSpec_t *parseRestOperand(const char *operand, const char *node, char *fsNameOut,
                             corrSTable_t *table, Sess_o *session);

// The file space of every mail-server database object.
constexpr const char DOM_FILE_SPACE[] = "VERANE";

// The file specification of a mail-server database object: access type 9,
// name space 0, file space "VERANE", the operand cut at its last '/' into
// hl and ll ("/*" for an operand that ends with '/').  Null for a null or
// empty operand, a last component over 512 bytes, or no memory.
fileSpec_t *parseDomOperand(const char *operand);
