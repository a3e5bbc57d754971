// The option sets of the space-management commands other than the
// file-system administration command: per command id the keywords with
// their minimum abbreviation, the letters of the letter syntax, and what each
// option writes into the control block or the client options.
#include "hsm/common/cmdline_parse.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "foundation/tokens.h"
#include "hsm/common/hsm_fs_table.h"
#include "hsm/common/hsm_global_cb.h"
#include "hsm/common/preparse.h"
#include "hsm/common/program_identity.h"
#include "messages/messages.h"
#include "options/global_options.h"
#include "options/option_object.h"

namespace {

// What the option at hand is, in either syntax.
struct OptCtx {
    bool letterSyntax;
    const char *arg; // the whole argument (keyword syntax)
    int letter;      // the letter (letter syntax)
    char *value;     // the value, empty when none; may be changed
    // An option that needs root only raises this flag; hsmOptionSetLetters judges it after the
    // last letter, when it is known whether help was asked for too.
    bool *rootNeeded;
};

using Apply = void (*)(HSMGlobalCB *, OptCtx &);

// One option in both syntaxes. The keyword and the letter run the same apply function, which tells
// them apart through OptCtx where the value or the error message differs.
struct OptRow {
    const char *keyword; // null: a letter only
    int minimum;
    char letter;         // 0: a keyword only
    bool letterValue;    // the letter takes a value
    bool multiServerOnly; // exists only with HSMMULTISERVER yes
    Apply apply;
};

struct OptSet {
    const OptRow *rows;
    size_t count;
    unsigned usage; // usage message of the letter syntax
};

bool multiServer() {
    // Without client options the answer is no, so rows marked multiServerOnly do not exist then.
    return optionsP != nullptr && optionsP->hsmmultiserver != 0;
}

void upper7(char *text) {
    // Only the letters a to z are changed, whatever the locale; other bytes, such as those of
    // multi-byte characters, stay as they are.
    for (char *p = text; *p != '\0'; p++)
        if (*p >= 'a' && *p <= 'z')
            *p = static_cast<char>(*p - 'a' + 'A');
}

[[noreturn]] void refuse(const OptCtx &c) {
    // In the letter syntax arg is null, so the letter is reported instead. There is no else:
    // hsmRefuseLetter has to end the command itself.
    if (c.letterSyntax)
        hsmRefuseLetter(c.letter);
    hsmRefuseArgument(c.arg);
}

void rootOnly() {
    if (getuid() != 0) {
        nlfprintf(stderr, 9012, hsmWhoAmI(nullptr));
        hsmParseEnd(HSM_PARSE_ERROR);
    }
}

// ---- Effects shared by several ids ---------------------------------------------

void setHelp(HSMGlobalCB *cb, OptCtx &) { cb->help = 1; }
void setFileDetail(HSMGlobalCB *cb, OptCtx &) {
    // Three setters raise verbose: this one adds fileDetail, setDetail adds
    // restoreDefaults.detail, and setVerbose adds nothing. Which one DETAIL means depends on the
    // command's table.
    cb->fileDetail = 1;
    cb->verbose = 1;
}
void setDetail(HSMGlobalCB *cb, OptCtx &) {
    cb->restoreDefaults.detail = 1;
    cb->verbose = 1;
}
void setVerbose(HSMGlobalCB *cb, OptCtx &) { cb->verbose = 1; }
void setRecursive(HSMGlobalCB *, OptCtx &) {
    // This option lives in the client options, not in the control block; without client options it
    // has no effect.
    if (optionsP != nullptr)
        optionsP->subdir = 1;
}
void setFileList(HSMGlobalCB *cb, OptCtx &c) {
    // A name that would not fit with its terminator is refused, because a shortened one could name
    // a different file.
    if (strlen(c.value) >= sizeof cb->fileList)
        refuse(c);
    snprintf(cb->fileList, sizeof cb->fileList, "%s", c.value);
}
void setServerName(HSMGlobalCB *cb, OptCtx &c) {
    // Works on a copy, so the caller's value keeps its own spelling.
    char upper[HSM_ARG_BUFFER_SIZE];
    snprintf(upper, sizeof upper, "%s", c.value);
    upper7(upper);
    // A stanza name is at most 64 characters; a longer one names none.
    size_t n = strlen(upper);
    if (n >= sizeof cb->serverName)
        refuse(c);
    memcpy(cb->serverName, upper, n + 1);
}

// ---- Id 14, migrate ----------------------------------------------------------

void setPremigrate(HSMGlobalCB *cb, OptCtx &) { cb->premigrate = 1; }
void setForce(HSMGlobalCB *cb, OptCtx &) { cb->force = 1; }
void clearOtherNode(HSMGlobalCB *cb, OptCtx &) {
    // The flag is kept twice, in the control block and as a static of HsmFsTable; both are cleared
    // so that readers of either one agree.
    cb->migOnOtherNode = 0;
    HsmFsTable::s_migOnOtherNode = 0;
}

// ---- Id 15, recall -----------------------------------------------------------

constexpr uint64_t OFFSET_MAX_NUMBER = 2147483646ull;
constexpr uint64_t SIZE_MAX_NUMBER = 4294967294ull;

void setOffset(HSMGlobalCB *cb, OptCtx &c) {
    // The suffix has to be cut first: the shift it yields goes into hsmScaledSize together with
    // the text that remains.
    unsigned shift = hsmCutUnitSuffix(c.value);
    uint64_t bytes = 0;
    if (!hsmScaledSize(c.value, shift, OFFSET_MAX_NUMBER, UINT64_MAX, &bytes))
        refuse(c);
    cb->recallOffset = static_cast<int64_t>(bytes);
}
void setSize(HSMGlobalCB *cb, OptCtx &c) {
    unsigned shift = hsmCutUnitSuffix(c.value);
    uint64_t bytes = 0;
    // A size of zero is refused here, while setOffset accepts zero as the start of the file.
    if (!hsmScaledSize(c.value, shift, SIZE_MAX_NUMBER, UINT64_MAX, &bytes) || bytes == 0)
        refuse(c);
    cb->recallSize = bytes;
}
void setPreview(HSMGlobalCB *cb, OptCtx &) { cb->preview = 1; }
void setTapeOptimized(HSMGlobalCB *cb, OptCtx &) { cb->tapeOptimized = 1; }

// ---- Id 16 -------------------------------------------------------------------

void setExpiring(HSMGlobalCB *cb, OptCtx &) { cb->expiring = 1; }
void candidateList(HSMGlobalCB *, OptCtx &) {
    // The option stays in the table so that it ends with its own message 9024 instead of the
    // general refusal of an unknown option.
    nlfprintf(stderr, 9024);
    hsmParseEnd(HSM_PARSE_ERROR);
}
void setFileInfo(HSMGlobalCB *cb, OptCtx &) { cb->fileInfo = 1; }
void setMaintFsck(HSMGlobalCB *, OptCtx &) {
    if (optionsP != nullptr)
        optionsP->maintFsck = 1;
}
void setOrphanCheck(HSMGlobalCB *cb, OptCtx &) { cb->orphanCheck = 1; }

// ---- Id 18 -------------------------------------------------------------------

void setMgmtClass(HSMGlobalCB *cb, OptCtx &) { cb->mgmtClass = 1; }
void setSortedMigrated(HSMGlobalCB *cb, OptCtx &) { cb->sortedMigrated = 1; }
void setShowOptions(HSMGlobalCB *cb, OptCtx &) { cb->showOptions = 1; }
void setSortedAll(HSMGlobalCB *cb, OptCtx &) { cb->sortedAll = 1; }
void setServerInfo(HSMGlobalCB *cb, OptCtx &) { cb->serverInfo = 1; }
void setFailover(HSMGlobalCB *cb, OptCtx &) { cb->restoreDefaults.failover = 1; }

// ---- Ids 19 and 29: value words ----------------------------------------------

struct ValueWord {
    const char *word;
    char letter;
    uint8_t code;
};

// The code of the value word: in the keyword syntax the upper-cased value
// abbreviates a word (minimum 1), in the letter syntax it is the word's
// letter exactly.  0 when it is none.
template <size_t N>
uint8_t valueCode(OptCtx &c, const ValueWord (&words)[N]) {
    // For the timestamp words the letter value "p" gives 2, but "P" and "pr" give 0, since a
    // letter value must be exactly the one lower-case letter.
    if (c.letterSyntax) {
        for (const ValueWord &w : words)
            if (c.value[0] == w.letter && c.value[1] == '\0')
                return w.code;
        return 0;
    }
    // The value is upper-cased in place, so a message that prints it afterwards shows capitals.
    // For the timestamp words "pre" becomes "PRE" and gives 2.
    upper7(c.value);
    for (const ValueWord &w : words)
        if (Abbrev(c.value, w.word, 1))
            return w.code;
    return 0;
}

// Id 19's bad value: 1107 with the argument, or the option's own message
// with the value in the letter syntax.
template <size_t N>
uint8_t attributeValue(HSMGlobalCB *cb, OptCtx &c, const ValueWord (&words)[N],
                       unsigned letterMessage) {
    // Naming an attribute turns the command from showing attributes to setting them; attributeHelp
    // clears the flag too, so that help is not taken for a request to show.
    cb->showAttributesOnly = 0;
    uint8_t code = valueCode(c, words);
    if (code != 0)
        return code;
    if (!c.letterSyntax)
        hsmRefuseArgument(c.arg);
    nlfprintf(stderr, letterMessage, c.value);
    hsmParseEnd(HSM_PARSE_ERROR);
}

const ValueWord dataAccessWords[] = {{"NORMAL", 'n', 1}, {"ZERO-LENGTH", 'z', 2}, {"ERROR", 'e', 3}};
const ValueWord timestampWords[] = {{"NORMAL", 'n', 1}, {"PRESERVE", 'p', 2}};
const ValueWord outOfSpaceWords[] = {{"NORMAL", 'n', 1}, {"ERROR", 'e', 2}};
const ValueWord recallWords[] = {{"NORMAL", 'n', 1}};
const ValueWord atimeWords[] = {{"NORMAL", 'n', 1}, {"BYPASS", 'b', 2}};
// The codes belong to the words, not to their places in the list, so reordering the rows must not
// renumber them.
const ValueWord recallModeWords[] = {
    {"NORMAL", 'n', 1}, {"PARTIALRECALL", 'p', 5}, {"STREAMING", 's', 4}};

void setDataAccess(HSMGlobalCB *cb, OptCtx &c) {
    cb->dataAccess = attributeValue(cb, c, dataAccessWords, 9120);
}
void setTimestamp(HSMGlobalCB *cb, OptCtx &c) {
    *c.rootNeeded = true;
    cb->timestampMode = attributeValue(cb, c, timestampWords, 9119);
}
void setOutOfSpace(HSMGlobalCB *cb, OptCtx &c) {
    cb->outOfSpace = attributeValue(cb, c, outOfSpaceWords, 9118);
}
void setRecallAttribute(HSMGlobalCB *cb, OptCtx &c) {
    cb->recallMode = attributeValue(cb, c, recallWords, 9117);
}
void setAtimeSync(HSMGlobalCB *cb, OptCtx &c) {
    cb->atimeSync = attributeValue(cb, c, atimeWords, 9326);
}
void attributeHelp(HSMGlobalCB *cb, OptCtx &) {
    cb->showAttributesOnly = 0;
    cb->help = 1;
}

void setRecallMode(HSMGlobalCB *cb, OptCtx &c) {
    // Id 29 has its own flag for "show only", but the result goes into recallMode, the same field
    // that id 19's RECALL writes.
    cb->showRecallModeOnly = 0;
    uint8_t code = valueCode(c, recallModeWords);
    if (code == 0) {
        // Unlike attributeValue, this prints the value in both syntaxes, so a bad keyword value
        // ends with 9117 and not with the refusal of the argument.
        nlfprintf(stderr, 9117, c.value);
        hsmParseEnd(HSM_PARSE_ERROR);
    }
    cb->recallMode = code;
}

// ---- Ids 20, 21, 27, 39 ------------------------------------------------------

void setNoHeader(HSMGlobalCB *cb, OptCtx &) { cb->noHeader = 1; }
void setExtObjId(HSMGlobalCB *cb, OptCtx &) { cb->extObjId = 1; }
void setAllFiles(HSMGlobalCB *cb, OptCtx &) { cb->allFiles = 1; }
void setSummary(HSMGlobalCB *cb, OptCtx &) { cb->summary = 1; }
void setSysOption(HSMGlobalCB *cb, OptCtx &) { cb->sysOption = 1; }

// TESTFLAGS=value goes to the option layer; its verdict does not matter.
void passTestFlags(HSMGlobalCB *, OptCtx &c) {
    // Without a '=' there is no value to pass on, and the option is silently ignored.
    if (c.arg == nullptr || strchr(c.arg, '=') == nullptr || optionsP == nullptr)
        return;
    char keyword[] = "TESTFLAGS";
    // The value is taken from the whole argument after its first '=', so later ones stay in it:
    // TESTFLAGS=A=B passes "A=B".
    optionsP->optValidateOption(strchr(c.arg, '=') + 1, keyword, 0, 1, 8);
}

// ---- The tables --------------------------------------------------------------

const OptRow set13[] = {
    {"DETAIL", 1, 'v', false, false, setFileDetail},
    {"HELP", 1, 'h', false, false, setHelp},
};

// FORCE and FILELIST need two letters, so a bare "F" matches neither. With HSMMULTISERVER the
// letter string built from this table is "Rvhpfl:s:x", without it "Rvhpfl:x".
const OptRow set14[] = {
    {"RECURSIVE", 1, 'R', false, false, setRecursive},
    {"DETAIL", 1, 'v', false, false, setFileDetail},
    {"HELP", 1, 'h', false, false, setHelp},
    {"PREMIGRATE", 1, 'p', false, false, setPremigrate},
    {"FORCE", 2, 'f', false, false, setForce},
    {"FILELIST", 2, 'l', true, false, setFileList},
    {"SERVERNAME", 2, 's', true, true, setServerName},
    {"X", 1, 'x', false, false, clearOtherNode},
};

// SERVERNAME has no letter here because 's' already stands for SIZE. As keywords the two part at
// their second letter, "SI" against "SE", hence the minimum of 2.
const OptRow set15[] = {
    {"OFFSET", 3, 'o', true, false, setOffset},
    {"SIZE", 2, 's', true, false, setSize},
    {"RECURSIVE", 1, 'R', false, false, setRecursive},
    {"PREVIEW", 1, 'p', false, false, setPreview},
    {"TAPEOPTIMIZED", 1, 't', false, false, setTapeOptimized},
    {"DETAIL", 1, 'v', false, false, setFileDetail},
    {"HELP", 1, 'h', false, false, setHelp},
    {"SERVERNAME", 2, 0, false, true, setServerName},
    {"FILELIST", 2, 'l', true, false, setFileList},
};

const OptRow set16Expiration[] = {
    {"HELP", 1, 'h', false, false, setHelp},
    {"EXPIRING", 1, 'e', false, false, setExpiring},
};

// DETAIL answers to the letters d and v; the second needs a row of its own without a keyword, as a
// row holds just one letter.
const OptRow set16[] = {
    {"CANDIDATELIST", 1, 'c', false, false, candidateList},
    {"FILEINFO", 1, 'f', false, false, setFileInfo},
    {"MAINTFSCK", 1, 'm', false, false, setMaintFsck},
    {"ORPHANCHECK", 1, 'o', false, false, setOrphanCheck},
    {"DETAIL", 1, 'd', false, false, setVerbose},
    {nullptr, 0, 'v', false, false, setVerbose},
    {"HELP", 1, 'h', false, false, setHelp},
};

// The minimums keep like names apart: "SORTEDM" and "SORTEDA" differ first at their seventh
// letter. SERVERINFO must be written out in full, so "SERVER" can only mean SERVERNAME, and only
// where that row exists.
const OptRow set18[] = {
    {"DETAIL", 1, 'v', false, false, setDetail},
    {"MGMTCLASS", 1, 'g', false, false, setMgmtClass},
    {"SORTEDMIGRATED", 7, 'm', false, false, setSortedMigrated},
    {"OPTIONS", 1, 'o', false, false, setShowOptions},
    {"SORTEDALL", 7, 'a', false, false, setSortedAll},
    {"SERVERINFO", 10, 'i', false, false, setServerInfo},
    {"HELP", 1, 'h', false, false, setHelp},
    {"SERVERNAME", 2, 's', true, true, setServerName},
    {nullptr, 0, 'f', false, false, setFailover},
};

const OptRow set19[] = {
    {"DATAACCESS", 1, 'd', true, false, setDataAccess},
    {"TIMESTAMP", 1, 't', true, false, setTimestamp},
    {"OUTOFSPACE", 1, 'o', true, false, setOutOfSpace},
    {"RECALL", 1, 'r', true, false, setRecallAttribute},
    {"ATIMESYNC", 1, 'a', true, false, setAtimeSync},
    {"HELP", 1, 'h', false, false, attributeHelp},
};

const OptRow set20[] = {
    {"NOHEADER", 1, 'n', false, false, setNoHeader},
    {"RECURSIVE", 1, 'R', false, false, setRecursive},
    {"EXTOBJID", 3, 'x', false, false, setExtObjId},
    {"FILELIST", 2, 'l', true, false, setFileList},
    {"HELP", 1, 'h', false, false, setHelp},
};

const OptRow set21[] = {
    {"ALLFILES", 1, 'a', false, false, setAllFiles},
    {"SUMMARY", 1, 's', false, false, setSummary},
    {"HELP", 1, 'h', false, false, setHelp},
};

const OptRow set22[] = {
    {"HELP", 1, 'h', false, false, setHelp},
    {"DETAIL", 1, 'v', false, false, setDetail},
};

const OptRow setHelpOnly[] = {
    {"HELP", 1, 'h', false, false, setHelp},
};

const OptRow set27[] = {
    {"HELP", 1, 'h', false, false, setHelp},
    {"TESTFLAGS", 5, 0, false, false, passTestFlags},
};

// "REC" fits both RECURSIVE and RECALLMODE, so each needs four letters: "RECU" or "RECA".
const OptRow set29[] = {
    {"HELP", 1, 'h', false, false, setHelp},
    {"RECURSIVE", 4, 'R', false, false, setRecursive},
    {"RECALLMODE", 4, 'r', true, false, setRecallMode},
    {"FILELIST", 2, 'l', true, false, setFileList},
};

const OptRow set39[] = {
    {"SYS", 3, 's', false, false, setSysOption},
    {"HELP", 1, 'h', false, false, setHelp},
};

// rows must be the array itself; with a pointer the sizeof division would give a wrong count.
#define SET(rows, usage) OptSet{rows, sizeof rows / sizeof rows[0], usage}

// The option set of the id; null for an id without one.
const OptSet *optionSet(int32_t id) {
    // Ids 25, 26 and 28 share one table and differ only in their usage message. The 0 of ids 29
    // and 39 is not printed: usage() has its own messages for 29, and for 39 an unknown letter
    // asks for help instead.
    static const OptSet s13 = SET(set13, 9125), s14 = SET(set14, 9124), s15 = SET(set15, 9123),
                        s16e = SET(set16Expiration, 9323), s16 = SET(set16, 9122),
                        s18 = SET(set18, 9115), s19 = SET(set19, 9116), s20 = SET(set20, 9038),
                        s21 = SET(set21, 9104), s22 = SET(set22, 9105),
                        s25 = SET(setHelpOnly, 9110), s26 = SET(setHelpOnly, 9109),
                        s27 = SET(set27, 9107), s28 = SET(setHelpOnly, 9112),
                        s29 = SET(set29, 0), s39 = SET(set39, 0);
    switch (id) {
    case 13: return &s13;
    case 14: return &s14;
    case 15: return &s15;
    // The mode is read at each call, so expirationMode must be set before the first option is
    // parsed; otherwise EXPIRING is looked up in the wrong table.
    case 16: return HSMGlobalCB::GetHsmCB()->expirationMode ? &s16e : &s16;
    case 18: return &s18;
    case 19: return &s19;
    case 20: return &s20;
    case 21: return &s21;
    case 22: return &s22;
    case 25: return &s25;
    case 26: return &s26;
    case 27: return &s27;
    case 28: return &s28;
    case 29: return &s29;
    case 39: return &s39;
    default: return nullptr;
    }
}
#undef SET

bool rowExists(const OptRow &row) {
    // A row that does not exist is skipped in both syntaxes, so its keyword or letter is treated
    // like an unknown one.
    return !row.multiServerOnly || multiServer();
}

// The usage message of the letter syntax, then the end of the command.
[[noreturn]] void usage(int32_t id, const OptSet &set) {
    // Id 29 prints its usage to stdout, in one of two forms chosen by optionformat; the other ids
    // use stderr. Either way the command ends as done, not as an error.
    if (id == 29) {
        bool brief = optionsP != nullptr && optionsP->optionformat == 1;
        nlfprintf(stdout, brief ? 9139 : 9138);
    } else {
        nlfprintf(stderr, set.usage);
    }
    hsmParseEnd(HSM_PARSE_DONE);
}

} // namespace

