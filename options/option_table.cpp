// Interpreting the option table: keyword lookup by minimum abbreviation,
// the small table helpers, and the generic value parser optGeneralCallback.
#include "options/option_table.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include "foundation/dates.h"
#include "foundation/guarded_memory.h"
#include "foundation/strings.h"
#include "foundation/tokens.h"
#include "messages/trace.h"
#include "options/option_object.h"

// Turns option words and values into ids and stored fields, driven by the rows of the option
// tables. A word goes through findKeyword, which returns the first row accepting it as an
// abbreviation or else the terminator row. A value goes to optGeneralCallback, which finds the
// field in the object and picks a parser by the row's parse kind; the row's type then decides how
// the result is stored. Checks come before the store, so a refused value leaves the field as it
// was, and an apply other than 1 runs the checks alone.
static const char trSrcFile[] = __FILE_NAME__;

// ---- Small helpers -----------------------------------------------------------------

const char *optSourceLabel(uint16_t bits) {
    // The labels are all seven characters wide, so columns line up in listings. The switch
    // compares the whole value, so a combination of source bits matches no single case and ends at
    // "Multi", as does 0 or an unknown bit unless a constant has that value.
    switch (bits) {
    case OPT_SRC_DEFAULT:
        return "Default";
    case OPT_SRC_FILE:
        return "File   ";
    case OPT_SRC_SERVER:
        return "Server ";
    case OPT_SRC_SRVFORCE:
        return "SrvFrce";
    case OPT_SRC_APPL:
        return "Appl   ";
    case OPT_SRC_EDITOR:
        return "Editor ";
    case OPT_SRC_UPDUSR:
        return "Upd Usr";
    case OPT_SRC_UPDSYS:
        return "Upd Sys";
    case OPT_SRC_ANY:
        return "Any    ";
    default:
        return "Multi  ";
    }
}

// The list ends at an entry with a null name, and a null list is accepted. When two names share a
// value, the earlier entry is the one shown.
const char *getKeywordString(const keywordListEntry *list, int value) {
    for (const keywordListEntry *k = list; k != nullptr && k->name != nullptr; k++)
        if (k->value == value)
            return k->name;
    return "Unknown";
}

// optShowValue relies on this list to mask values, so an option that holds a password has to be
// added here before its value is printed through that function.
int optIsSecretOption(uint16_t id) {
    return id == OPT_ID_PASSWORD || id == OPT_ID_VMCPW || id == OPT_ID_ICATPASSWORD;
}

// A null value of a secret option stays null, so a caller can still tell "not set" from "set but
// hidden". The mask has a fixed length and does not reveal that of the value.
const char *optShowValue(uint16_t id, const char *value) {
    if (value != nullptr && optIsSecretOption(id))
        return "****";
    return value;
}

// ---- Keyword table -----------------------------------------------------------------

const optSharedOptionTableEntry_t *optSharedTable::optSTGetEntry(uint16_t id) const {
    // The bound protects the index into byId. An id below it may still have no row, so the result
    // can be null there too.
    if (id >= terminatorId)
        return nullptr;
    return byId[id];
}

const char *optSharedTable::optSTGetKeyWord(uint16_t id) const {
    const optSharedOptionTableEntry_t *row = optSTGetEntry(id);
    return row != nullptr ? row->keyword : nullptr;
}

int optSharedTable::optSTAbbrev(const char *word, uint16_t id) const {
    // Ids from OPT_LAST_ID upwards are turned away before byId is indexed; they count as "no
    // match", just like an id without a row.
    if (id > OPT_LAST_ID - 1)
        return 0;
    const optSharedOptionTableEntry_t *row = byId[id];
    if (row == nullptr)
        return 0;
    return Abbrev(word, row->keyword, row->minAbbrev);
}

