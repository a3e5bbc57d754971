// Option values of include statements: parsing, validation, clean-up,
// copying and trace.
#include "restore/ie_option_values.h"

#include <cstring>
#include <new>

#include "foundation/guarded_memory.h"
#include "foundation/number_format.h"
#include "foundation/strings.h"
#include "foundation/tokens.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "messages/trace_output.h"
#include "options/option_clone.h"
#include "options/option_object.h"
#include "platform/platform_functions.h"
#include "restore/ie_internal.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

// Option ids of the values.
enum : uint16_t {
    ID_MEMORYEFFICIENT = 264,
    ID_DISKCACHELOCATION = 265,
    ID_TOC = 451,
    ID_SIZE = 456,
    ID_SNAPSHOTCACHESIZE = 576,
    ID_SNAPSHOTCACHELOCATION = 577,
    ID_PRESNAPSHOTCMD = 578,
    ID_POSTSNAPSHOTCMD = 579,
    ID_IMAGEGAPSIZE = 580,
    ID_SNAPSHOTFSIDLEWAIT = 582,
    ID_SNAPSHOTFSIDLERETRIES = 583,
    ID_FILELEVELTYPE = 587,
    ID_SNAPSHOTPROVIDERFS = 751,
    ID_SNAPSHOTPROVIDERIMAGE = 752,
    ID_DYNAMICIMAGE = 753,
    ID_METHOD = 767,
    ID_SNAPSHOTPOLICY = 770,
    ID_IEOBJTYPE = 786,
};

constexpr unsigned MSG_OPTION_NOT_SUPPORTED = 1832;
constexpr size_t DISKCACHELOCATION_MAX = 1279;

// ieOptTab: the option names each statement allows.
struct IeOptRow {
    uint16_t mode;
    uint8_t function;
    uint16_t ids[13];
};
// A pair of mode and function has one row: allowed() stops at the first row that fits, so a second
// row for the same pair would have no effect.
const IeOptRow ieOptTab[] = {
    {1, 11, {753, 580, 752, 578, 579, 576, 582, 583, 577}},
    {1, 10, {587, 767, 751, 578, 579, 576, 582, 583, 577, 770, 264, 265}},
    {1, 16, {451}},
    {1, 22, {786}},
    {2, 22, {786}},
    {1, 21, {456}},
};

bool allowed(uint16_t mode, uint8_t function, uint16_t id) {
    for (const IeOptRow &row : ieOptTab) {
        if (row.mode != mode || row.function != function)
            continue;
        for (uint16_t allowedId : row.ids)
            if (allowedId != 0 && allowedId == id)
                return true;
        return false;
    }
    return false;
}

// value without a matching pair of enclosing quotes, into out.
void unquote(const char *value, char *out, size_t size) {
    size_t n = strlen(value);
    // Quotes go only as a pair of the same kind: 'a b' becomes a b, while 'a" and a lone quote
    // stay as they are. The length test keeps a single quote character from being taken as both
    // ends.
    if (n >= 2 && (value[0] == '"' || value[0] == '\'') && value[n - 1] == value[0]) {
        value++;
        n -= 2;
    }
    if (n >= size)
        n = size - 1;
    memcpy(out, value, n);
    out[n] = '\0';
}

void upper(const char *in, char *out, size_t size) {
    size_t n = strlen(in);
    if (n >= size)
        n = size - 1;
    memcpy(out, in, n);
    out[n] = '\0';
    StrUpper7Bit(out);
}

// Appends " token" to the statement text when it fits.
void appendText(char *stmtText, size_t stmtSize, const char *token) {
    if (stmtText == nullptr)
        return;
    size_t n = strlen(stmtText);
    // A token too long for the rest of the buffer is cut, and the text stays terminated: with 10
    // of 16 bytes used, TOC=YES adds a blank and TOC=. With no room left the size passed is 0 or 1
    // and no character is added.
    snprintf(stmtText + n, stmtSize > n ? stmtSize - n : 0, " %s", token);
}

