// Test flags: the table, the TESTFLAGS parser and the listings.
#include "messages/trace.h"

#include "foundation/guarded_memory.h"
#include "foundation/tokens.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

// Defines the test flags, sets them from a text list and prints them. The .def list is expanded
// twice, first into one TestFlag variable per entry and then into a table row pointing at that
// variable, so an entry added there reaches both. The parser finds a row by name and writes
// through its pointer, and the listings walk the same table up to the row with a null name. A flag
// owns its text, so changes go through setFlag and clearFlag, which free the old copy.
#define TEST_FLAG(name, var, secret) TestFlag var = {0, 0, nullptr};
#include "messages/test_flags.def"
#undef TEST_FLAG

const TestClass TestClassTable[] = {
#define TEST_FLAG(name, var, secret) {name, &var, secret},
#include "messages/test_flags.def"
#undef TEST_FLAG
    {nullptr, nullptr, 0}};

// The bits are or-ed into the number of TEST_INSTRUMENT, so each row needs a bit of its own. The
// loops over keywords count on three rows.
const InstrClass iClasses[3] = {{"Client detail", "DETAIL", 1, 1, 22},
                                {"API", "API", 2, 23, 32},
                                {"DB Operations", "DBOPS", 4, 33, 37}};

// The comparison is exact. The parser folds names to upper case first, so a table name with
// lower-case letters would not be found by it.
int FindSimple(const char *name, const TestClass *table) {
    for (int i = 0; table[i].name; i++)
        if (strcmp(table[i].name, name) == 0)
            return i;
    return -1;
}

