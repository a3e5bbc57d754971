// The analysis of a received DMAPI event buffer: the input is the buffer as
// the library returned it, its returned length the input's length.  With
// the detailed DMAPI trace on, every variable-length field of the first
// message (mount handles and names, the data event's handle) is resolved
// and shown; nothing may be read outside the buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hsm/dmapi/xdsm_handle.h"
#include "messages/trace.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The buffer exactly as long as the input, so that a read past the
    // returned length is seen.
    std::vector<uint8_t> buffer(data, data + size);
    xdsm_eventIndex_t index[XDSM_EVENT_INDEX_SIZE] = {};
    TR_SMXDSMDETAIL = 1;
    int rc = XDSMAPI::analyzeEventBuffer(size != 0 ? buffer.data() : nullptr, size, index,
                                         XDSM_EVENT_INDEX_SIZE);
    TR_SMXDSMDETAIL = 0;
    if (size != 0 && rc != 1)
        abort();
    if (index[0].offset != 0 || index[0].length < 0 || index[0].length % 8 != 0 ||
        static_cast<size_t>(index[0].length) > size + 7 || index[0].type > XDSM_EVENT_MAX)
        abort();
    return 0;
}