// The option-values object of the statement, made on first use; null
// without memory.
template <class T> T *valuesOf(mxInclExcl *st) {
    // An existing object is cast without a check, so T must be the type that belongs to
    // st->function; CleanUpOptValues chooses the type to delete by that same code.
    if (st->optionValues == nullptr)
        st->optionValues = new (std::nothrow) T();
    return static_cast<T *>(st->optionValues);
}

} // namespace

// ---- Objects -------------------------------------------------------------------------------

ZolIEOptVal::ZolIEOptVal() {
    // Construction can fail at the allocation or inside clientOptions; the second shows only in
    // constructed. Either way privateOptions ends up null and valid 0, and callers must test valid
    // before using the options.
    privateOptions = new (std::nothrow)
        clientOptions(static_cast<cliType_t>(0), optionTable, 999, optSharedOptionTable);
    if (privateOptions != nullptr && privateOptions->constructed != 1) {
        delete privateOptions;
        privateOptions = nullptr;
    }
    valid = privateOptions != nullptr ? 1 : 0;
}

// privateOptions is owned here, so two objects must not share one pointer; CopyOptValues makes a
// clone for that reason. Deleting null does nothing.
ZolIEOptVal::~ZolIEOptVal() {
    delete privateOptions;
}

ZolIEOptValFs::ZolIEOptValFs() = default;

// Marks one option as entered or not. The listing and the trace print a value only when its mark
// is set. Ids without a case, such as ID_METHOD and ID_SNAPSHOTPOLICY, change nothing.
void ZolIEOptValFs::setOverrideFlag(uint16_t id, int32_t flag) {
    switch (id) {
    case ID_MEMORYEFFICIENT:
        // This one option determines both memoryEfficientMode and diskCacheMethod, so both marks
        // move together.
        ovMemoryEfficient = flag;
        ovDiskCacheMethod = flag;
        break;
    case ID_DISKCACHELOCATION:
        ovDiskCacheLocation = flag;
        break;
    case ID_SNAPSHOTCACHESIZE:
        ovSnapshotCacheSize = flag;
        break;
    case ID_SNAPSHOTCACHELOCATION:
        ovSnapshotCacheLocation = flag;
        break;
    case ID_PRESNAPSHOTCMD:
        ovPreSnapshotCmd = flag;
        break;
    case ID_POSTSNAPSHOTCMD:
        ovPostSnapshotCmd = flag;
        break;
    case ID_IMAGEGAPSIZE:
        ovImageGapSize = flag;
        break;
    case ID_SNAPSHOTFSIDLEWAIT:
        ovSnapshotFsIdleWait = flag;
        break;
    case ID_SNAPSHOTFSIDLERETRIES:
        ovSnapshotFsIdleRetries = flag;
        break;
    case ID_SNAPSHOTPROVIDERFS:
        ovSnapshotProviderFs = flag;
        break;
    case ID_SNAPSHOTPROVIDERIMAGE:
        ovSnapshotProviderImage = flag;
        break;
    case ID_DYNAMICIMAGE:
        ovDynamicImage = flag;
        break;
    default:
        break;
    }
}

// Sets the override marks to 0 and puts fixed starting values into the object and its private
// options. Without usable private options it changes nothing at all, so the two do not get out of
// step.
void ZolIEOptValFs::resetOptVal() {
    if (valid != 1 || privateOptions == nullptr)
        return;
    ovMemoryEfficient = ovDiskCacheMethod = ovDiskCacheLocation = 0;
    ovSnapshotProviderFs = ovDynamicImage = ovImageGapSize = ovSnapshotProviderImage = 0;
    ovPreSnapshotCmd = ovPostSnapshotCmd = ovSnapshotCacheLocation = ovSnapshotCacheSize = 0;
    ovSnapshotFsIdleRetries = ovSnapshotFsIdleWait = 0;
    memoryEfficientMode = 0;
    diskCacheMethod = 0;
    snapshotProviderFs = 0;
    dynamicImage = 2;
    snapshotProviderImage = 3;
    clientOptions *o = privateOptions;
    o->presnapshotcmd[0] = '\0';
    o->postsnapshotcmd[0] = '\0';
    o->preSnapCleared = 0;
    o->postSnapCleared = 0;
    o->snapshotcachelocation[0] = '\0';
    o->snapshotcachesize = 100;
    o->imagegapsize = 32;
    o->snapshotfsidlewait = 2000;
    o->fsIdleWaitMin = 50;
    o->snapshotfsidleretries = 10;
    o->fsIdleWaitUnit = 4;
    o->fsIdleWaitMinUnit = 5;
    o->fsIdleWaitMinSet = 1;
}

