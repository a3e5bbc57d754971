// Names of the operating-system backup components (system state and system
// services) and the kind bits of a system-object request.
#pragma once

// One component: its short name and the number of the message that shows
// it.  A row with message number 0 ends a table.
struct SystemObjectRow {
    const char *shortName;
    unsigned msgNum;
};

extern const SystemObjectRow systemStateTable[];
extern const SystemObjectRow systemServiceTable[];

// Takes one kind bit out of flags, in the order of preference 0x10000, 0x40,
// 0x40000, 0x1000, 0x200, 0x4000, 0x2000, 0x20, 0x20000, 0x80, 0x100, 0x8000,
// 0x200000: the bit is cleared in flags and stored in kind, result 1.  0, and
// nothing changed, when none of them is set.
int clmDecodeSystemObjectName(unsigned &flags, unsigned &kind);

// Copy the short name of the component shown by message msgNum into out
// (which holds the longest short name, 10 bytes) and give 1; 0 when the
// table has no such row.
int clmLookupSystemStateNlsId(char *out, unsigned msgNum);
int clmLookupSystemServiceNlsId(char *out, unsigned msgNum);
