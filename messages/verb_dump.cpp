// Dumping verbs into the trace by the field lists of the verb table.
#include "messages/verb_dump.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "foundation/dates.h"
#include "foundation/guarded_memory.h"
#include "messages/trace.h"
#include "platform/platform_functions.h"
#include "platform/wire_fields.h"
#include "session/code_set.h"
#include "session/session_object.h"
#include "verbs/verb_services.h"

namespace {

// Work buffers: the line, the wide text of a UCS-2 field, the local text.
constexpr unsigned WIDE_BUFFER_BYTES = VD_LINE_SIZE * 4;
constexpr unsigned TEXT_BUFFER_SIZE = VD_LINE_SIZE;
// This is 4862 * 4 and holds only where wchar_t has four bytes; the UCS-2 case relies on that
// room.
static_assert(WIDE_BUFFER_BYTES == 19448, "the wide buffer holds one wchar_t per line byte");

// Field types of a field list.
enum : uint8_t {
    // A field list must end with FT_END, since the printer has no count of its entries.
    FT_END = 0,
    FT_UINT8 = 1,
    FT_INT16 = 2,
    FT_INT32 = 3,
    FT_BIN8 = 4,
    FT_DATE = 5,
    FT_VCHAR = 6,
    FT_VBIN = 7,
    FT_VUCS2 = 8,
    FT_BIN16 = 9,
    FT_BINN = 10,
    FT_VDUMP = 11,
    FT_UINT32 = 12
};

// "/src/a.cpp" gives "a.cpp". The result points into the argument and lives only as long as it
// does.
const char *shortName(const char *file) {
    if (file == nullptr)
        return "";
    const char *slash = strrchr(file, '/');
    return slash != nullptr ? slash + 1 : file;
}

// With duplicate codes the first row wins. The table must end with a row whose name is null.
const verbTableEntry *findRow(const verbTableEntry *table, unsigned code) {
    for (const verbTableEntry *row = table; row->name != nullptr; row++)
        if (row->code == code)
            return row;
    return nullptr;
}

// Bytes a field takes in the fixed part; 0 for a type that has no layout.
uint32_t fixedWidth(uint8_t type, uint32_t length) {
    // The variable types take four bytes here, a two-byte offset and a two-byte length; their data
    // lies in the variable area. A type added to the enum needs a width here, or the dump stops at
    // its first field.
    switch (type) {
    case FT_UINT8:
        return 1;
    case FT_INT16:
        return 2;
    case FT_INT32:
    case FT_VCHAR:
    case FT_VBIN:
    case FT_VUCS2:
    case FT_VDUMP:
    case FT_UINT32:
        return 4;
    case FT_BIN8:
        return 8;
    case FT_DATE:
        return 7;
    case FT_BIN16:
        return 16;
    case FT_BINN:
        return length;
    default:
        return 0;
    }
}

// Walks one verb by its field list. It borrows the verb and the three work buffers, which the
// caller allocates and frees, and every line passes through the same line buffer.
class VerbPrinter {
public:
    VerbPrinter(unsigned char *verb, uint32_t verbLength, char *line, wchar_t *wide, char *text)
        : verb_(verb), verbLength_(verbLength), line_(line), wide_(wide), text_(text) {}

    // The position advances by each field's width: with firstField 4, an FT_INT16 is read at 4 and
    // the next field at 6.
    void print(const verbTableEntry &row, uint32_t firstField) {
        uint32_t pos = firstField;
        // The null test matters only for a row without a field list; after that, FT_END ends the
        // loop.
        for (const verbFieldDesc *f = row.fields; f != nullptr; f++) {
            uint8_t type = static_cast<uint8_t>(f->type);
            if (type == FT_END)
                break;
            uint32_t width = fixedWidth(type, f->length);
            // An unknown type has no width to step over; a verb that ends
            // inside its fixed part has nothing more to show.
            if (width == 0 || pos + width > verbLength_)
                break;
            field(type, f->name != nullptr ? f->name : "", verb_ + pos, width, row.varOffset);
            pos += width;
        }
    }

private:
    void out(const char *format, ...) __attribute__((format(printf, 2, 3))) {
        va_list args;
        va_start(args, format);
        // The text must not come from line_, which is being written here. Longer output is cut to
        // VD_LINE_SIZE - 1 characters.
        vsnprintf(line_, VD_LINE_SIZE, format, args);
        va_end(args);
        trOutTrMessage(line_);
    }

    void nameLine(const char *name) { out("%-20s: ", name); }

    void hex(unsigned char *bytes, uint32_t length) {
        trPrintStr(bytes, static_cast<int>(length), cfHexGroup);
    }

    // The bytes that an {offset, length} descriptor names in the variable
    // area, cut to what lies inside the verb.
    unsigned char *variable(const unsigned char *descriptor, uint32_t varOffset, uint32_t *length) {
        // Offsets count from the row's varOffset. In a verb of 100 bytes with varOffset 40, the
        // descriptor {50, 20} starts at 90 and is cut to 10 bytes; {80, 20} would start at 120 and
        // gives length 0.
        uint32_t offset = static_cast<uint32_t>(GetTwo(descriptor));
        uint32_t wanted = static_cast<uint32_t>(GetTwo(descriptor + 2));
        uint32_t start = varOffset + offset;
        if (start >= verbLength_)
            *length = 0;
        else
            *length = wanted < verbLength_ - start ? wanted : verbLength_ - start;
        // A start beyond the verb yields the address just past its end, which goes with length 0
        // and must not be read.
        return verb_ + (start < verbLength_ ? start : verbLength_);
    }

