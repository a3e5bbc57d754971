// Sub-command words and options of the file-system administration command.
#include "hsm/common/fs_admin_cmdline.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "foundation/tokens.h"
#include "hsm/common/cmdline_parse.h"
#include "hsm/common/hsm_global_cb.h"
#include "hsm/common/preparse.h"
#include "hsm/common/program_identity.h"
#include "messages/messages.h"
#include "options/global_options.h"
#include "options/option_object.h"

namespace {

// Turns the command line of the administration command into flags and decimal text in the
// HSMGlobalCB control block. The keyword syntax arrives piecemeal, the sub-command through
// hsmFsAdminWord() and the options through hsmFsAdminOption(), while hsmFsAdminLetters() walks a
// whole letter-syntax line. Both look the word up in a table, set its flag with applyWord() and
// then check for root, and both store values through the same helpers, so their ranges agree.
// Input that does not fit goes to hsmParseEnd() or one of the refuse functions, and the code after
// those calls relies on their not returning.
enum class Word {
    Add, Remove, Start, Stop, Restart, CleanupNsr, AddMulti, RemoveMulti, QueryMulti, Reactivate,
    Deactivate, Update, Query, GlobalDeactivate, GlobalReactivate, Help, NsrReset,
    DisableFailover, EnableFailover, Takeover, Rollback, Version
};

// One accepted spelling of a sub-command. minimum is the length of the shortest abbreviation that
// Abbrev() is asked to accept; where it equals the word's length, as for STOP with 4, the word has
// to be written out.
struct WordRow {
    const char *word;
    int minimum;
    Word what;
    bool multiServer; // only with HSMMULTISERVER yes
};

// The minimums keep words with a common start apart: REMOVEMULTISERVER needs 7 letters, one more
// than REMOVE has, and GLOBALDEACTIVATE and GLOBALREACTIVATE need 7 because they first differ at
// the seventh. A new word needs a minimum chosen against its neighbours, since the first matching
// row is taken. A lone D means DEACTIVATE, as DISABLEFAILOVER asks for 8.
const WordRow keywordWords[] = {
    {"ADD", 1, Word::Add, false},
    {"REMOVE", 3, Word::Remove, false},
    {"START", 5, Word::Start, false},
    {"STOP", 4, Word::Stop, false},
    {"RESTART", 7, Word::Restart, false},
    {"CLEANUPNSR", 10, Word::CleanupNsr, false},
    {"ADDMULTISERVER", 4, Word::AddMulti, true},
    {"REMOVEMULTISERVER", 7, Word::RemoveMulti, true},
    {"QUERYMULTISERVER", 6, Word::QueryMulti, true},
    {"REACTIVATE", 3, Word::Reactivate, false},
    {"DEACTIVATE", 1, Word::Deactivate, false},
    {"UPDATE", 1, Word::Update, false},
    {"QUERY", 1, Word::Query, false},
    {"GLOBALDEACTIVATE", 7, Word::GlobalDeactivate, false},
    {"GLOBALREACTIVATE", 7, Word::GlobalReactivate, false},
    {"HELP", 1, Word::Help, false},
    {"NSRRESET", 4, Word::NsrReset, false},
    {"DISABLEFAILOVER", 8, Word::DisableFailover, false},
    {"ENABLEFAILOVER", 7, Word::EnableFailover, false},
    {"TAKEOVER", 4, Word::Takeover, false},
    {"ROLLBACK", 4, Word::Rollback, false},
    {"VERSION", 3, Word::Version, false},
};

// The letter syntax has no multi-server words, and its argument is compared as typed, without the
// upper-casing the keyword syntax does. Help and version are also taken with a leading dash.
const WordRow letterWords[] = {
    {"add", 1, Word::Add, false},
    {"remove", 3, Word::Remove, false},
    {"start", 5, Word::Start, false},
    {"stop", 4, Word::Stop, false},
    {"restart", 7, Word::Restart, false},
    {"cleanupNSR", 10, Word::CleanupNsr, false},
    {"reactivate", 3, Word::Reactivate, false},
    {"deactivate", 1, Word::Deactivate, false},
    {"update", 1, Word::Update, false},
    {"query", 1, Word::Query, false},
    {"globaldeactivate", 7, Word::GlobalDeactivate, false},
    {"globalreactivate", 7, Word::GlobalReactivate, false},
    {"NSRreset", 4, Word::NsrReset, false},
    {"disablefailover", 8, Word::DisableFailover, false},
    {"enablefailover", 7, Word::EnableFailover, false},
    {"takeover", 4, Word::Takeover, false},
    {"rollback", 4, Word::Rollback, false},
    {"-version", 2, Word::Version, false},
    {"version", 1, Word::Version, false},
    {"-help", 2, Word::Help, false},
    {"help", 1, Word::Help, false},
};

// Without loaded options the multi-server words count as switched off.
bool multiServer() {
    return optionsP != nullptr && optionsP->hsmmultiserver != 0;
}

bool failoverDisabled() {
    return optionsP != nullptr && optionsP->failoverdisabled != 0;
}

// Sets the word's flag; a version word ends the command with 0.
void applyWord(Word w) {
    HSMGlobalCB *cb = HSMGlobalCB::GetHsmCB();
    switch (w) {
    case Word::Add: cb->subAdd = 1; break;
    case Word::Remove: cb->subRemove = 1; break;
    case Word::Start: cb->subStart = 1; break;
    case Word::Stop: cb->subStop = 1; break;
    case Word::Restart: cb->subRestart = 1; break;
    case Word::CleanupNsr: cb->subCleanupNsr = 1; break;
    case Word::AddMulti: cb->subAddMultiServer = 1; break;
    case Word::RemoveMulti: cb->subRemoveMultiServer = 1; break;
    case Word::QueryMulti: cb->subQueryMultiServer = 1; break;
    case Word::Reactivate: cb->subReactivate = 1; break;
    case Word::Deactivate: cb->subDeactivate = 1; break;
    case Word::Update: cb->subUpdate = 1; break;
    case Word::Query: cb->subQuery = 1; break;
    case Word::GlobalDeactivate: cb->subGlobalDeactivate = 1; break;
    case Word::GlobalReactivate: cb->subGlobalReactivate = 1; break;
    case Word::Help: cb->help = 1; break;
    case Word::NsrReset: cb->subNsrReset = 1; break;
    case Word::DisableFailover: cb->subDisableFailover = 1; break;
    // Where the options disable failover, a request to enable it is turned into a request to
    // disable it, and the enable flag is cleared so that the two are not both set.
    case Word::EnableFailover:
        if (failoverDisabled()) {
            cb->subDisableFailover = 1;
            cb->subEnableFailover = 0;
        } else {
            cb->subEnableFailover = 1;
        }
        break;
    case Word::Takeover: cb->subTakeover = 1; break;
    case Word::Rollback: cb->subRollback = 1; break;
    // No flag is set and the parse ends here, before the root check, so any user can ask for the
    // version.
    case Word::Version: hsmParseEnd(HSM_PARSE_DONE);
    }
}

// Unless help or query is asked for, the command runs as root only.
void rootCheck() {
    HSMGlobalCB *cb = HSMGlobalCB::GetHsmCB();
    // Reads the flags applyWord() has just set, so it must run after it; called earlier, it would
    // turn away ordinary users asking for help or a query. getuid() is the real user id, so a
    // set-user-ID program file does not satisfy the check.
    if (!cb->help && !cb->subQuery && getuid() != 0) {
        nlfprintf(stderr, 9012, hsmWhoAmI(nullptr));
        hsmParseEnd(HSM_PARSE_ERROR);
    }
}

// The settings with a numeric range, shared by both syntaxes.
struct NumberRow {
    const char *keyword;
    int minimum;
    // The option letter of the same setting in the letter syntax.
    char letter;
    // Both bounds are themselves allowed.
    int64_t low, high;
    // Returns the address of the setting's text in the control block; size is the room there,
    // including the final zero.
    char *(*field)(HSMGlobalCB *);
    unsigned size;
};

// Expands to two initializers, field and size, so that a row cannot pair one member's address with
// another member's size. The lambda captures nothing and therefore converts to a plain function
// pointer.
#define FIELD(name) [](HSMGlobalCB *cb) -> char * { return cb->name; }, sizeof(HSMGlobalCB::name)

// The minimums also separate these from the options tested by name further down: "H" is HELP while
// "HT" is HTHRESHOLD, and "SI" is SIZEFACTOR beside SERVER and STUBSIZE.
const NumberRow numberRows[] = {
    {"HTHRESHOLD", 2, 't', 0, 100, FIELD(hThreshold)},
    {"LTHRESHOLD", 1, 'l', 0, 100, FIELD(lThreshold)},
    {"PMPERCENTAGE", 1, 'p', 0, 100, FIELD(pmPercentage)},
    {"SIZEFACTOR", 2, 'i', 0, 999999999, FIELD(sizeFactor)},
    {"AGEFACTOR", 1, 'g', 0, 999999999, FIELD(ageFactor)},
};
const NumberRow laterNumberRows[] = {
    {"MAXCANDIDATES", 1, 'm', 9, 9999999, FIELD(maxCandidates)},
    {"MINPARTIALRECALLSIZE", 4, 'n', 0, 999999999, FIELD(minPartialRecallSize)},
    {"MINSTREAMFILESIZE", 4, 'z', 0, 999999999, FIELD(minStreamFileSize)},
};
#undef FIELD

constexpr uint64_t STUB_MAX = 4294967294ull;
constexpr uint64_t MINMIG_MAX = 2147483647ull;
// Longest digit string taken for the quota and the file limit, which are stored as typed and not
// converted to a number.
constexpr unsigned TEXT_MAX = 15;

// Stores a number of a row; false when out of range.
bool storeRow(const NumberRow &row, const char *digits) {
    // What is stored is the converted number printed again, not the digits as typed. For
    // HTHRESHOLD 100 is stored, while 101 returns false and leaves the field as it was.
    int32_t v = hsmSignedValue(digits);
    if (v < row.low || v > row.high)
        return false;
    char *field = row.field(HSMGlobalCB::GetHsmCB());
    snprintf(field, row.size, "%d", v);
    return true;
}

bool storeSize(char *field, unsigned size, const char *digits, unsigned shift, uint64_t maxBytes) {
    uint64_t bytes = 0;
    // The field receives the size in bytes as plain decimal text, with the unit already applied. A
    // size beyond the limit leaves the field untouched.
    if (!hsmScaledSize(digits, shift, STUB_MAX, maxBytes, &bytes))
        return false;
    snprintf(field, size, "%llu", static_cast<unsigned long long>(bytes));
    return true;
}

bool storeText(char *field, unsigned size, const char *text, unsigned max) {
    // max is the option's own limit and size the room in the field; a text as long as size is
    // refused because its final zero would not fit. Text is never cut: with a max of 15, 16
    // characters are refused.
    if (strlen(text) > max || strlen(text) >= size)
        return false;
    memcpy(field, text, strlen(text) + 1);
    return true;
}

} // namespace