// The first row that accepts word, or the terminator row.
static const optSharedOptionTableEntry_t *findKeyword(const optSharedOptionTableEntry_t *rows,
                                                      uint16_t terminatorId, const char *word) {
    // The walk stops only at the terminator row, so each table must end with one. Table order
    // matters: if two rows accept the same short word, the earlier one wins. A null word matches
    // nothing and yields the terminator.
    const optSharedOptionTableEntry_t *row = rows;
    for (; row->id != terminatorId; row++)
        if (word != nullptr && Abbrev(word, row->keyword, row->minAbbrev))
            return row;
    return row;
}

int optSharedTable::optSTStringToId(const char *word) const {
    const optSharedOptionTableEntry_t *row = findKeyword(first, terminatorId, word);
    // The terminator has to be tested before the kind, so that an unknown word comes back as the
    // positive terminator id. A parameter row is reported by a negative id: row 12 of that kind
    // gives -12, otherwise 12.
    if (row->id == terminatorId)
        return terminatorId;
    return row->kind == OPT_KW_PARAMETER ? -static_cast<int>(row->id) : row->id;
}

// Unlike optSTStringToId, this searches the shared table only and gives the plain id for parameter
// rows too. An unknown word yields OPT_LAST_ID.
int optGetOptionId(const char *word) {
    return findKeyword(optSharedOptionTable, OPT_LAST_ID, word)->id;
}

// ---- Generic value parser ------------------------------------------------------------

// Bounds of a row at the width and signedness of its type.
static int64_t signedBound(const optionEntry *row, optWord64 w) {
    // A row keeps its bounds in 64 bits, so they are narrowed to the field's type before being
    // compared. A low word of 0xFFFF means -1 for a signed 16-bit row but 65535 for an unsigned
    // one.
    switch (row->type) {
    case optTypeI16:
        return static_cast<int16_t>(w.low & 0xFFFF);
    case optTypeU16:
        return static_cast<uint16_t>(w.low & 0xFFFF);
    case optTypeI32:
        return static_cast<int32_t>(w.low);
    case optTypeU32:
        return w.low;
    default:
        return static_cast<int64_t>(optGet64(w));
    }
}

// An empty rest counts as blank, so a number that ends the string passes as well as one followed
// by spaces.
static bool onlyBlanks(const char *p) {
    while (*p != '\0') {
        if (!IsSpace(*p))
            return false;
        p++;
    }
    return true;
}

// Replaces the heap string at field by a copy of text; 102 without memory.
int optReplaceHeapString(void *field, const char *text) {
    // The copy is made before the old string is freed. Without memory the field therefore keeps
    // its old value, and text may even point into the string being replaced. The field owns the
    // new copy.
    char *copy = StrDup(text);
    if (copy == nullptr)
        return OPT_RC_NO_MEMORY;
    char **slot = static_cast<char **>(field);
    if (*slot != nullptr)
        VUD_FREE(*slot);
    *slot = copy;
    return OPT_RC_OK;
}

// Copies text into a type-7 field of `size` bytes, at most limit characters.
static void copyText(void *field, int32_t size, const char *text, size_t limit) {
    size_t n = strlen(text);
    // One byte is kept back for the terminating zero. With size 10, limit 20 and a text of 12
    // characters, n becomes 9 and the zero goes to index 9.
    if (size > 0 && n > static_cast<size_t>(size) - 1)
        n = static_cast<size_t>(size) - 1;
    if (n > limit)
        n = limit;
    memcpy(field, text, n);
    static_cast<char *>(field)[n] = '\0';
}

// Stores a text value into a type-7 or type-8 field.
static int storeText(const optionEntry *row, void *field, const char *text, size_t limit) {
    if (field == nullptr)
        return OPT_RC_INVALID;
    // A heap string takes the whole text; limit and the row's size cut only a fixed text field.
    if (row->type == optTypeHeapString)
        return optReplaceHeapString(field, text);
    copyText(field, row->size, text, limit);
    return OPT_RC_OK;
}

// A fixed text field needs a size to be cut to, while a heap string must have size 0. Any other
// combination is refused before a value is parsed.
static bool isTextRow(const optionEntry *row) {
    return (row->type == optTypeText && row->size != 0) ||
           (row->type == optTypeHeapString && row->size == 0);
}