// Checks one option of a file system or image statement and stores it in the statement's option
// object, which is made on first use. Some options are compared here, the rest go to the private
// options' validator. Errors return early, so the override mark is set only after a value was
// accepted.
int ZolIEOptValFs::validateOptVal(uint16_t id, const char *name, const char *value,
                                  mxInclExcl *st) {
    if (name == nullptr || value == nullptr || st == nullptr)
        return IE_RC_BAD_ARG;
    // Must come before valuesOf: for another function the existing object could be of a different
    // type.
    if (st->mode != MX_MODE_INCLUDE ||
        (st->function != MX_FUNC_FS && st->function != MX_FUNC_IMAGE))
        return IE_RC_INVALID;
    ZolIEOptValFs *ov = valuesOf<ZolIEOptValFs>(st);
    // An object without private options is of no use, so it is removed; optionValues is null again
    // and a later option starts afresh.
    if (ov == nullptr || ov->valid != 1) {
        CleanUpOptValues(st);
        return IE_RC_NO_MEMORY;
    }
    // The object already exists here, so a refused value can leave one with all its marks at 0.
    if (value[0] == '\0')
        return IE_RC_INVALID;
    // text keeps its case for paths and commands; word is the raised copy for comparing keywords.
    char text[MAX_QUOTED_TOKEN + 1];
    unquote(value, text, sizeof text);
    char word[MAX_QUOTED_TOKEN + 1];
    upper(text, word, sizeof word);

    switch (id) {
    case ID_MEMORYEFFICIENT: {
        const optionEntry *row = ov->privateOptions->optGetOptEntry(id);
        const keywordListEntry *hit = nullptr;
        for (const keywordListEntry *k = row != nullptr ? row->keywordList : nullptr;
             k != nullptr && k->name != nullptr; k++)
            if (Abbrev(word, k->name, k->minAbbrev)) {
                hit = k;
                break;
            }
        if (hit == nullptr)
            return IE_RC_INVALID;
        // Keyword value 2 is stored as mode 1 together with the disk cache; other values are
        // stored as they are with the disk cache off.
        if (hit->value == 2) {
            ov->memoryEfficientMode = 1;
            ov->diskCacheMethod = 1;
        } else {
            ov->memoryEfficientMode = hit->value;
            ov->diskCacheMethod = 0;
        }
        break;
    }
    case ID_DISKCACHELOCATION:
        // The check has to precede strcpy, which has no limit of its own: 1279 characters pass,
        // 1280 do not.
        if (strlen(text) > DISKCACHELOCATION_MAX)
            return IE_RC_INVALID;
        strcpy(ov->diskCacheLocation, text);
        break;
    // Accepted with a message but not stored: returning 0 lets the parser go on, and no mark is
    // set.
    case ID_FILELEVELTYPE:
        nlprintf(MSG_OPTION_NOT_SUPPORTED, name);
        return 0;
    case ID_SNAPSHOTPROVIDERFS:
        // NONE is accepted everywhere; the named providers need snapshot support from the
        // platform, and without it they are refused like unknown words.
        if (strcmp(word, "NONE") == 0)
            ov->snapshotProviderFs = 0;
        else if (psSupportsSnapshot() && strcmp(word, "PRUA") == 0)
            ov->snapshotProviderFs = 1;
        else if (psSupportsSnapshot() && strcmp(word, "VSS") == 0)
            ov->snapshotProviderFs = 2;
        else if (psSupportsSnapshot() && strcmp(word, "KOLFS2") == 0)
            ov->snapshotProviderFs = 4;
        else
            return IE_RC_INVALID;
        break;
    // Differs from the file system case by code 3, LINUX_LVM, which may be shortened to five
    // letters, LINUX.
    case ID_SNAPSHOTPROVIDERIMAGE:
        if (strcmp(word, "NONE") == 0)
            ov->snapshotProviderImage = 0;
        else if (psSupportsSnapshot() && strcmp(word, "PRUA") == 0)
            ov->snapshotProviderImage = 1;
        else if (psSupportsSnapshot() && strcmp(word, "VSS") == 0)
            ov->snapshotProviderImage = 2;
        else if (psSupportsSnapshot() && strcmp(word, "KOLFS2") == 0)
            ov->snapshotProviderImage = 4;
        else if (psSupportsSnapshot() && Abbrev(word, "LINUX_LVM", 5))
            ov->snapshotProviderImage = 3;
        else
            return IE_RC_INVALID;
        break;
    case ID_DYNAMICIMAGE:
        if (strcmp(word, "YES") == 0)
            ov->dynamicImage = 1;
        else if (strcmp(word, "NO") == 0)
            ov->dynamicImage = 2;
        else
            return IE_RC_INVALID;
        break;
    // The remaining options are checked by the private option set, which gets the unquoted text in
    // its own case and the option name in capitals. Its error codes go back to the caller
    // unchanged.
    default: {
        char keyword[MAX_QUOTED_TOKEN + 1];
        upper(name, keyword, sizeof keyword);
        int rc = ov->privateOptions->optValidateOptionCL(text, keyword, 0, 1, st->sourceKind);
        if (rc != 0)
            return rc;
        break;
    }
    }
    ov->setOverrideFlag(id, 1);
    return 0;
}

