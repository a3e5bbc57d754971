// Operands named against the server: restore sources and mail-server
// database objects.
#pragma once

struct fileSpec_t;

// The file space of every mail-server database object.
constexpr const char DOM_FILE_SPACE[] = "VERANE";

// The file specification of a mail-server database object: access type 9,
// name space 0, file space "VERANE", the operand cut at its last '/' into
// hl and ll ("/*" for an operand that ends with '/').  Null for a null or
// empty operand, a last component over 512 bytes, or no memory.
fileSpec_t *parseDomOperand(const char *operand);
