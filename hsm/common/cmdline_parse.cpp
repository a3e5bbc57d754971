// The option-parsing frame shared by every command id.
#include "hsm/common/cmdline_parse.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <unistd.h>

#include "fileio/back_operand.h"
#include "foundation/tokens.h"
#include "hsm/common/fs_admin_cmdline.h"
#include "hsm/common/hsm_global_cb.h"
#include "hsm/common/hsm_services.h"
#include "hsm/common/hsm_startup.h"
#include "hsm/common/preparse.h"
#include "hsm/common/program_identity.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "platform/processes.h"
#include "platform/system_info.h"

// Turns argv into settings and an operand list in the global control block, in keyword or
// getopt-letter syntax, and frames a command's start and end. hsmStartCommand loads the options,
// stores the command id and then parses; the id must be in place first, because both parsers
// branch on it. A refusal deep inside an option set throws HsmParseEnd, which ParseMigOptLong and
// ParseMigOptShort turn back into a plain result. The small converters near the end turn option
// text into bounded numbers.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

constexpr int32_t ID_FS_ADMIN = 17;
// The descriptors a command's table is made for at its start.
constexpr unsigned kCommandDescriptors = 2048;
// The password command: whatever stands on its command line may be a
// password and is never traced.
constexpr int32_t ID_PASSWORD = 28;

// Matches exactly "-1" or "-2"; "-12" or "-1x" stays an ordinary argument.
bool isDigitSwitch(const char *arg) {
    return arg != nullptr && arg[0] == '-' && (arg[1] == '1' || arg[1] == '2') && arg[2] == '\0';
}

// The value as a trace may show it: "****" for a secret option's value.
const char *shownValue(const char *keyword, const char *value) {
    // The range check comes before the cast, so a negative id is never narrowed to a large
    // uint16_t. A keyword outside the range has its value shown as typed.
    int id = optGetOptionId(keyword);
    if (id >= 0 && id < 999 && optIsSecretOption(static_cast<uint16_t>(id)))
        return "****";
    return value;
}

void traceArgument(int i, const char *arg, const char *upper, const char *value) {
    if (!(TR_GENERAL || TR_SM || TR_SMVERBOSE))
        return;
    HSMGlobalCB *cb = HSMGlobalCB::GetHsmCB();
    // An operand has no keyword to look up, so secretOperands masks it whole; options still go
    // through shownValue.
    if (arg[0] != '-' && cb->secretOperands) {
        TRACE_Fkt(trSrcFile, __LINE__)(1, "Argument %d is: '%s'\n", i, "****");
        return;
    }
    if (value[0] != '\0')
        TRACE_Fkt(trSrcFile, __LINE__)(1, "Argument %d is: '%s'   value: %s\n", i, upper,
                                       shownValue(upper[0] == '-' ? upper + 1 : upper, value));
    else
        TRACE_Fkt(trSrcFile, __LINE__)(1, "Argument %d is: '%s'\n", i, upper);
}

// The generic options the start-up took already.
bool isGenericOption(const char *keyword) {
    // The last number is the shortest abbreviation taken. TRACEFILE and TRACEFLAGS share "TRACEF",
    // so both need seven letters to be told apart.
    return Abbrev(keyword, "TRACEFILE", 7) || Abbrev(keyword, "TRACEMAX", 6) ||
           Abbrev(keyword, "TRACEFLAGS", 7) || Abbrev(keyword, "ERRORLOGNAME", 9);
}

int parseShort(int argc, char **argv);

int parseLong(int argc, char **argv) {
    HSMGlobalCB *cb = HSMGlobalCB::GetHsmCB();
    // Set before the loop, since traceArgument reads it from the first argument on.
    if (cb->commandId == ID_PASSWORD)
        cb->secretOperands = 1;
    if (argc > 1 && argv[1] != nullptr) {
        char first[HSM_ARG_BUFFER_SIZE], value[HSM_ARG_BUFFER_SIZE];
        snprintf(first, sizeof first, "%s", argv[1]);
        // A leading -1 or -2 hands the whole line to the letter parser before any keyword state is
        // changed.
        if (isDigitSwitch(first))
            return parseShort(argc, argv);
        (void)value;
    } else if (cb->commandId == ID_FS_ADMIN) {
        // Command 17 without any argument is treated as a request for help.
        cb->help = 1;
    }
    cb->showRecallModeOnly = 1;
    cb->showAttributesOnly = 1;
    if (argc <= 1)
        return HSM_PARSE_OK;

    bool rootNeeded = false, restAreOperands = false;
    for (int i = 1; i < argc; i++) {
        char *arg = argv[i];
        if (arg == nullptr)
            break;
        char upper[HSM_ARG_BUFFER_SIZE], value[HSM_ARG_BUFFER_SIZE];
        hsmSplitArgument(arg, upper, value);
        traceArgument(i, arg, upper, value);
        // Once command 19 has seen its first operand, everything after it is an operand too, even
        // text starting with "-".
        if (restAreOperands) {
            hsmAddOperand(arg);
            continue;
        }
        if (arg[0] != '-') {
            if (cb->commandId == 19) {
                restAreOperands = true;
                hsmAddOperand(arg);
            } else if (i == 1 && cb->commandId == ID_FS_ADMIN) {
                hsmFsAdminWord(arg);
            } else if (cb->commandId == 25 || cb->commandId == 27) {
                nlfprintf(stderr, 1102);
                hsmParseEnd(HSM_PARSE_ERROR);
            } else {
                hsmAddOperand(arg);
            }
            continue;
        }
        const char *keyword = upper + 1;
        // Skipped here, or the option set would be handed an option that is already dealt with.
        if (isGenericOption(keyword))
            continue;
        if (cb->commandId == ID_FS_ADMIN)
            hsmFsAdminOption(i, arg, keyword, value);
        else if (hsmHasOptionSet(cb->commandId))
            hsmOptionSetKeyword(arg, keyword, value, &rootNeeded);
        else
            hsmRefuseArgument(arg);
    }
    // Checked after the loop so that a help option anywhere on the line lifts the need for root.
    if (rootNeeded && !cb->help && getuid() != 0) {
        nlfprintf(stderr, 9012, hsmWhoAmI(nullptr));
        hsmParseEnd(HSM_PARSE_ERROR);
    }
    return HSM_PARSE_OK;
}

