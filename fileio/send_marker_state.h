// The stream-marker state of a data sender: the block-stream reader sets
// the requests, the marker sender clears them and records what it sent.
#pragma once

#include <cstdint>

struct sendMarkerState {
    int32_t markerProtocol;      // non-zero: the data stream carries stream markers
    int32_t bSendMetadataMarker; // the reader entered the metadata streams; a marker is due
    int32_t bSentMetadataMarker; // the metadata marker was sent
    int32_t bInMetadata;         // the reader is inside the metadata streams
    int32_t bForceVerbSend;      // the metadata streams are done: close the current data verb
    int32_t bSendDataMarker;     // the data stream begins; a marker is due
    int32_t bSentDataMarker;     // the data marker was sent
    int32_t bDataSpecificHeader; // the next data header belongs to the data stream
};