// Handles TOC, the one option of a NAS statement, and keeps the source kind it came from with the
// value. The set mark is written last, so a refused word leaves the earlier state as it was.
int ZolIEOptValNAS::validateOptVal(uint16_t id, const char *name, const char *value,
                                   mxInclExcl *st) {
    if (name == nullptr || value == nullptr || st == nullptr)
        return IE_RC_BAD_ARG;
    if (st->mode != MX_MODE_INCLUDE || st->function != MX_FUNC_NAS)
        return IE_RC_INVALID;
    ZolIEOptValNAS *ov = valuesOf<ZolIEOptValNAS>(st);
    if (ov == nullptr)
        return IE_RC_NO_MEMORY;
    if (value[0] == '\0' || id != ID_TOC)
        return IE_RC_INVALID;
    char word[MAX_QUOTED_TOKEN + 1];
    upper(value, word, sizeof word);
    // PRE, Y and N are enough; the words start with different letters, so the order of the tests
    // does not matter.
    if (Abbrev(word, "PREFERRED", 3))
        ov->toc = 2;
    else if (Abbrev(word, "YES", 1))
        ov->toc = 1;
    else if (Abbrev(word, "NO", 1))
        ov->toc = 0;
    else
        return IE_RC_INVALID;
    ov->tocSourceKind = st->sourceKind;
    ov->set = 1;
    return 0;
}

// Used for include and exclude statements alike, so the mode is not tested here;
// mxValidateOptionValue has already checked it against the table.
int ZolIEOptValIEObjType::validateOptVal(uint16_t id, const char *name, const char *value,
                                         mxInclExcl *st) {
    if (name == nullptr || value == nullptr || st == nullptr)
        return IE_RC_BAD_ARG;
    ZolIEOptValIEObjType *ov = valuesOf<ZolIEOptValIEObjType>(st);
    if (ov == nullptr)
        return IE_RC_NO_MEMORY;
    if (value[0] == '\0' || id != ID_IEOBJTYPE)
        return IE_RC_INVALID;
    char word[MAX_QUOTED_TOKEN + 1];
    upper(value, word, sizeof word);
    // SYSTEMSTATE and SYSTEMOBJECT share their first six letters, so both need seven: SYSTEMS
    // gives 2, SYSTEMO gives 3 and SYSTEM is refused. The other words differ in the first letter
    // and need only one.
    static const struct {
        const char *name;
        int minimum;
        uint8_t type;
    } types[] = {{"FILE", 1, 0},
                 {"IMAGE", 1, 1},
                 {"SYSTEMSTATE", 7, 2},
                 {"SYSTEMOBJECT", 7, 3},
                 {"ASR", 1, 4}};
    for (const auto &t : types)
        if (Abbrev(word, t.name, t.minimum)) {
            ov->objType = t.type;
            st->dedupObjType = t.type;
            return 0;
        }
    return IE_RC_INVALID;
}

