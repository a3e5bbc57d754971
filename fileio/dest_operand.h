// Restore destination operands: a destination given on the command line
// parsed into a new file specification.
#pragma once

#include <cwchar>

struct fileSpec_t;

// Longest destination, in characters, that is accepted.
constexpr unsigned DEST_OPERAND_MAX = 2302;
// Room of a destination converted to wide characters.
constexpr unsigned DEST_OPERAND_WIDE_SIZE = 2304;
// The longest high-level name and path component of a destination.
constexpr unsigned DEST_HL_SIZE = 1025;
constexpr unsigned DEST_COMPONENT_MAX = 255;

// The file specification of a restore destination: the destination (made
// absolute with the current directory unless the program is a web or Java
// client) is canonicalised, its file space is the mount point that holds it
// and the rest splits into hl and ll.  The name space comes from source.
// bRestoreToDest is set.  Null for a missing argument, an empty text or one
// not valid in the local code set, more than DEST_OPERAND_MAX characters,
// wildcards (only the internal ones count under the test flag
// WILDCARDSARELITERALS; a "\\?\Volume" name is let through), a last
// component over 512 bytes, an hl of DEST_HL_SIZE bytes or more, a
// component over 255 bytes, or no memory.  pool -1: a pool of its own;
// otherwise the caller's pool.  The caller deletes the result.
fileSpec_t *parseDestOperand(const fileSpec_t *source, const wchar_t *destination, int pool = -1);
fileSpec_t *parseDestOperand(const fileSpec_t *source, const char *destination, int pool = -1);
