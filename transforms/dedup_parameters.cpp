/*
 * Fills the object in one pass from the session's numbered attributes; the values are stored
 * exactly as the session gives them.
 */
#include "transforms/dedup_parameters.h"

#include "messages/trace.h"
#include "session/session_object.h"

static const char trSrcFile[] = __FILE_NAME__;

int DedupParams::init(Sess_o *session) {
    // A null session returns before a field is touched, so earlier values stay.
    if (session == nullptr)
        return 109;
    enabled =
        session->sessGetUint8(96) != 0 && session->sessTestFuncMap(DEDUP_SERVER_CAPABILITY) ? 1 : 0;
    hashAlgorithms = session->sessGetUint8(97);
    rabinMask = session->sessGetUint64(98);
    minFileSize = session->sessGetUint32(99);
    minChunkSize = session->sessGetUint32(100);
    maxChunkSize = session->sessGetUint32(101);
    maxTxnSize = session->sessGetUint64(102);
    // In tiers 2 and 3 the mask's attribute comes before the file size's: 103 then 104, 107 then
    // 108, the reverse of the field order in Tier.
    tier2.rabinMask = session->sessGetUint64(103);
    tier2.fileSizeMB = session->sessGetUint32(104);
    tier2.minChunkSize = session->sessGetUint32(105);
    tier2.maxChunkSize = session->sessGetUint32(106);
    tier3.rabinMask = session->sessGetUint64(107);
    tier3.fileSizeMB = session->sessGetUint32(108);
    tier3.minChunkSize = session->sessGetUint32(109);
    tier3.maxChunkSize = session->sessGetUint32(110);
    TRACE(TR_DEDUP,
          "DedupParams::init(): enabled %d, minFileSize %u, chunks %u-%u, tiers from %u and %u MB\n",
          enabled, minFileSize, minChunkSize, maxChunkSize, tier2.fileSizeMB, tier3.fileSizeMB);
    return 0;
}
