// The recall request of the migration work record: what a transparent
// recall asks the restore engine to bring back into one managed file.
#pragma once

#include <cstdint>

#include "hsm/dmapi/dmi_file.h"

// Recall modes.
constexpr uint32_t DMI_RECALL_NORMAL = 1;
constexpr uint32_t DMI_RECALL_NORMAL_WAIT = 2;
constexpr uint32_t DMI_RECALL_STREAM = 3;
constexpr uint32_t DMI_RECALL_STREAM_WAIT = 4;
constexpr uint32_t DMI_RECALL_NONE = 5;
constexpr uint32_t DMI_RECALL_PARTIAL = 6; // only this mode retrieves a part
constexpr uint32_t DMI_RECALL_PARTIAL_WAIT = 7;

struct mkMigFile {
    uint64_t offset; // where the asked part begins in the file
    uint64_t length; // its length
    uint32_t recallMode;
    uint8_t dataStreams; // the object is stored in the data-streams format
    // The file's DMAPI handle and event token for the invisible writes; its
    // offset is where the data written begins.
    dmiRecallContext_t context;
};
