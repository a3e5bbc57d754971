#include "hsm/monitor/scout_progress.h"

HsmSetScoutProgress::HsmSetScoutProgress(const char *) {}

HsmSetScoutProgress::~HsmSetScoutProgress() {}
