// The shared restore policy record.
#include "restore/restore_globals.h"

// Derives an overwrite mode without touching the record's atomics, so a caller changing
// replaceMode must store the matching overwriteMode itself.
ZolRestoreGlobalData::~ZolRestoreGlobalData() = default;

uint8_t ZolRestoreGlobalData::overwriteModeFor(uint8_t replaceMode) {
    switch (replaceMode) {
    case REST_REPLACE_YES:
        return REST_OVERWRITE_REPLACE;
    case REST_REPLACE_ALL:
        return REST_OVERWRITE_FORCE;
    default:
        return REST_OVERWRITE_NEW_ONLY;
    }
}
