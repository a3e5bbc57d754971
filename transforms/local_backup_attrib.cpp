/*
 * Packs the dependent attributes into a fixed 24-byte buffer and unpacks them again, with the same
 * offsets written out in both functions, so a layout change has to be made in both.
 */
#include "transforms/local_backup_attrib.h"

#include <cstring>

#include "messages/trace.h"
#include "platform/wire_fields.h"

static const char trSrcFile[] = __FILE_NAME__;

int lbDepAttibToNet(unsigned char *out, const localBkupDepAttrib_t *in) {
    out[0] = LOCALBKUP_DEPATTRIB_VERSION; // this form is always 201
    memcpy(out + 1, in->raw, sizeof in->raw);
    SetEight(out + 8, in->value64);
    out[16] = in->byte16;
    out[17] = in->byte17;
    SetTwo(out + 18, in->value16);
    SetFour(out + 20, in->value32);
    return LOCALBKUP_DEPATTRIB_NET_LEN;
}

// No length is passed, so the caller must supply 24 readable bytes; on 109 out is left untouched.
int lbNetToDepAttib(localBkupDepAttrib_t *out, const unsigned char *in, unsigned char version) {
    if (!out || !in)
        return 109;
    if (version != LOCALBKUP_DEPATTRIB_VERSION) {
        TRACE(TR_FILEOPS, "lbNetToDepAttrib(): unknown version %d\n", version);
        return 109;
    }
    out->version = in[0];
    memcpy(out->raw, in + 1, sizeof out->raw);
    out->value64 = GetEight(in + 8);
    out->byte16 = in[16];
    out->byte17 = in[17];
    out->value16 = static_cast<uint16_t>(GetTwo(in + 18));
    out->value32 = GetFour(in + 20);
    return 0;
}