// A size needs no option object: the threshold goes straight into the statement and optionValues
// stays as it is. The number is parsed into a local first, so a text that is no number leaves the
// old threshold alone.
int ZolIEOptValSize::validateOptVal(uint16_t /*id*/, const char *name, const char *value,
                                    mxInclExcl *st) {
    if (name == nullptr || value == nullptr || st == nullptr)
        return IE_RC_BAD_ARG;
    if (st->mode != MX_MODE_INCLUDE || value[0] == '\0')
        return IE_RC_INVALID;
    unsigned long long threshold = 0;
    int rc = numFormatStringToUint64(value, &threshold);
    if (rc == 0)
        st->sizeThreshold = threshold;
    return rc;
}

// ---- Parsing -------------------------------------------------------------------------------

int mxSupportsOptionValues(uint16_t mode, uint8_t function) {
    if (mode == MX_MODE_INCLUDE)
        return function == MX_FUNC_FS || function == MX_FUNC_IMAGE || function == MX_FUNC_NAS ||
                       function == MX_FUNC_SIZE || function == MX_FUNC_DEDUP
                   ? 1
                   : 0;
    return mode == MX_MODE_EXCLUDE && function == MX_FUNC_DEDUP ? 1 : 0;
}

// Splits NAME=value at the first equal sign, so a value may contain more of them:
// PRESNAPSHOTCMD=a=b gives the value a=b. Nothing here limits the copies; name and value must each
// be as large as the token with its terminator.
int mxParseOptionValueBuffer(const char *token, char *name, char *value, char *stmtText,
                             size_t stmtSize) {
    if (token == nullptr)
        return IE_RC_UNMATCHED_QUOTE;
    if (name == nullptr || value == nullptr)
        return IE_RC_NO_MEMORY;
    const char *eq = strchr(token, '=');
    if (eq == nullptr)
        return IE_RC_INVALID;
    appendText(stmtText, stmtSize, token);
    size_t n = static_cast<size_t>(eq - token);
    memcpy(name, token, n);
    name[n] = '\0';
    strcpy(value, eq + 1);
    return 0;
}

// Leads one option from its name to its validator: the name in capitals gives the id, ieOptTab
// says whether the statement allows it, and the function code picks the class that checks and
// stores the value.
int mxValidateOptionValue(const char *name, const char *value, mxInclExcl *st) {
    if (name == nullptr || value == nullptr || st == nullptr)
        return IE_RC_NO_MEMORY;
    char keyword[MAX_QUOTED_TOKEN + 1];
    upper(name, keyword, sizeof keyword);
    int id = optGetOptionId(keyword);
    // A negative id counts like its positive value; 999 and 0 are refused.
    if (id < 0)
        id = -id;
    if (id == 999 || id <= 0)
        return IE_RC_INVALID;
    uint16_t optId = static_cast<uint16_t>(id);
    if (!allowed(st->mode, st->function, optId))
        return IE_RC_INVALID;
    switch (st->function) {
    case MX_FUNC_FS:
    case MX_FUNC_IMAGE:
        return ZolIEOptValFs::validateOptVal(optId, name, value, st);
    case MX_FUNC_NAS:
        return ZolIEOptValNAS::validateOptVal(optId, name, value, st);
    case MX_FUNC_SIZE:
        return ZolIEOptValSize::validateOptVal(optId, name, value, st);
    case MX_FUNC_DEDUP:
        return ZolIEOptValIEObjType::validateOptVal(optId, name, value, st);
    default:
        return IE_RC_INVALID;
    }
}

// Reads tokens until the line is used up and passes each through the split and the validation. It
// stops at the first error; options accepted before that stay in the statement, so the caller has
// to deal with a partly filled one. Nothing left to read is success.
int mxParseOptionValues(char **cursor, mxInclExcl *st, char *stmtText, size_t stmtSize) {
    if (cursor == nullptr || *cursor == nullptr || **cursor == '\0')
        return 0;
    if (st == nullptr || stmtText == nullptr)
        return IE_RC_NO_MEMORY;
    for (;;) {
        char token[MAX_QUOTED_TOKEN + 1];
        if (GetQuotedToken(cursor, token) != 0)
            return IE_RC_UNMATCHED_QUOTE;
        if (token[0] == '\0')
            return 0;
        char name[MAX_QUOTED_TOKEN + 1];
        char value[MAX_QUOTED_TOKEN + 1];
        int rc = mxParseOptionValueBuffer(token, name, value, stmtText, stmtSize);
        if (rc == 0)
            rc = mxValidateOptionValue(name, value, st);
        if (rc != 0)
            return rc;
    }
}