// Reads the number of a kind 5 or 6 value: signed or unsigned, C notation,
// nothing but blanks after it.  false when it is no number or overflows.
static bool readNumber(const char *text, bool isSigned, int64_t *sval, uint64_t *uval) {
    const char *p = text;
    while (IsSpace(*p))
        p++;
    if (*p == '\0')
        return false;
    char *end = nullptr;
    // A strtoll-style conversion reports overflow only through errno, which successful calls do
    // not clear, so it must be zeroed first. Base 0 gives C notation: "0x10" is 16 and "010" is 8.
    errno = 0;
    if (isSigned) {
        long long v = StrToLL(p, &end, 0);
        if (errno == ERANGE || end == p || !onlyBlanks(end))
            return false;
        *sval = v;
    } else {
        // The C unsigned conversion accepts a minus sign and wraps the result, so "-1" would
        // become the largest value. Signs are therefore refused up front, the plus sign included.
        if (*p == '-' || *p == '+')
            return false;
        unsigned long long v = StrToUll(p, &end, 0);
        if (errno == ERANGE || end == p || !onlyBlanks(end))
            return false;
        *uval = v;
    }
    return true;
}

// A size with an optional unit letter: the number is in kilobytes, "M"
// multiplies by 1024 and "G" by 1048576; only the character right after
// the digits is looked at.
static bool readSize(const char *token, uint64_t *kilobytes) {
    const char *p = token;
    // Requiring a digit first rules out signs, leading blanks and an empty token, so the
    // conversion below always has something to read.
    if (!IsDigit(*p))
        return false;
    char *end = nullptr;
    errno = 0;
    unsigned long long v = StrToUll(p, &end, 10);
    if (errno == ERANGE)
        return false;
    uint64_t factor = 1;
    // "512" and "512K" both give 512, "4M" gives 4 * 1024 = 4096 and "2G" gives 2 * 1048576 =
    // 2097152 kilobytes.
    switch (*end) {
    case '\0':
    case 'K':
    case 'k':
        break;
    case 'M':
    case 'm':
        factor = 1024;
        break;
    case 'G':
    case 'g':
        factor = 1048576;
        break;
    default:
        return false;
    }
    // Dividing the limit instead of multiplying the value finds an overflow before it can happen.
    if (v > UINT64_MAX / factor)
        return false;
    *kilobytes = v * factor;
    return true;
}

static int parseYesNo(const optionEntry *row, const char *token, int *answer) {
    // For a yes/no row the bounds are no range: minValue holds the number that means yes and
    // maxValue the one that means no.
    int yes = static_cast<int32_t>(row->minValue.low);
    int no = static_cast<int32_t>(row->maxValue.low);
    int r = utilParseToggle(token, yes, no);
    if (r == TOGGLE_UNKNOWN)
        return OPT_RC_INVALID;
    *answer = r;
    return OPT_RC_OK;
}

static int storeYesNo(const optionEntry *row, void *field, int answer, int apply) {
    if (row->type != optTypeI32 && row->type != optTypeBool)
        return OPT_RC_INVALID;
    if (field == nullptr)
        return OPT_RC_INVALID;
    if (apply == 1) {
        // An integer field receives the row's own yes or no number, whereas a boolean field is
        // normalised to 1 or 0. With yes = 2 and no = 5, "yes" stores 2 in the former and 1 in the
        // latter.
        int32_t v = answer;
        if (row->type == optTypeBool)
            v = answer == static_cast<int32_t>(row->minValue.low) ? 1 : 0;
        *static_cast<int32_t *>(field) = v;
    }
    return OPT_RC_OK;
}