bool hsmHasOptionSet(int32_t commandId) {
    // False for id 17 even if optionSet should gain a case for it; the two parse functions below
    // make the same exception.
    return commandId != 17 && optionSet(commandId) != nullptr;
}

void hsmOptionSetKeyword(const char *arg, const char *keyword, char *value, bool *rootNeeded) {
    HSMGlobalCB *cb = HSMGlobalCB::GetHsmCB();
    const OptSet *set = optionSet(cb->commandId);
    if (set == nullptr || cb->commandId == 17)
        hsmRefuseArgument(arg);
    // Root is checked before the option is looked up, so for id 13 even HELP needs root.
    if (cb->commandId == 13)
        rootOnly();
    OptCtx c{false, arg, 0, value, rootNeeded};
    // The first row that matches wins, so where two keywords share an abbreviation their order in
    // the table decides.
    for (size_t k = 0; k < set->count; k++) {
        const OptRow &row = set->rows[k];
        if (row.keyword == nullptr || !rowExists(row))
            continue;
        if (Abbrev(keyword, row.keyword, row.minimum)) {
            row.apply(cb, c);
            return;
        }
    }
    // Id 39 does not refuse an unknown keyword but clears sysOption, which also undoes a SYS given
    // before it.
    if (cb->commandId == 39) {
        cb->sysOption = 0;
        return;
    }
    hsmRefuseArgument(arg);
}