    void field(uint8_t type, const char *name, unsigned char *p, uint32_t width,
               uint32_t varOffset) {
        uint32_t length = 0;
        unsigned char *data = nullptr;
        switch (type) {
        case FT_UINT8:
            out("%-20s: %#02x\n", name, p[0]);
            break;
        case FT_INT16:
            out("%-20s: %d\n", name, GetTwo(p));
            break;
        case FT_INT32:
            out("%-20s: %d\n", name, static_cast<int>(GetFour(p)));
            break;
        case FT_UINT32:
            out("%-20s: %u\n", name, GetFour(p));
            break;
        case FT_BIN8:
        case FT_BIN16:
        case FT_BINN:
            // Name and bytes are written separately, because the hex output goes through
            // trPrintStr and not through the line buffer.
            nameLine(name);
            out("\n");
            hex(p, width);
            out("\n");
            break;
        case FT_DATE: {
            nfDate date;
            // Copied out byte by byte, as a field in a verb may start at any address.
            memcpy(&date, p, sizeof date);
            char when[2 * DATE_TEXT_SIZE] = "";
            dateNfDateToString(&date, when);
            out("%-20s: %s\n", name, when);
            break;
        }
        case FT_VCHAR:
            data = variable(p, varOffset, &length);
            // The data carries no terminator of its own, so one byte is kept for it.
            if (length > TEXT_BUFFER_SIZE - 1)
                length = TEXT_BUFFER_SIZE - 1;
            memcpy(text_, data, length);
            text_[length] = '\0';
            out("%-20s: %s\n", name, text_);
            break;
        case FT_VBIN:
            data = variable(p, varOffset, &length);
            nameLine(name);
            out("\n");
            hex(data, length);
            out("\n");
            break;
        case FT_VUCS2: {
            data = variable(p, varOffset, &length);
            // Whole units only, and room for one wide character per unit
            // with the terminator.
            uint32_t units = length / 2;
            // A length of 9 gives 4 units, and the odd byte is dropped. At most 4861 units are
            // taken, so that with the terminator they fill the wide buffer exactly once widened.
            if (units > VD_LINE_SIZE - 1)
                units = VD_LINE_SIZE - 1;
            // The two-byte units are first laid at the start of the wide buffer and then converted
            // in place, which is why the terminator is written as two bytes.
            unsigned char *raw = reinterpret_cast<unsigned char *>(wide_);
            memcpy(raw, data, 2 * units);
            raw[2 * units] = 0;
            raw[2 * units + 1] = 0;
            Cvt2PsUcs(wide_);
            // Cleared first, so that a conversion that writes nothing shows an empty value and not
            // the text of an earlier field.
            text_[0] = '\0';
            psUcsToLocal(wide_, text_, TEXT_BUFFER_SIZE - 1);
            out("%-20s: %s\n", name, text_);
            break;
        }
        case FT_VDUMP:
            data = variable(p, varOffset, &length);
            nameLine(name);
            out("\n");
            trPrintFormattedDump(data, length, 16);
            out("\n");
            nameLine(name);
            break;
        default:
            break;
        }
    }

    unsigned char *verb_;
    uint32_t verbLength_;
    char *line_;
    wchar_t *wide_;
    char *text_;
};

} // namespace

void trPrintVerb(const char *file, unsigned line, unsigned char *verb) {
    trPrintVerbFrom(verbTable, file, line, verb);
}

void trPrintVerbFrom(const verbTableEntry *table, const char *file, unsigned line,
                     unsigned char *verb) {
    // All three buffers are requested before any is checked; the single exit below frees those
    // that were obtained.
    char *lineBuf = static_cast<char *>(VUD_MALLOC(VD_LINE_SIZE));
    wchar_t *wide = static_cast<wchar_t *>(VUD_MALLOC(WIDE_BUFFER_BYTES));
    char *text = static_cast<char *>(VUD_MALLOC(TEXT_BUFFER_SIZE));
    if (lineBuf != nullptr && wide != nullptr && text != nullptr && verb != nullptr) {
        if (TR_PREFIX) {
            snprintf(lineBuf, VD_LINE_SIZE, "%-20s(%4u): ", shortName(file), line);
            trOutTSTrMessage(lineBuf);
        }
        uint32_t code, length, firstField;
        // Byte 2 selects the header. The short form has its length in bytes 0 and 1 and its code
        // in byte 2; the extended form has a four-byte code at 4 and a four-byte length at 8. The
        // length is taken from the verb itself, so the caller must pass a buffer that really holds
        // that many bytes.
        if (verb[2] == VERB_EXTENDED) {
            code = GetFour(verb + 4);
            length = GetFour(verb + 8);
            firstField = 12;
        } else {
            code = verb[2];
            length = static_cast<uint32_t>(GetTwo(verb));
            firstField = 4;
        }
        const verbTableEntry *row = findRow(table, code);
        if (row == nullptr) {
            snprintf(lineBuf, VD_LINE_SIZE, "Unknown verb: %#x\n", code);
            trOutTrMessage(lineBuf);
        } else {
            snprintf(lineBuf, VD_LINE_SIZE, "\nContents of verb (%#x) %s, length: %d:\n", code,
                     row->name, static_cast<int>(length));
            trOutTrMessage(lineBuf);
            // The printer reuses lineBuf, so the heading has to be written out before this call.
            VerbPrinter(verb, length, lineBuf, wide, text).print(*row, firstField);
        }
    }
    if (lineBuf != nullptr)
        VUD_FREE(lineBuf);
    if (wide != nullptr)
        VUD_FREE(wide);
    if (text != nullptr)
        VUD_FREE(text);
}

const char *trVerbType(unsigned code) {
    const verbTableEntry *row = findRow(verbTable, code);
    return row != nullptr ? row->name : "Unknown";
}

void trLogVerb(const char *, unsigned, int, unsigned char *) {}