// Kind 6: a number checked against the row's bounds, stored by type.
static int parseRange(const optionEntry *row, void *field, const char *value, int apply) {
    // The signedness chosen here decides which of sv and uv readNumber fills; the other one stays
    // 0.
    bool isSigned = row->type == optTypeI16 || row->type == optTypeI32;
    int64_t sv = 0;
    uint64_t uv = 0;
    switch (row->type) {
    case optTypeI16:
    case optTypeU16:
    case optTypeI32:
    case optTypeU32:
    case optTypeU64:
        break;
    default:
        return OPT_RC_INVALID;
    }
    if (!readNumber(value, isSigned, &sv, &uv))
        return OPT_RC_INVALID;

    uint64_t stored;
    if (row->type == optTypeU64) {
        uint64_t mn = optGet64(row->minValue), mx = optGet64(row->maxValue);
        if (uv < mn || uv > mx)
            return OPT_RC_INVALID;
        stored = uv;
        // The number is given in megabytes but the maximum is in bytes. With a maximum of 10485760
        // the largest accepted number is 10. Testing against the quotient also keeps the
        // multiplication from overflowing.
        if (row->modifier == optModMegabytes) {
            if (uv > mx / 1048576)
                return OPT_RC_INVALID;
            stored = uv * 1048576;
        }
    } else {
        int64_t mn = signedBound(row, row->minValue), mx = signedBound(row, row->maxValue);
        if (!isSigned) {
            // The comparison below is done in signed 64 bits, so a larger unsigned number would
            // turn negative in the cast.
            if (uv > static_cast<uint64_t>(INT64_MAX))
                return OPT_RC_INVALID;
            sv = static_cast<int64_t>(uv);
        }
        if (sv < mn || sv > mx)
            return OPT_RC_INVALID;
        int64_t v = sv;
        // The bounds apply to the number as given, before scaling: 8 is checked as 8 and then
        // stored as 8192.
        if (row->modifier == optModKilobytes &&
            (row->type == optTypeI32 || row->type == optTypeU32))
            v = sv * 1024;
        // A maximum above 1048576 is read as bytes and divided down; a smaller one is a count of
        // megabytes that the range test above has already applied. Whichever holds, 4096 is
        // refused by the fit test, since 4096 * 1048576 is one more than UINT32_MAX.
        if (row->type == optTypeU32 && row->modifier == optModMegabytes) {
            if (mx > 1048576 && sv > mx / 1048576)
                return OPT_RC_INVALID;
            v = sv * 1048576;
        }
        // The scaled value must still fit the field.
        if ((row->type == optTypeI32 && (v < INT32_MIN || v > INT32_MAX)) ||
            (row->type == optTypeU32 && (v < 0 || v > static_cast<int64_t>(UINT32_MAX))))
            return OPT_RC_INVALID;
        stored = static_cast<uint64_t>(v);
    }
    if (apply != 1)
        return OPT_RC_OK;
    if (field == nullptr)
        return OPT_RC_INVALID;
    switch (row->type) {
    case optTypeI16:
        *static_cast<int16_t *>(field) = static_cast<int16_t>(stored);
        break;
    case optTypeU16:
        *static_cast<uint16_t *>(field) = static_cast<uint16_t>(stored);
        break;
    case optTypeI32:
        *static_cast<int32_t *>(field) = static_cast<int32_t>(stored);
        break;
    case optTypeU32:
        *static_cast<uint32_t *>(field) = static_cast<uint32_t>(stored);
        break;
    default:
        *static_cast<uint64_t *>(field) = stored;
        break;
    }
    return OPT_RC_OK;
}