int mxParseOptionValues(wchar_t **cursor, mxInclExcl *st, char *stmtText, size_t stmtSize) {
    if (cursor == nullptr || *cursor == nullptr || **cursor == L'\0')
        return 0;
    if (st == nullptr || stmtText == nullptr)
        return IE_RC_NO_MEMORY;
    for (;;) {
        wchar_t token[MAX_QUOTED_TOKEN + 1];
        if (GetQuotedToken(cursor, token) != 0)
            return IE_RC_UNMATCHED_QUOTE;
        if (token[0] == L'\0')
            return 0;
        char narrow[4 * (MAX_QUOTED_TOKEN + 1)];
        if (ieToNarrow(token, narrow, sizeof narrow) < 0)
            return IE_RC_INVALID;
        char name[sizeof narrow];
        char value[sizeof narrow];
        int rc = mxParseOptionValueBuffer(narrow, name, value, stmtText, stmtSize);
        if (rc == 0) {
            // The wide form takes the value as a quoted token: its quotes go.
            char unq[sizeof narrow];
            // Only the file system validator takes quotes off by itself; the others use the value
            // as it stands and would see the quotes.
            unquote(value, unq, sizeof unq);
            rc = mxValidateOptionValue(name, unq, st);
        }
        if (rc != 0)
            return rc;
    }
}

// ---- Clean-up and copies -------------------------------------------------------------------

void CleanUpOptValues(mxInclExcl *st) {
    if (st == nullptr || st->optionValues == nullptr)
        return;
    // delete must run with the type the object was made as, and only the function code tells it.
    // The function of a statement must therefore not change while optionValues is set.
    switch (st->function) {
    case MX_FUNC_FS:
    case MX_FUNC_IMAGE:
        delete static_cast<ZolIEOptValFs *>(st->optionValues);
        break;
    case MX_FUNC_NAS:
        delete static_cast<ZolIEOptValNAS *>(st->optionValues);
        break;
    case MX_FUNC_DEDUP:
        delete static_cast<ZolIEOptValIEObjType *>(st->optionValues);
        break;
    default:
        break;
    }
    st->optionValues = nullptr;
}