static bool isWhite(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

static char *copyText(const char *text) {
    if (!text)
        return nullptr;
    size_t n = strlen(text);
    char *copy = static_cast<char *>(VUD_MALLOC((unsigned)n + 1));
    if (copy)
        memcpy(copy, text, n + 1);
    return copy;
}

// The old text is freed before the new one is copied, so text must not point at the flag's own
// text. If the copy cannot be allocated, the flag is still set, with a null text.
static void setFlag(TestFlag *flag, int32_t number, const char *text) {
    if (flag->text)
        VUD_FREE(flag->text);
    flag->set = 1;
    flag->number = number;
    flag->text = copyText(text);
}

static void clearFlag(TestFlag *flag) {
    if (flag->text)
        VUD_FREE(flag->text);
    *flag = TestFlag{0, 0, nullptr};
}

// Bits of a "/"-separated list of instrumentation keywords; -1 for an unknown one.
static int instrumentMask(const char *value) {
    // "DETAIL/DBOPS" gives 1 | 4 = 5. An empty value gives 0, and a single slash at the end is
    // accepted.
    int mask = 0;
    const char *p = value;
    while (*p) {
        const char *end = strchr(p, '/');
        size_t len = end ? (size_t)(end - p) : strlen(p);
        int i = 0;
        // The lengths are compared as well, so a mere beginning of a keyword such as "DET" does
        // not match.
        for (; i < 3; i++)
            if (strlen(iClasses[i].keyword) == len && strncasecmp(iClasses[i].keyword, p, len) == 0)
                break;
        if (i == 3)
            return -1;
        mask |= (int)iClasses[i].bit;
        p += len;
        if (*p == '/')
            p++;
    }
    return mask;
}

// Reads entries of the form NAME, NAME:number, NAME:"text" or INSTRUMENT:KEY/KEY, separated by
// white space. The first bad entry ends the parse with -1, and flags set by the entries before it
// stay set.
int trProcTestFlags(const char *list, const TestClass *table) {
    int saved = errno;
    char *cursor = const_cast<char *>(list ? list : "");
    char name[1280];
    char value[MAX_QUOTED_TOKEN + 1];
    int rc = 0;
    for (;;) {
        while (*cursor && isWhite(*cursor))
            cursor++;
        if (!*cursor)
            break;
        // NAME up to a colon or white space.
        size_t n = 0;
        while (*cursor && *cursor != ':' && !isWhite(*cursor)) {
            // An overlong name is cut to 1279 characters, but the cursor still moves past all of
            // it.
            if (n < sizeof name - 1)
                name[n++] = (*cursor >= 'a' && *cursor <= 'z') ? (char)(*cursor - 32) : *cursor;
            cursor++;
        }
        name[n] = 0;

        int32_t number = 0;
        const char *text = nullptr;
        if (*cursor == ':') {
            cursor++;
            if (strcmp(name, "INSTRUMENT") == 0) {
                GetToken(&cursor, value, sizeof value);
                int mask = instrumentMask(value);
                if (mask < 0) {
                    rc = -1;
                    break;
                }
                number = mask;
            } else if (*cursor == '"') {
                if (GetQuotedToken(&cursor, value) != 0) {
                    rc = -1;
                    break;
                }
                text = value;
            } else {
                GetToken(&cursor, value, sizeof value);
                char *end = nullptr;
                // strtol reports overflow only through errno, so it is cleared first; the caller's
                // value is put back at the end.
                errno = 0;
                long v = strtol(value, &end, 10);
                // Characters left after the digits, as in "12x", reject the entry, as does a
                // number outside 32 bits.
                if (*end || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) {
                    rc = -1;
                    break;
                }
                number = (int32_t)v;
            }
        }

        if (strcmp(name, "ALL") == 0) {
            // Each flag gets its own copy of the text, so one can be freed without touching the
            // others.
            for (const TestClass *t = table; t->name; t++)
                setFlag(t->flag, number, text);
        } else {
            int i = FindSimple(name, table);
            if (i < 0) {
                rc = -1;
                break;
            }
            setFlag(table[i].flag, number, text);
        }
        // Applied after every entry, so TEST_SHOWALLCONSISTENTRC is cleared even when a later
        // entry sets it. The two flags that are switched on keep a number or text they already
        // have. Other tables skip this, because these variables belong to the built-in one.
        if (table == TestClassTable && TEST_DISABLECONSISTENTRC.set) {
            if (!TEST_IGNOREPRESCHEDULECMD.set)
                setFlag(&TEST_IGNOREPRESCHEDULECMD, 0, nullptr);
            if (!TEST_IGNOREPOSTSCHEDULECMD.set)
                setFlag(&TEST_IGNOREPOSTSCHEDULECMD, 0, nullptr);
            clearFlag(&TEST_SHOWALLCONSISTENTRC);
        }
    }
    errno = saved;
    return rc;
}

int trProcTestFlags(const char *list) {
    return trProcTestFlags(list, TestClassTable);
}

int trPrintEnabledTestFlags() {
    if (!trCanOutPut())
        return 0;
    trPrint("Current testflags enabled: \n");
    for (const TestClass *t = TestClassTable; t->name; t++) {
        const TestFlag *f = t->flag;
        if (!f->set)
            continue;
        if (f == &TEST_INSTRUMENT) {
            char keywords[100] = "";
            size_t used = 0;
            for (const InstrClass &c : iClasses) {
                if (!(f->number & (int32_t)c.bit))
                    continue;
                int w = snprintf(keywords + used, sizeof keywords - used, "%s ", c.keyword);
                // snprintf returns the length it needed, so a keyword that does not fit ends the
                // list before used can pass the buffer's end.
                if (w < 0 || used + w >= sizeof keywords)
                    break;
                used += w;
            }
            trPrint("%s:%s\n", t->name, keywords);
        } else if (t->secret && (f->number != 0 || f->text)) {
            // The value of a secret flag is masked; without a value, the plain name is printed
            // below.
            trPrint("%s:%s\n", t->name, "****");
        } else if (f->number != 0) {
            trPrint("%s:%d\n", t->name, f->number);
        } else if (f->text) {
            trPrint("%s:%s\n", t->name, f->text);
        } else {
            trPrint("%s\n", t->name);
        }
    }
    return 0;
}

int trQueryTestFlags() {
    fputs("Test Class Table:\n", stdout);
    for (const TestClass *t = TestClassTable; t->name; t++) {
        if (t != TestClassTable)
            fputs(", ", stdout);
        fputs(t->name, stdout);
    }
    fputs("\n", stdout);
    return 0;
}
