// Test access to the client-to-client manager's timing: the seconds that one
// keep-alive minute lasts and the monitor's nap between its rounds, so that
// keep-alive tests run in seconds.  Tests only; the product has no switch
// for either.
#pragma once

#include "session/c2c/c2c_manager.h"

class C2CTestHook {
public:
    static void setKeepAliveUnitSeconds(C2C &manager, unsigned seconds) {
        manager.keepAliveUnit.store(seconds);
    }
    static void setMonitorNapMs(C2C &manager, int ms) { manager.monitorNapMs.store(ms); }
    static short sessionCount(C2C &manager) { return manager.sessionCount.load(); }
};