int parseShort(int argc, char **argv) {
    HSMGlobalCB *cb = HSMGlobalCB::GetHsmCB();
    // Only the count is reset; the list's storage and capacity stay for hsmAddOperand to reuse.
    cb->operandCount = 0;
    if ((cb->commandId == 13 || cb->commandId == 16) && argc > 1 && isDigitSwitch(argv[1])) {
        cb->digitOption = static_cast<uint8_t>(argv[1][1] - '0');
        // Closes the gap left by the digit switch so getopt does not meet it as a letter. The last
        // step copies argv's terminating null pointer: with argc 3, argv[2] moves to 1 and the
        // null to 2.
        for (int k = 1; k < argc; k++)
            argv[k] = argv[k + 1];
        argc--;
    }
    if (cb->commandId == 29)
        cb->showRecallModeOnly = 1;
    if (cb->commandId == 19)
        cb->showAttributesOnly = 1;

    int first = 1;
    if (cb->commandId == ID_FS_ADMIN) {
        hsmFsAdminLetters(argc, argv);
        first = argc > 1 ? hsmOptind() + 1 : argc;
    } else if (hsmHasOptionSet(cb->commandId)) {
        first = hsmOptionSetLetters(argc, argv);
    } else {
        char letter[2] = {static_cast<char>(hsmOptopt()), '\0'};
        nlfprintf(stderr, 9106, letter);
    }
    // These two ids leave whatever follows their letters out of the operand list.
    if (cb->commandId == 25 || cb->commandId == 2)
        return HSM_PARSE_OK;
    for (int k = first; k < argc; k++)
        if (argv[k] != nullptr)
            hsmAddOperand(argv[k]);
    return HSM_PARSE_OK;
}

} // namespace

// Only HsmParseEnd is caught; any other exception passes through to the caller.
int ParseMigOptLong(int argc, char **argv) {
    try {
        return parseLong(argc, argv);
    } catch (const HsmParseEnd &end) {
        return end.result;
    }
}

int ParseMigOptShort(int argc, char **argv) {
    try {
        return parseShort(argc, argv);
    } catch (const HsmParseEnd &end) {
        return end.result;
    }
}

void hsmEndCommand(int parseResult) {
    smPostProc();
    fflush(nullptr);
    // HSM_PARSE_DONE (1) exits with 0; only negative results exit with -1.
    exit(parseResult < 0 ? -1 : 0);
}

HSMGlobalCB *hsmStartCommand(int argc, char **argv, int32_t commandId, bool letters) {
    // A migration holds a log and a descriptor for each file of a batch or a
    // grouped transaction (hundreds at once): the table grows here, before
    // any thread, not in steps later.
    psGrowDescriptorTable(kCommandDescriptors);
    // The description the sign-on sends is read while the command starts.
    psStartOsDescription();
    smInitOptFile(argc, argv, nullptr);
    HSMGlobalCB *cb = HSMGlobalCB::GetHsmCB();
    cb->commandId = commandId;
    int parsed = letters ? ParseMigOptShort(argc, argv) : ParseMigOptLong(argc, argv);
    if (parsed != HSM_PARSE_OK)
        hsmEndCommand(parsed);
    return cb;
}

int hsmFinishCommand(uint64_t sid, int rc) {
    if (sid != 0)
        vudDestroySession(0);
    smPostProc();
    fflush(nullptr);
    return rc;
}

// Must be reached from within ParseMigOptLong or ParseMigOptShort; elsewhere in this file nothing
// catches the exception.
void hsmParseEnd(int result) {
    throw HsmParseEnd{result};
}

