// Backup operands: a path given on the command line turned into a file
// file spec.
#pragma once

struct fileSpec_t;

// Turns a backup operand (relative to the current directory unless it begins
// with '/' or '{') into a new file spec whose file space is the
// mount point that holds it ("{name}rest" names the file space itself).  Null
// with *rc set on failure: 109 no operand, 102 memory, 128 path too long.
// The caller deletes the result.
fileSpec_t *parseBackOperand(const char *operand, int *rc, int lite);
