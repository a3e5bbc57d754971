// System-object names of the backup client.
#include "foundation/system_objects.h"

#include "foundation/strings.h"

const SystemObjectRow systemStateTable[] = {
    {"SYSFILES", 24951}, {"REGISTRY", 15061}, {"SYSVOL", 15092}, {"CERTSERV", 15099},
    {"COMPDB", 13011},   {"NTDS", 15066},     {"ASR", 13043},    {"", 0},
};

// CLUSTERDB with its terminator fills the 10 bytes that callers are told to provide, so a longer
// name added here would overrun their buffers.
const SystemObjectRow systemServiceTable[] = {
    {"DHCP", 13046},   {"EVENTLOG", 15062}, {"RSM", 13009}, {"RSS", 13047},
    {"TLS", 13048},    {"WMI", 13014},      {"IIS", 13049}, {"CLUSTERDB", 15068},
    {"WINSDB", 13050}, {"BITS", 13045},     {"", 0},
};

namespace {

const unsigned kindBits[] = {0x10000, 0x40,    0x40000, 0x1000, 0x200,  0x4000,  0x2000,
                             0x20,    0x20000, 0x80,    0x100,  0x8000, 0x200000};

// Stops at the row with number 0 before comparing it, so msgNum 0 gives 0. On a miss out is left
// as it was.
int lookup(const SystemObjectRow *table, char *out, unsigned msgNum) {
    for (const SystemObjectRow *row = table; row->msgNum != 0; row++)
        if (row->msgNum == msgNum) {
            StrCpy(out, row->shortName);
            return 1;
        }
    return 0;
}

} // namespace

int clmDecodeSystemObjectName(unsigned &flags, unsigned &kind) {
    // Array order decides, not bit value: flags 0x60 gives 0x40 first and leaves 0x20 for the next
    // call. Bits outside the array stay in flags.
    for (unsigned bit : kindBits)
        if (flags & bit) {
            flags &= ~bit;
            kind = bit;
            return 1;
        }
    return 0;
}

int clmLookupSystemStateNlsId(char *out, unsigned msgNum) {
    return lookup(systemStateTable, out, msgNum);
}

int clmLookupSystemServiceNlsId(char *out, unsigned msgNum) {
    return lookup(systemServiceTable, out, msgNum);
}
