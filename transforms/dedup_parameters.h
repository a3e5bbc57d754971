// The deduplication parameters that the server imposes on client-side
// deduplication, taken from a session after the session has asked for them.
#pragma once

#include <cstdint>

struct Sess_o;

// Server capability that client-side deduplication needs.
constexpr uint8_t DEDUP_SERVER_CAPABILITY = 46;

class DedupParams {
public:
    // Reads the parameters from the session's attributes 96 to 110; client
    // deduplication is enabled when attribute 96 is non-zero and the server
    // has capability 46.  0; 109 for a null session.
    int init(Sess_o *session);

    int enabled = 0;            // client-side deduplication allowed
    uint8_t hashAlgorithms = 0; // 97
    uint64_t rabinMask = 0;     // 98, tier 1
    uint32_t minFileSize = 0;   // 99: smaller files are not deduplicated
    uint32_t minChunkSize = 0;  // 100
    uint32_t maxChunkSize = 0;  // 101
    uint64_t maxTxnSize = 0;    // 102: most deduplicated bytes in one transaction
    // Tiers 2 and 3: from files of at least the threshold (megabytes).
    struct Tier {
        uint32_t fileSizeMB = 0;
        uint64_t rabinMask = 0;
        uint32_t minChunkSize = 0;
        uint32_t maxChunkSize = 0;
    };
    Tier tier2; // 104, 103, 105, 106
    Tier tier3; // 108, 107, 109, 110
};
