// The object of a migrated file as the migration sender stores it: the
// file's block stream read by the file layer (fioRead), with a file-data
// header in front of each section the sender sends, and the stream markers
// between the sections left out (they travel as verbs of their own, not as
// data).  With sectioned on, the reader splits the stream into a metadata
// and a data section (the server speaks stream markers).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "fileio/fio_handle.h"
#include "fileio/sdb_stream.h"
#include "fileio/send_marker_state.h"
#include "session/session_object.h"

namespace resttest {

inline std::vector<uint8_t> migratedObject(fileSpec_t *spec, Attrib *attrib, int sectioned,
                                           unsigned capacity = 32768 + 10) {
    std::vector<uint8_t> out;
    FIOHandle *h = nullptr;
    int rc = fioOpen(spec, attrib, 1, nullptr, &h);
    if (rc != 0) {
        ADD_FAILURE() << "fioOpen " << rc;
        return out;
    }
    sendMarkerState ms{};
    ms.markerProtocol = sectioned;
    std::vector<uint8_t> buf(capacity);
    bool first = true;
    for (;;) {
        unsigned placed = 0;
        rc = fioRead(h, buf.data(), capacity, &placed, &ms);
        if (rc == 121)
            break;
        if (rc != 0) {
            ADD_FAILURE() << "fioRead " << rc;
            break;
        }
        // A section after a metadata section begins with a header of its own.
        if (first || (ms.bSendDataMarker && ms.bHasMetadata)) {
            sdbFdb f{};
            f.vers = SDB_FDB_VERSION;
            f.build = SDB_FDB_BUILD;
            f.mod = SDB_FDB_MOD;
            unsigned char fdb[SDB_FDB_LEN];
            sdbPutFdb(fdb, f);
            out.insert(out.end(), fdb, fdb + SDB_FILE_DATA_HDR_LEN);
            first = false;
        }
        if (ms.bSendMetadataMarker) {
            ms.bSendMetadataMarker = 0;
            ms.bSentMetadataMarker = 1;
        }
        if (ms.bSendDataMarker) {
            ms.bSendDataMarker = 0;
            ms.bSentDataMarker = 1;
        }
        out.insert(out.end(), buf.begin(), buf.begin() + placed);
    }
    int crc = fioClose(h);
    if (crc != 0)
        ADD_FAILURE() << "fioClose " << crc;
    return out;
}

// Server function 43 (stream markers) on or off, the other functions kept.
inline void setStreamMarkers(Sess_o *session, bool on) {
    uint8_t map[16] = {};
    for (int b = 0; b < 128; ++b)
        if (session->sessTestFuncMap(uint8_t(b)))
            map[b / 8] |= uint8_t(0x80 >> (b % 8));
    if (on)
        map[43 / 8] |= uint8_t(0x80 >> (43 % 8));
    else
        map[43 / 8] &= uint8_t(~(0x80 >> (43 % 8)));
    session->sessCopyFuncMap(map);
}

} // namespace resttest