// Gives the target statement its own copy of the source's option values. The target's old pointer
// is overwritten, not deleted, so it must not own an object on entry. False means that an
// allocation or the cloning of the private options failed.
bool CopyOptValues(const mxInclExcl *from, mxInclExcl *to) {
    to->optionValues = nullptr;
    if (from->optionValues == nullptr)
        return true;
    switch (from->function) {
    case MX_FUNC_FS:
    case MX_FUNC_IMAGE: {
        const ZolIEOptValFs *src = static_cast<const ZolIEOptValFs *>(from->optionValues);
        ZolIEOptValFs *copy = new (std::nothrow) ZolIEOptValFs();
        if (copy == nullptr)
            return false;
        // Everything but the private options, which get a copy of their own.
        clientOptions *own = copy->privateOptions;
        // The constructor made a fresh option set; it is dropped because the clone replaces it.
        // valid stays 0 until the clone is in place.
        copy->privateOptions = nullptr;
        delete own;
        copy->valid = 0;
        copy->memoryEfficientMode = src->memoryEfficientMode;
        copy->diskCacheMethod = src->diskCacheMethod;
        memcpy(copy->diskCacheLocation, src->diskCacheLocation, sizeof copy->diskCacheLocation);
        copy->ovMemoryEfficient = src->ovMemoryEfficient;
        copy->ovDiskCacheMethod = src->ovDiskCacheMethod;
        copy->ovDiskCacheLocation = src->ovDiskCacheLocation;
        copy->snapshotProviderFs = src->snapshotProviderFs;
        copy->ovSnapshotProviderFs = src->ovSnapshotProviderFs;
        copy->ovDynamicImage = src->ovDynamicImage;
        copy->dynamicImage = src->dynamicImage;
        copy->ovImageGapSize = src->ovImageGapSize;
        copy->snapshotProviderImage = src->snapshotProviderImage;
        copy->ovSnapshotProviderImage = src->ovSnapshotProviderImage;
        copy->ovPreSnapshotCmd = src->ovPreSnapshotCmd;
        copy->ovPostSnapshotCmd = src->ovPostSnapshotCmd;
        copy->ovSnapshotCacheLocation = src->ovSnapshotCacheLocation;
        copy->ovSnapshotCacheSize = src->ovSnapshotCacheSize;
        copy->ovSnapshotFsIdleRetries = src->ovSnapshotFsIdleRetries;
        copy->ovSnapshotFsIdleWait = src->ovSnapshotFsIdleWait;
        // Attached before the cloning, so that after a failure the target owns the half-made copy
        // and, having the same function, can be cleaned by CleanUpOptValues.
        to->optionValues = copy;
        if (src->privateOptions != nullptr) {
            clientOptions *priv = nullptr;
            if (ouCloneOptions(src->privateOptions, priv) != 0) {
                delete priv;
                return false;
            }
            copy->privateOptions = priv;
            copy->valid = 1;
        }
        return true;
    }
    case MX_FUNC_NAS: {
        ZolIEOptValNAS *copy = new (std::nothrow)
            ZolIEOptValNAS(*static_cast<const ZolIEOptValNAS *>(from->optionValues));
        to->optionValues = copy;
        return copy != nullptr;
    }
    case MX_FUNC_DEDUP: {
        ZolIEOptValIEObjType *copy = new (std::nothrow)
            ZolIEOptValIEObjType(*static_cast<const ZolIEOptValIEObjType *>(from->optionValues));
        to->optionValues = copy;
        return copy != nullptr;
    }
    default:
        return true;
    }
}

// ---- Trace ---------------------------------------------------------------------------------

const char *ieSnapshotProviderName(uint8_t value, bool image, bool listing) {
    // image tells whether code 3 has a name: for a file system provider it is unknown. listing
    // selects the spelling for the listing, ULB_KOLFS2 instead of KOLFS2 and Unknown with a
    // capital. The texts are constants and must not be freed.
    switch (value) {
    case 0:
        return "NONE";
    case 1:
        return "PRUA";
    case 2:
        return "VSS";
    case 3:
        if (image)
            return "LINUX_LVM";
        break;
    case 4:
        return listing ? "ULB_KOLFS2" : "KOLFS2";
    default:
        break;
    }
    return listing ? "Unknown" : "unknown";
}

