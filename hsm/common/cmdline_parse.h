// The command line of a space-management command after start-up: keyword
// syntax ("-KEYWORD=value", keywords abbreviated down to a minimum) or
// letter syntax (getopt letters, chosen by a first argument -1 or -2).  The
// command id in the control block selects the option set; operands go to the
// control block's operand list (pointers into argv).
//
// The parsers write the numbered message of a refused command line on
// standard error and hand the decision to end the program back to the
// caller: the program's main ends with hsmEndCommand.
#pragma once

#include <cstdint>

// Results of ParseMigOptLong and ParseMigOptShort.
constexpr int HSM_PARSE_OK = 0;     // go on with the command
constexpr int HSM_PARSE_ERROR = -1; // refused (message written): end with -1
constexpr int HSM_PARSE_DONE = 1;   // version or usage shown: end with 0

int ParseMigOptLong(int argc, char **argv);
int ParseMigOptShort(int argc, char **argv);

// Ends the command after a parse result other than HSM_PARSE_OK: the end of
// a command (smPostProc), then exit with -1 or 0.
[[noreturn]] void hsmEndCommand(int parseResult);

class HSMGlobalCB;
// The start of a command's main: options and catalogue (smInitOptFile), the
// command id in the control block, the command line parsed in the keyword
// syntax (the letter syntax with letters); a refused or finished command
// line ends the program here.  The control block.
HSMGlobalCB *hsmStartCommand(int argc, char **argv, int32_t commandId, bool letters = false);
// The end of a command's main: its own DMAPI session destroyed when it has
// one (sid not 0), the end of the command (smPostProc), the output flushed.
// Returns rc.
int hsmFinishCommand(uint64_t sid, int rc);

// ---- For the option sets ------------------------------------------------------

// The option sets of the command ids other than 17 (cmdline_option_sets.cpp).
// Whether the id has one.
bool hsmHasOptionSet(int32_t commandId);
// Keyword syntax: the argument as typed, its keyword upper-cased without the
// "-", its value (may be changed); *rootNeeded is set by an option that
// needs root once all arguments are read.
void hsmOptionSetKeyword(const char *arg, const char *keyword, char *value, bool *rootNeeded);
// Letter syntax: scans the whole command line with the id's letters; the
// index of the first operand.
int hsmOptionSetLetters(int argc, char **argv);

// Thrown inside the parsers to end parsing with a result; caught by
// ParseMigOptLong and ParseMigOptShort.
struct HsmParseEnd {
    int result;
};
// Writes nothing; ends parsing with the result.
[[noreturn]] void hsmParseEnd(int result);
// Message 1107 with the argument, then HSM_PARSE_ERROR.
[[noreturn]] void hsmRefuseArgument(const char *arg);
// Message 267 with the letter, then HSM_PARSE_ERROR.
[[noreturn]] void hsmRefuseLetter(int letter);

// Appends arg to the operand list (grown by 20 entries); message 1075 and
// HSM_PARSE_ERROR when memory runs out.
void hsmAddOperand(char *arg);

// 1 when text consists of the digits 0 to 9 only (the empty text too).
int hsmAllDigits(const char *text);
// Cuts value at the first of "KMGkmg" and gives the scale: 10, 20, 30, or 0
// without a suffix.
unsigned hsmCutUnitSuffix(char *value);
// Digits as a signed decimal number; above 2147483647 counts as 2147483647.
int32_t hsmSignedValue(const char *digits);
// Digits (unsigned) scaled by 2^shift: 1 with *bytes when the number is at
// most maxNumber and the scaled value at most maxBytes, else 0.  Computed
// without overflow.
int hsmScaledSize(const char *digits, unsigned shift, uint64_t maxNumber, uint64_t maxBytes,
                  uint64_t *bytes);

// Letter syntax of the option sets: the C library's scanner over argv.
int hsmGetopt(int argc, char **argv, const char *letters);
// The scanner's argument of the last letter, its index and its last letter.
char *hsmOptarg();
int hsmOptind();
int hsmOptopt();