int hsmOptionSetLetters(int argc, char **argv) {
    HSMGlobalCB *cb = HSMGlobalCB::GetHsmCB();
    const int32_t id = cb->commandId;
    const OptSet *set = optionSet(id);
    // 1 is the index just after the program name, as if no option had been read.
    if (set == nullptr || id == 17)
        return 1;
    if (id == 13)
        rootOnly();
    char letters[64] = {};
    size_t n = 0;
    // The limit leaves room for a letter, its colon and the terminator, so the string stays
    // terminated; rows beyond it would be left out of the syntax.
    for (size_t k = 0; k < set->count && n + 2 < sizeof letters; k++) {
        const OptRow &row = set->rows[k];
        if (row.letter == 0 || !rowExists(row))
            continue;
        letters[n++] = row.letter;
        if (row.letterValue)
            letters[n++] = ':';
    }
    bool rootNeeded = false;
    int c;
    while ((c = hsmGetopt(argc, argv, letters)) != -1) {
        const OptRow *found = nullptr;
        // A '?' from hsmGetopt is never looked up, so it ends as an unknown letter. The table is
        // searched with the same rowExists test that built the string.
        for (size_t k = 0; k < set->count && c != '?'; k++)
            if (set->rows[k].letter == c && rowExists(set->rows[k]))
                found = &set->rows[k];
        if (found == nullptr) {
            // For id 39 an unknown letter asks for help and parsing goes on; for the other ids it
            // ends the command with the usage text.
            if (id == 39) {
                cb->help = 1;
                continue;
            }
            usage(id, *set);
        }
        // Every letter gets a fresh buffer that the setters may change without touching argv. It
        // is gone after this round, so a setter must copy what it wants to keep.
        char value[HSM_ARG_BUFFER_SIZE] = {};
        if (found->letterValue && hsmOptarg() != nullptr)
            snprintf(value, sizeof value, "%s", hsmOptarg());
        OptCtx ctx{true, nullptr, c, value, &rootNeeded};
        found->apply(cb, ctx);
    }
    int first = hsmOptind();
    // Judged after all letters, so their order does not matter: a timestamp option together with
    // -h passes without root whichever comes first.
    if (rootNeeded && !cb->help && getuid() != 0) {
        nlfprintf(stderr, 9012, hsmWhoAmI(nullptr));
        hsmParseEnd(HSM_PARSE_ERROR);
    }
    // These two commands take no operands, so an argument left after the options is an error.
    if ((id == 25 || id == 27) && first < argc) {
        nlfprintf(stderr, 1102);
        hsmParseEnd(HSM_PARSE_ERROR);
    }
    return first;
}