// Kind 5: a plain C integer without range check.
static int parseInteger(const optionEntry *row, void *field, const char *value, int apply) {
    int64_t v = 0;
    uint64_t unused = 0;
    // The number is read as signed for every type, so a negative value for an unsigned field is
    // seen as such and refused below rather than wrapped. The row's bounds are not consulted, only
    // the width of the field.
    if (!readNumber(value, true, &v, &unused))
        return OPT_RC_INVALID;
    switch (row->type) {
    case optTypeI32:
        if (row->modifier == optModKilobytes)
            v *= 1024;
        else if (row->modifier != optModPlain)
            return OPT_RC_OK; // nothing to store for other modifiers
        if (v < INT32_MIN || v > INT32_MAX)
            return OPT_RC_INVALID;
        if (apply == 1 && field != nullptr)
            *static_cast<int32_t *>(field) = static_cast<int32_t>(v);
        return OPT_RC_OK;
    case optTypeU32:
        if (v < 0 || v > static_cast<int64_t>(UINT32_MAX))
            return OPT_RC_INVALID;
        if (apply == 1 && field != nullptr)
            *static_cast<uint32_t *>(field) = static_cast<uint32_t>(v);
        return OPT_RC_OK;
    case optTypeU16:
        if (v < 0 || v > UINT16_MAX)
            return OPT_RC_INVALID;
        if (apply == 1 && field != nullptr)
            *static_cast<uint16_t *>(field) = static_cast<uint16_t>(v);
        return OPT_RC_OK;
    default:
        return OPT_RC_INVALID;
    }
}

// Kinds 10 and 11: a size in kilobytes with an optional unit letter.
static int parseSize(const optionEntry *row, void *field, const char *value, int apply, bool wide) {
    char token[MAX_QUOTED_TOKEN + 1];
    char *cursor = const_cast<char *>(value);
    GetToken(&cursor, token, sizeof token);
    uint64_t v = 0;
    if (!readSize(token, &v))
        return OPT_RC_INVALID;
    // This modifier means that field and bounds are in bytes. "4M" is 4096 after readSize and
    // 4194304 here, and that is the number compared with the bounds.
    if (row->modifier == optModKilobytes) {
        if (v > UINT64_MAX / 1024)
            return OPT_RC_INVALID;
        v *= 1024;
    }
    uint64_t mn = wide ? optGet64(row->minValue) : row->minValue.low;
    uint64_t mx = wide ? optGet64(row->maxValue) : row->maxValue.low;
    // The 32-bit form uses only the low words of the bounds and must refuse anything wider before
    // the cast at the end.
    if (!wide && v > UINT32_MAX)
        return OPT_RC_INVALID;
    if (v < mn || v > mx)
        return OPT_RC_INVALID;
    if (apply != 1)
        return OPT_RC_OK;
    if (field == nullptr)
        return OPT_RC_INVALID;
    if (wide)
        *static_cast<uint64_t *>(field) = v;
    else
        *static_cast<uint32_t *>(field) = static_cast<uint32_t>(v);
    return OPT_RC_OK;
}

// Kinds 3, 4 and 8: a quoted token whose length lies in the row's bounds.
static int parseTextKind(const optionEntry *row, void *field, const char *value, int apply) {
    if (!isTextRow(row))
        return OPT_RC_INVALID;
    char token[MAX_QUOTED_TOKEN + 1];
    char *cursor = const_cast<char *>(value);
    if (GetQuotedToken(&cursor, token) != 0)
        return OPT_RC_TOKEN;
    size_t len = strlen(token);
    // The bounds are lengths in characters here. A minimum with a high word could never be reached
    // by a token, so everything is refused; a maximum with a high word sets no upper length.
    if (row->minValue.high != 0 || len < row->minValue.low)
        return OPT_RC_INVALID;
    if (row->maxValue.high == 0 && len > row->maxValue.low)
        return OPT_RC_INVALID;
    size_t limit = len;
    if (row->parseKind == optParseUpperText) {
        if (row->modifier != optModKeepCase)
            StrUpper7Bit(token);
    } else if (row->parseKind == optParseText) {
        limit = row->maxValue.low;
    } else { // path
        if (len == 0)
            return OPT_RC_INVALID;
        if (row->modifier == optModPath) {
            if (IsSpace(token[0]))
                return OPT_RC_INVALID;
            // Trailing slashes and blanks are dropped, so "/opt/data/ " is stored as "/opt/data".
            // A value of only slashes, such as "/", ends up empty and is refused. The length
            // bounds were applied before this trimming.
            while (len > 0 && (token[len - 1] == '/' || IsSpace(token[len - 1])))
                token[--len] = '\0';
            if (len == 0)
                return OPT_RC_INVALID;
        }
        limit = row->maxValue.low;
    }
    if (apply != 1)
        return OPT_RC_OK;
    return storeText(row, field, token, limit);
}

