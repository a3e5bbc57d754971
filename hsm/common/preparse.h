// The first look at a space-management command line: the generic options
// TRACEFILE, TRACEFLAGS, TRACEMAX, TESTFLAGS and ERRORLOGNAME go to the
// client options, once before the option files are read (pass 1) and once
// after them (pass 0).
#pragma once

// Longest argument a command takes, and the buffer an argument is copied to.
constexpr unsigned HSM_MAX_ARG_LEN = 1278;
constexpr unsigned HSM_ARG_BUFFER_SIZE = HSM_MAX_ARG_LEN + 1;

// Return code for an argument longer than HSM_MAX_ARG_LEN.
constexpr int HSM_RC_ARG_TOO_LONG = 937;

// 0; 937 after message 1246 for an argument that is too long; the option
// layer's code after message 1107 for a refused generic option.  The
// argument vector is not changed.
int PreParseCmdLine(int argc, char **argv, int firstPass);

// Splits a copy of arg (at most HSM_MAX_ARG_LEN characters) at the first "="
// into the part before it, upper-cased (7-bit), and the value (empty without
// "=").  keyword and value hold HSM_ARG_BUFFER_SIZE bytes.
void hsmSplitArgument(const char *arg, char *keyword, char *value);