void hsmFsAdminWord(const char *arg) {
    // The word is the whole argument, upper-cased.
    char upper[HSM_ARG_BUFFER_SIZE];
    snprintf(upper, sizeof upper, "%s", arg);
    for (char *p = upper; *p != '\0'; p++)
        if (*p >= 'a' && *p <= 'z')
            *p = static_cast<char>(*p - 'a' + 'A');
    for (const WordRow &row : keywordWords) {
        // With the option off, a multi-server word matches no row and ends in message 1141 like an
        // unknown word.
        if (row.multiServer && !multiServer())
            continue;
        if (Abbrev(upper, row.word, row.minimum)) {
            applyWord(row.what);
            rootCheck();
            return;
        }
    }
    nlfprintf(stderr, 1141, arg);
    hsmParseEnd(HSM_PARSE_ERROR);
}

void hsmFsAdminOption(int index, const char *arg, const char *keyword, char *value) {
    HSMGlobalCB *cb = HSMGlobalCB::GetHsmCB();
    // Index 1 is the place of the sub-command word, so an option found there has no word before
    // it.
    if (index == 1) {
        // Before any word only HELP may stand.
        if (Abbrev(keyword, "HELP", 1)) {
            cb->help = 1;
            return;
        }
        hsmRefuseArgument(arg);
    }
    // These options carry a name or no value at all, so the digit check must not see them. An
    // unknown keyword does go through the check and is refused there or at the end.
    bool plain = Abbrev(keyword, "SERVER", 2) || Abbrev(keyword, "DETAIL", 1) ||
                 Abbrev(keyword, "FAILOVER", 1) || Abbrev(keyword, "HELP", 1);
    unsigned shift = 0;
    if (!plain) {
        // The unit has to come off first, since the digit check below would refuse it. shift
        // carries it on to storeSize().
        if (Abbrev(keyword, "STUBSIZE", 2) || Abbrev(keyword, "MINMIGFILESIZE", 4))
            shift = hsmCutUnitSuffix(value);
        // An empty value is refused here, whereas the letter syntax reads an empty number as 0.
        if (value[0] == '\0' || !hsmAllDigits(value))
            hsmRefuseArgument(arg);
    }
    for (const NumberRow &row : numberRows) {
        if (Abbrev(keyword, row.keyword, row.minimum)) {
            if (!storeRow(row, value))
                hsmRefuseArgument(arg);
            return;
        }
    }
    if (Abbrev(keyword, "STUBSIZE", 2)) {
        if (!storeSize(cb->stubSize, sizeof cb->stubSize, value, shift, STUB_MAX))
            hsmRefuseArgument(arg);
        return;
    }
    if (Abbrev(keyword, "MINMIGFILESIZE", 4)) {
        if (!storeSize(cb->minMigFileSize, sizeof cb->minMigFileSize, value, shift, MINMIG_MAX))
            hsmRefuseArgument(arg);
        return;
    }
    if (Abbrev(keyword, "SERVER", 2)) {
        char upper[HSM_ARG_BUFFER_SIZE];
        // The server name is stored in upper case in this syntax; the letter syntax stores it as
        // typed.
        snprintf(upper, sizeof upper, "%s", value);
        for (char *p = upper; *p != '\0'; p++)
            if (*p >= 'a' && *p <= 'z')
                *p = static_cast<char>(*p - 'a' + 'A');
        if (!storeText(cb->fsServer, sizeof cb->fsServer, upper, sizeof cb->fsServer - 1))
            hsmRefuseArgument(arg);
        return;
    }
    // The value is known to be digits by now; storeText() limits only its length.
    if (Abbrev(keyword, "QUOTA", 1)) {
        if (!storeText(cb->quota, sizeof cb->quota, value, TEXT_MAX))
            hsmRefuseArgument(arg);
        return;
    }
    if (Abbrev(keyword, "MAXFILES", 4)) {
        if (!storeText(cb->maxFiles, sizeof cb->maxFiles, value, TEXT_MAX))
            hsmRefuseArgument(arg);
        return;
    }
    for (const NumberRow &row : laterNumberRows) {
        if (Abbrev(keyword, row.keyword, row.minimum)) {
            if (!storeRow(row, value))
                hsmRefuseArgument(arg);
            return;
        }
    }
    if (Abbrev(keyword, "HELP", 1)) {
        cb->help = 1;
        return;
    }
    if (Abbrev(keyword, "FAILOVER", 1)) {
        cb->restoreDefaults.failover = 1;
        return;
    }
    // Detail is recorded in two places, and the letters d and v set the same pair.
    if (Abbrev(keyword, "DETAIL", 1)) {
        cb->restoreDefaults.detail = 1;
        cb->verbose = 1;
        return;
    }
    hsmRefuseArgument(arg);
}

