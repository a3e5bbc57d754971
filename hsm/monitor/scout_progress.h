// The scout daemon's progress record of a managed file system.
#pragma once

class HsmSetScoutProgress {
public:
    explicit HsmSetScoutProgress(const char *fsName);
    ~HsmSetScoutProgress();
    HsmSetScoutProgress(const HsmSetScoutProgress &) = delete;
    HsmSetScoutProgress &operator=(const HsmSetScoutProgress &) = delete;
};
