// Verbs in the trace: a client-server verb dumped field by field with the
// field names of its row in the verb table, and a verb's name by its code.
#pragma once

struct verbTableEntry;

// Size of the line and text work buffers of the dump; a UCS-2 field is
// widened in a buffer of as many wide characters.
constexpr unsigned VD_LINE_SIZE = 4862;

// Writes the verb to the trace: with class PREFIX a time-stamped line naming
// file and line, then "Contents of verb (code) name, length: n:" and one
// entry per field of the verb's field list; a code without a row gives only
// "Unknown verb: code".  Variable fields are shown only as far as they lie
// inside the verb, and fixed fields stop at the verb's end.  Writes nothing
// when its work buffers cannot be allocated.
void trPrintVerb(const char *file, unsigned line, unsigned char *verb);

// The same dump over the rows of another table (ended by a row whose name
// is null); tests describe their own verbs this way.
void trPrintVerbFrom(const verbTableEntry *table, const char *file, unsigned line,
                     unsigned char *verb);

// The name of the first verb-table row with the code, or "Unknown".
const char *trVerbType(unsigned code);

// The verb-logging hook: does nothing.
void trLogVerb(const char *file, unsigned line, int traceClass, unsigned char *verb);
