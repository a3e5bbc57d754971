// The stream-marker state of a data sender: the block-stream reader (fioRead)
// sets the requests, the marker sender (cuSendMarker) clears them and records
// what it sent.  Flags are 0 or 1.  In-memory only.
#pragma once

#include <cstdint>

struct sendMarkerState {
    // Set by the caller: 1 splits the stream into a metadata section and a
    // data section, each announced by a stream marker.
    int32_t markerProtocol;
    int32_t bHasMetadata; // the object produced metadata blocks before the section end
    int32_t bInMetadata;  // the reader is inside the metadata section
    int32_t bHasData;     // a data block with a payload has been opened
    // The metadata section has ended (the reader passed its end row); the
    // sender closes the current data verb.
    int32_t bForceVerbSend;
    int32_t bSendMetadataMarker; // the metadata marker is due ahead of the buffer just filled
    int32_t bSentMetadataMarker; // the metadata marker was sent
    int32_t bSendDataMarker;     // the data marker is due ahead of the buffer just filled
    int32_t bSentDataMarker;     // the data marker was sent
    int32_t bDataSpecificHeader; // the next fdb belongs to the data section
    // Set by the caller: keep the data section's main header and its first
    // block header out of the buffer (in the two fields below), so that the
    // sender can place them after its data-section fdb.
    int32_t bCacheDataHeaders;
    uint8_t cachedMainHeader;     // the data section's main header byte
    uint8_t cachedBlockHeader[9]; // its first block header
    int32_t bBlockHeaderCached;   // cachedBlockHeader is valid
};
