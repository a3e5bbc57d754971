// Command operands: a path typed by a user turned into a file specification,
// the path tokenizer, the growth of a string-pointer array
// of the command-line parsers, and the pieces every operand parser shares
// (splitting the rest of a path into high- and low-level names, and taking
// the file system's properties from a volume specification).
#pragma once

#include <cstddef>
#include <string>

struct fileSpec_t;
struct volSpec_t;

// Room of the composed path of a backup operand, and the longest last
// component (with its leading delimiter) that a backup operand may have.
constexpr unsigned BACK_OPERAND_PATH_SIZE = 1280;
constexpr unsigned BACK_OPERAND_MAX_LL = 256;
// The longest last component of the other parsers.
constexpr unsigned OPERAND_MAX_LL = 512;

// Return codes of parseBackOperand.
constexpr int OPERAND_RC_NAME_TOO_LONG = 119;
constexpr int OPERAND_RC_PATH_TOO_LONG = 128;
constexpr int OPERAND_RC_CWD_ACCESS = 106;
constexpr int OPERAND_RC_CWD_OTHER = 114;
constexpr int OPERAND_RC_FS_QUERY = 124;
constexpr int OPERAND_RC_WILDCARD_FS = 135;

// Turns a backup operand (relative to the current directory unless it
// begins with '/' or '{'; "{name}rest" names the file space itself) into a
// new file specification: the path is made absolute and canonicalised, its
// file space is the mount point that holds it and the rest is split into
// hl and ll ("/*" for an operand that ends with a delimiter).  With
// parseLite 1 the whole path is the file space.  Null with *rc set on
// failure: 109 no operand, 102 memory, 106/109/114/128 reading the current
// directory, 128 path too long, 119 last component too long, 135 a wildcard
// in the file space.  Success sets *rc to 0, or to 124 when the file-system
// query answered so (fsBasicType is 0xFFFF then).  The caller deletes the
// result.  With keptFsList 1 the file space is looked up in the calling
// thread's kept file-system list (made on its first use and made again when
// a file system mounted since holds the path, see psParseLocalFS) instead of
// a list read from the mount table for this call alone: for a caller that
// parses a path for every file it handles.
fileSpec_t *parseBackOperand(const char *operand, int *rc, int parseLite, int keptFsList = 0);

// ---- Shared by the operand parsers ---------------------------------------------------

// Splits rest at the last delimiter that counts (an escaped one does not),
// else at its first delimiter, else at its start: ll is the text from there
// on with the delimiter in front when it lacks one, hl the text before.
// False when ll is longer than maxLL bytes.
bool operandSplitRest(const std::string &rest, char delimiter, char escape, size_t maxLL,
                      std::string &hl, std::string &ll);
// Copies what the platform found about the file system into spec: server
// name, target service, access type, name space (and its delimiters),
// volume, connection, file space, HFS name, drive letter and the UNC, local
// and virtual-mount-point flags.  Access types 7 and 8 name their own ll.
// 0 or 102.
int operandTakeVolSpec(fileSpec_t *spec, const volSpec_t *vol);

// ---- Path tokenizer ---------------------------------------------------------------------

struct pathParse_t {
    char path[1025];
    char token[1027]; // the delimiter followed by the component
    unsigned pos;     // scan position in path
    char delimiter;   // the first character of the path
    char escape;      // 0 for none; set before the first token
};

// With a path: starts tokenizing it (its first character is the delimiter)
// and returns null.  With null: the next token, the delimiter and the
// component up to the next delimiter not preceded by the escape, or null at
// the end.  A path longer than the state holds is cut.  The token stays
// valid until the next call.
char *parsePath(pathParse_t *state, const char *path);

// Room in a growable array of string pointers (vudMalloc): a null array
// gets 20 null slots; a full one grows by 20 null slots.  0, or 102 with the
// array freed, null and *count 0.
int getParsingSpace(char ***array, unsigned *count, unsigned *capacity);

// 1 for the password-record types 3, 4 and 5, else 0.
int isOtherType(int type);
