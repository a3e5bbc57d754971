// Restore destination operands: a destination path given on the command line
// parsed into a file spec.
#pragma once

struct fileSpec_t;

// Longest destination, in wide characters, that is accepted.
constexpr unsigned DEST_OPERAND_MAX = 2304;

// Parses the destination text into spec: its file space becomes the mount
// point that holds the text, its path and name the directory and file-name
// parts of the rest.  Returns spec, or null for a missing argument, a text
// that is not valid in the local code set or longer than DEST_OPERAND_MAX
// characters, or when memory is short.
fileSpec_t *parseDestOperand(fileSpec_t *spec, const char *text);