void hsmRefuseArgument(const char *arg) {
    // The message also goes to the error log: a password stays "****".
    char shown[HSM_ARG_BUFFER_SIZE];
    // Works on a copy, so masking leaves argv unchanged; an overlong argument is cut to the
    // buffer.
    snprintf(shown, sizeof shown, "%s", arg != nullptr ? arg : "");
    char *eq = strchr(shown, '=');
    if (shown[0] == '-' && eq != nullptr) {
        char upper[HSM_ARG_BUFFER_SIZE], value[HSM_ARG_BUFFER_SIZE];
        hsmSplitArgument(shown, upper, value);
        // A differing text means shownValue masked the value. For a secret option KEY, "-KEY=abc"
        // is then reported as "-KEY=****".
        if (strcmp(shownValue(upper + 1, value), value) != 0)
            snprintf(eq + 1, sizeof shown - static_cast<size_t>(eq + 1 - shown), "****");
    }
    nlfprintf(stderr, 1107, shown);
    hsmParseEnd(HSM_PARSE_ERROR);
}

void hsmRefuseLetter(int letter) {
    char text[2] = {static_cast<char>(letter), '\0'};
    nlfprintf(stderr, 267, text);
    hsmParseEnd(HSM_PARSE_ERROR);
}

void hsmAddOperand(char *arg) {
    HSMGlobalCB *cb = HSMGlobalCB::GetHsmCB();
    unsigned count = static_cast<unsigned>(cb->operandCount);
    // Without a list the capacity counts as 0, whatever the control block holds.
    unsigned capacity = cb->operands != nullptr ? static_cast<unsigned>(cb->operandCapacity) : 0;
    int rc = getParsingSpace(&cb->operands, &count, &capacity);
    // Stored before the result is checked, so the control block's capacity follows what
    // getParsingSpace reported even on failure.
    cb->operandCapacity = static_cast<int32_t>(capacity);
    if (rc != 0) {
        cb->operandCount = 0;
        nlfprintf(stderr, 1075, trSrcFile, __LINE__);
        hsmParseEnd(HSM_PARSE_ERROR);
    }
    // Keeps the pointer, not a copy: the text must outlive the list, and later changes to it show
    // through.
    cb->operands[count] = arg;
    cb->operandCount = static_cast<int32_t>(count + 1);
}

int hsmAllDigits(const char *text) {
    if (text == nullptr)
        return 0;
    for (const char *p = text; *p != '\0'; p++)
        if (*p < '0' || *p > '9')
            return 0;
    return 1;
}

// Edits value in place and drops everything from the suffix on: "10MB" becomes "10" and gives 20.
unsigned hsmCutUnitSuffix(char *value) {
    char *at = strpbrk(value, "KMGkmg");
    if (at == nullptr)
        return 0;
    unsigned shift = (*at == 'K' || *at == 'k') ? 10 : (*at == 'M' || *at == 'm') ? 20 : 30;
    *at = '\0';
    return shift;
}

// Stops at the first character that is not a digit, so "12x" gives 12 and "-5" gives 0.
int32_t hsmSignedValue(const char *digits) {
    int64_t value = 0;
    for (const char *p = digits; *p >= '0' && *p <= '9'; p++) {
        value = value * 10 + (*p - '0');
        // Testing after each digit keeps value small enough that the next multiplication by ten
        // cannot overflow 64 bits.
        if (value > INT32_MAX)
            return INT32_MAX;
    }
    return static_cast<int32_t>(value);
}

// Empty digits count as 0 and succeed. On failure *bytes is left untouched.
int hsmScaledSize(const char *digits, unsigned shift, uint64_t maxNumber, uint64_t maxBytes,
                  uint64_t *bytes) {
    uint64_t number = 0;
    for (const char *p = digits; *p != '\0'; p++) {
        if (*p < '0' || *p > '9')
            return 0;
        number = number * 10 + static_cast<uint64_t>(*p - '0');
        if (number > maxNumber)
            return 0;
    }
    // Compares before shifting, so no high bits are lost; a shift of 64 or more would be
    // undefined. With shift 20 and maxBytes 4194304 the limit is 4: "3" gives 3145728, "5" is
    // refused.
    if (shift >= 64 || number > (maxBytes >> shift))
        return 0;
    uint64_t scaled = number << shift;
    if (scaled > maxBytes)
        return 0;
    *bytes = scaled;
    return 1;
}

// getopt keeps its position in process-wide variables, so the accessors below describe the latest
// call and a second scan would continue where the first stopped.
int hsmGetopt(int argc, char **argv, const char *letters) {
    return getopt(argc, argv, letters);
}

// Points into argv rather than to a copy, and is replaced by the next hsmGetopt call.
char *hsmOptarg() {
    return optarg;
}

int hsmOptind() {
    return optind;
}

int hsmOptopt() {
    return optopt;
}
