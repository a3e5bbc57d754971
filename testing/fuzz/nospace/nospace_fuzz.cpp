// The no-space attribute "KIVNoSp" of a state file as the monitor reads
// it: decoded from a value of any length; the count must come out within
// 0 to 60, a value that reads as sound must encode back to the same bytes,
// and what is encoded must decode to the same attribute.
//
// Input: the attribute's value.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "hsm/dmapi/dmi_nospace.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    dmiNoSpace_t a;
    bool sound = dmiNoSpaceDecode(data, size, &a);
    if (a.count < 0 || a.count > DMI_NOSPACE_MAX_TOKENS)
        abort();
    unsigned char out[DMI_NOSPACE_ATTR_SIZE];
    dmiNoSpaceEncode(a, out);
    dmiNoSpace_t b;
    if (!dmiNoSpaceDecode(out, sizeof out, &b))
        abort();
    if (b.owner != a.owner || b.firstTime != a.firstTime || b.count != a.count)
        abort();
    for (int i = 0; i < a.count; i++)
        if (memcmp(&a.tokens[i], &b.tokens[i], sizeof a.tokens[i]) != 0)
            abort();
    if (sound && size == DMI_NOSPACE_ATTR_SIZE) {
        // Reserved word and slots after the count are written as zeros.
        unsigned char in[DMI_NOSPACE_ATTR_SIZE];
        memcpy(in, data, size);
        memset(in + 8, 0, 4);
        memset(in + 16 + 16 * a.count, 0, DMI_NOSPACE_ATTR_SIZE - 16 - 16 * a.count);
        if (memcmp(in, out, sizeof out) != 0)
            abort();
    }
    return 0;
}