char *optCopyInRowCase(const optionEntry *row, const char *text) {
    // The caller owns the copy and frees it with VUD_FREE; null means there was no memory. Text is
    // upper-cased unless the row asks to keep its case.
    char *copy = StrDup(text);
    if (copy != nullptr && row->modifier != optModKeepCase)
        StrUpper7Bit(copy);
    return copy;
}

void optStoreNumber(const optionEntry *row, void *field, uint64_t value) {
    // Signed and unsigned types of one width share a store, because the low bits are the same. A
    // type without a case, such as a text, is left untouched without any report.
    switch (row->type) {
    case optTypeChar:
        *static_cast<char *>(field) = static_cast<char>(value);
        break;
    case optTypeI16:
    case optTypeU16:
        *static_cast<uint16_t *>(field) = static_cast<uint16_t>(value);
        break;
    case optTypeI32:
    case optTypeU32:
    case optTypeBool:
    case optTypeEnum:
    case optTypeWord:
        *static_cast<uint32_t *>(field) = static_cast<uint32_t>(value);
        break;
    case optTypeU64:
        *static_cast<uint64_t *>(field) = value;
        break;
    default:
        break;
    }
}

// Kind 13: a word of the row's keyword list.
static int parseKeyword(const optionEntry *row, void *field, const char *value, int apply) {
    char token[MAX_QUOTED_TOKEN + 1];
    char *cursor = const_cast<char *>(value);
    if (GetQuotedToken(&cursor, token) != 0)
        return OPT_RC_TOKEN;
    StrUpper7Bit(token);
    const keywordListEntry *k = row->keywordList;
    // The first entry that accepts the abbreviation wins, so the order of the list settles
    // ambiguous short forms. The loop ends with k on the match, on the null-named end entry or
    // null when the row has no list.
    for (; k != nullptr && k->name != nullptr; k++)
        if (Abbrev(token, k->name, k->minAbbrev))
            break;
    if (k == nullptr || k->name == nullptr)
        return OPT_RC_INVALID;
    // The value is sign-extended to 64 bits first, so a keyword value of -1 stays -1 in a field of
    // any width.
    if (apply == 1 && field != nullptr)
        optStoreNumber(row, field, static_cast<uint64_t>(static_cast<int64_t>(k->value)));
    return OPT_RC_OK;
}