void hsmFsAdminLetters(int argc, char **argv) {
    HSMGlobalCB *cb = HSMGlobalCB::GetHsmCB();
    // A command without arguments behaves as if -help had been given.
    const char *word = argc > 1 ? argv[1] : "-help";
    const WordRow *found = nullptr;
    for (const WordRow &row : letterWords) {
        if (Abbrev(word, row.word, row.minimum)) {
            found = &row;
            break;
        }
    }
    if (found == nullptr) {
        nlfprintf(stderr, 1141, word);
        hsmParseEnd(HSM_PARSE_ERROR);
    }
    applyWord(found->what);
    rootCheck();
    if (argc <= 1)
        return;

    // The word decides which letters are valid. Every word other than add, update and query takes
    // none, so the empty list stays for them.
    const char *letters = "";
    if (found->what == Word::Add || found->what == Word::Update)
        letters = "t:l:p:g:i:S:s:q:m:n:x:y:c:z:h";
    else if (found->what == Word::Query)
        letters = "dv";
    // Shifted by one so that the sub-command word stands where hsmGetopt() would otherwise see the
    // program name, and scanning starts behind it.
    int n = argc - 1;
    char **args = argv + 1;
    int c;
    while ((c = hsmGetopt(n, args, letters)) != -1) {
        if (c == '?')
            hsmParseEnd(HSM_PARSE_ERROR);
        if (c == 'h') {
            cb->help = 1;
            continue;
        }
        if (c == 'd' || c == 'v') {
            cb->restoreDefaults.detail = 1;
            cb->verbose = 1;
            continue;
        }
        char value[HSM_ARG_BUFFER_SIZE];
        snprintf(value, sizeof value, "%s", hsmOptarg() != nullptr ? hsmOptarg() : "");
        // Handled ahead of the digit check, which a server name would fail.
        if (c == 'S') {
            if (!storeText(cb->fsServer, sizeof cb->fsServer, value, sizeof cb->fsServer - 1))
                hsmRefuseLetter(c);
            continue;
        }
        unsigned shift = 0;
        if (c == 's' || c == 'y')
            shift = hsmCutUnitSuffix(value);
        if (!hsmAllDigits(value))
            hsmRefuseLetter(c);
        // Numeric settings read an empty value as 0. The quota and the file limit below use value
        // itself, so for them an empty text stays empty.
        const char *digits = value[0] != '\0' ? value : "0";
        bool ok = true;
        switch (c) {
        case 's':
            ok = storeSize(cb->stubSize, sizeof cb->stubSize, digits, shift, STUB_MAX);
            break;
        case 'y':
            ok = storeSize(cb->minMigFileSize, sizeof cb->minMigFileSize, digits, shift,
                           MINMIG_MAX);
            break;
        case 'q':
            ok = storeText(cb->quota, sizeof cb->quota, value, TEXT_MAX);
            break;
        case 'c':
            ok = storeText(cb->maxFiles, sizeof cb->maxFiles, value, TEXT_MAX);
            break;
        case 'x':
            break; // taken and checked, no effect
        // The remaining letters belong to the two number tables. Each letter occurs in one row, so
        // searching both tables finds at most one; a letter with no row is refused.
        default: {
            const NumberRow *row = nullptr;
            for (const NumberRow &r : numberRows)
                if (r.letter == c)
                    row = &r;
            for (const NumberRow &r : laterNumberRows)
                if (r.letter == c)
                    row = &r;
            ok = row != nullptr && storeRow(*row, digits);
            break;
        }
        }
        if (!ok)
            hsmRefuseLetter(c);
    }
}