// Writes the option values of one statement to the trace, and nothing when flag is 0. The function
// code selects the type of optionValues as in CleanUpOptValues; a statement without values gets
// the noValues line. Functions without a case write nothing and still return 0.
int TraceIEOptValues(unsigned char flag, const mxInclExcl *st) {
    if (flag == 0)
        return 0;
    if (st == nullptr)
        return IE_RC_NO_MEMORY;
    static const char noValues[] = "TraceIEOptValue(): No Option=Value found.\n";
    switch (st->function) {
    case MX_FUNC_FS:
    case MX_FUNC_IMAGE: {
        trPrintf(trSrcFile, __LINE__,
                 st->function == MX_FUNC_IMAGE ? "TraceIEOptValue(): INCLUDE.IMAGE\n"
                                               : "TraceIEOptValue(): INCLUDE.FS\n");
        trPrintf(trSrcFile, __LINE__, "TraceIEOptValue(): Options for RawForm: %s\n",
                 st->patternText != nullptr ? st->patternText : "");
        const ZolIEOptValFs *ov = static_cast<const ZolIEOptValFs *>(st->optionValues);
        if (ov == nullptr) {
            trPrintf(trSrcFile, __LINE__, noValues);
            break;
        }
        const clientOptions *o = ov->privateOptions;
        static const char notEntered[] = "<not entered>";
        // Works without captures because the variables it uses from outside are static. All its
        // lines carry the line number of this one trPrintf call. The value is evaluated even when
        // the mark is 0, so null options need their substitutes below.
        auto line = [](const char *label, int32_t set, const char *value) {
            trPrintf(trSrcFile, __LINE__, "TraceIEOptValue(): %s = %s\n", label,
                     set ? value : notEntered);
        };
        char number[32];
        line("Snapshot Provider Fs", ov->ovSnapshotProviderFs,
             ieSnapshotProviderName(ov->snapshotProviderFs, false, false));
        line("Snapshot Provider Image", ov->ovSnapshotProviderImage,
             ieSnapshotProviderName(ov->snapshotProviderImage, true, false));
        snprintf(number, sizeof number, "%d", ov->dynamicImage);
        line("Dynamic Image", ov->ovDynamicImage, number);
        snprintf(number, sizeof number, "%llu",
                 o != nullptr ? static_cast<unsigned long long>(o->imagegapsize) : 0ULL);
        line("ImageGapSize", ov->ovImageGapSize, number);
        line("PreSnapshotCmd", ov->ovPreSnapshotCmd,
             o == nullptr        ? ""
             : o->preSnapCleared ? "<blocked>"
                                 : o->presnapshotcmd);
        line("PostSnapshotCmd", ov->ovPostSnapshotCmd,
             o == nullptr         ? ""
             : o->postSnapCleared ? "<blocked>"
                                  : o->postsnapshotcmd);
        snprintf(number, sizeof number, "%d",
                 o != nullptr ? static_cast<int>(o->snapshotcachesize) : 0);
        line("SnapshotCacheSize", ov->ovSnapshotCacheSize, number);
        line("SnapshotCacheLocation", ov->ovSnapshotCacheLocation,
             o != nullptr ? o->snapshotcachelocation : "");
        snprintf(number, sizeof number, "%lu",
                 o != nullptr ? static_cast<unsigned long>(o->snapshotfsidleretries) : 0UL);
        line("SnapshotFsIdleRetries", ov->ovSnapshotFsIdleRetries, number);
        snprintf(number, sizeof number, "%lu",
                 o != nullptr ? static_cast<unsigned long>(o->snapshotfsidlewait) : 0UL);
        line("SnapshotFsIdleWait   ", ov->ovSnapshotFsIdleWait, number);
        snprintf(number, sizeof number, "%lu",
                 o != nullptr ? static_cast<unsigned long>(o->fsIdleWaitMin) : 0UL);
        line("SnapshotFsIdleWaitMin", ov->ovSnapshotFsIdleWait, number);
        snprintf(number, sizeof number, "%d", o != nullptr ? o->fsIdleWaitMinSet : 0);
        line("FsIdleWaitMinSet     ", ov->ovSnapshotFsIdleWait, number);
        break;
    }
    case MX_FUNC_NAS: {
        const ZolIEOptValNAS *ov = static_cast<const ZolIEOptValNAS *>(st->optionValues);
        if (ov == nullptr)
            trPrintf(trSrcFile, __LINE__, noValues);
        else if (!ov->set)
            trPrintf(trSrcFile, __LINE__, "TraceIEOptValue(): TOC = <not entered>\n");
        else
            trPrintf(trSrcFile, __LINE__, "TraceIEOptValue(): TOC = %s; Source = %d\n",
                     ov->toc == 1   ? "YES"
                     : ov->toc == 2 ? "PREFERRED"
                                    : "NO",
                     ov->tocSourceKind);
        break;
    }
    case MX_FUNC_DEDUP: {
        const ZolIEOptValIEObjType *ov =
            static_cast<const ZolIEOptValIEObjType *>(st->optionValues);
        // The order is that of the type codes 0 to 4 given by
        // ZolIEOptValIEObjType::validateOptVal.
        static const char *const names[] = {"FILE", "IMAGE", "SYSTEMSTATE", "SYSTEMOBJECT", "ASR"};
        if (ov == nullptr)
            trPrintf(trSrcFile, __LINE__, noValues);
        else
            trPrintf(trSrcFile, __LINE__, "TraceIEOptValue():IEOBJTYPE: %s\n",
                     ov->objType < 5 ? names[ov->objType] : "<not entered>");
        break;
    }
    default:
        break;
    }
    return 0;
}