int optGeneralCallback(optionObject *object, char *value, char * /*keyword*/, int /*line*/,
                       const optionEntry *row, int apply, uint16_t source) {
    if (object == nullptr || row == nullptr)
        return OPT_RC_BAD_ARG;
    // The address may be null. The branches below deal with that themselves: most refuse the
    // value, while the integer, keyword and date kinds just store nothing.
    void *field = object->GetFieldAddress(row);
    const char *text = value != nullptr ? value : "";
    char token[MAX_QUOTED_TOKEN + 1];
    char *cursor = const_cast<char *>(text);

    switch (row->parseKind) {
    case optParseRaw:
        if (row->type == optTypeHeapString) {
            // An empty value is accepted but does not clear the field; the old string stays.
            if (*text == '\0')
                return OPT_RC_OK;
            if (apply != 1)
                return OPT_RC_OK;
            char *copy = optCopyInRowCase(row, text);
            if (copy == nullptr)
                return OPT_RC_NO_MEMORY;
            // optReplaceHeapString makes its own copy, so the upper-cased one is only temporary
            // and is freed whatever the result.
            int rc = field != nullptr ? optReplaceHeapString(field, copy) : OPT_RC_INVALID;
            VUD_FREE(copy);
            return rc;
        }
        if (row->type == optTypeDate) {
            nfDate date;
            memset(&date, 0, sizeof date);
            // Parsing starts from the field's present content, so any part of the date structure
            // the parser does not set keeps its value. Working on a local copy means a failed
            // parse cannot leave the field half changed.
            if (field != nullptr)
                memcpy(&date, field, sizeof date);
            int rc;
            if (row->modifier == optModDate)
                rc = dateParse(text, &date);
            else if (row->modifier == optModTime)
                rc = timeParse(text, &date);
            else
                return OPT_RC_INVALID;
            if (rc != 0)
                return OPT_RC_INVALID;
            if (apply == 1 && field != nullptr)
                memcpy(field, &date, sizeof date);
            return OPT_RC_OK;
        }
        return OPT_RC_INVALID;

    case optParseYesNo: {
        GetToken(&cursor, token, sizeof token);
        int answer = 0;
        if (parseYesNo(row, token, &answer) != OPT_RC_OK)
            return OPT_RC_INVALID;
        return storeYesNo(row, field, answer, apply);
    }

    case optParseFlag: {
        if (row->type != optTypeI32 || field == nullptr)
            return OPT_RC_INVALID;
        // Naming the option without a value stores the row's yes number.
        int32_t v = static_cast<int32_t>(row->minValue.low);
        if (*text != '\0') {
            // Only the server may send a flag with an explicit yes or no, which lets it switch the
            // option off as well. The same text from a file or any other source is refused.
            if (source != OPT_SRC_SERVER && source != OPT_SRC_SRVFORCE)
                return OPT_RC_INVALID;
            GetToken(&cursor, token, sizeof token);
            int answer = 0;
            if (parseYesNo(row, token, &answer) != OPT_RC_OK)
                return OPT_RC_INVALID;
            v = answer;
        }
        if (apply == 1)
            *static_cast<int32_t *>(field) = v;
        return OPT_RC_OK;
    }

    case optParseUpperText:
    case optParseText:
    case optParsePath:
        return parseTextKind(row, field, text, apply);

    case optParseInteger:
        return parseInteger(row, field, text, apply);

    case optParseRange:
        return parseRange(row, field, text, apply);

    case optParseAbsPath:
        // An empty path is accepted and leaves the field alone; any other must start at the root.
        if (*text == '\0')
            return OPT_RC_OK;
        if (text[0] != '/')
            return OPT_RC_INVALID;
        // A cut path would name another program or file: refuse it whole.
        if (strlen(text) > row->maxValue.low)
            return OPT_RC_INVALID;
        if (apply != 1)
            return OPT_RC_OK;
        return storeText(row, field, text, row->maxValue.low);

    case optParseSize32:
        return parseSize(row, field, text, apply, false);
    case optParseSize64:
        return parseSize(row, field, text, apply, true);

    case optParseKeyword:
        return parseKeyword(row, field, text, apply);

    case optParseNoValue:
        if (field == nullptr)
            return OPT_RC_INVALID;
        // The option's mere presence sets the field and any text after it is ignored. Character
        // and boolean fields take the row's minValue, a text field takes the row's default string.
        if (row->type == optTypeChar) {
            if (apply == 1)
                *static_cast<char *>(field) = static_cast<char>(row->minValue.low);
            return OPT_RC_OK;
        }
        if (row->type == optTypeBool) {
            if (apply == 1)
                *static_cast<int32_t *>(field) = static_cast<int32_t>(row->minValue.low);
            return OPT_RC_OK;
        }
        if (row->type == optTypeText) {
            // SIZE_MAX switches the extra limit off, so only the size of the field cuts the
            // default string.
            if (apply == 1)
                copyText(field, row->size, row->defaultString != nullptr ? row->defaultString : "",
                         SIZE_MAX);
            return OPT_RC_OK;
        }
        return OPT_RC_INVALID;

    default: // include/exclude and special rows name their own callback
        TRACE(TR_CONFIG, "optGeneralCallback: option %u has parse kind %u.\n", row->id,
              row->parseKind);
        return OPT_RC_INVALID;
    }
}
