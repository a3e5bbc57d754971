// Where a test build reaches into the library.  A program installs nothing
// here: it takes its broker, socket and mode from /etc/vuddmapi.conf only,
// logs no calls and injects no failures.  The test-support library
// (testing/dmapi_hooks) installs a seam at start that answers the test
// switches from the environment and keeps the call log.
#ifndef EMULATION_DMAPI_TEST_SEAM_H
#define EMULATION_DMAPI_TEST_SEAM_H

#include "emulation/dmapi/dmapi.h"
#include "emulation/dmapi/wire.h"

#include <string>
#include <vector>

namespace dmemu {

struct TestSeam {
    // The value of a test switch (VUD_DMAPI_MODE, VUD_DMAPI_BROKER,
    // VUD_DMAPI_CONFIG, VUD_DMAPI_SOCKET), or null.
    const char *(*setting)(const char *name);
    // Records a call of fn; true with *err when a failure is to be injected.
    bool (*logCall)(const char *fn, dm_sessid_t sid, const std::string &args, int *err);
};

// Installed once, before the first call; never in a set-id process.
void installTestSeam(const TestSeam *seam);
// A test switch, or null (no seam, or a set-id process).
const char *testSetting(const char *name);

// Called by the test broker's program (testing/dmapi_hooks) before
// brokerMain: the broker then takes --test-hooks (the hooks' requests are
// served) and --crash-at POINT.  The shipped broker takes neither.
void brokerAllowTestSwitches();

// Where the calls go.
enum CallMode { kModeBroker = 0, kModeInProcess = 1 };
int callMode();
void setCallMode(int mode);
// Forgets this thread's connection to the broker.
void dropBrokerConnection();
// One request of the test hooks: sent as the library sends its own, never
// logged.  0 with the reply's body in reply, or -1 with errno (the body is
// kept for outputs that come with a failure).
int hookRequest(uint32_t op, std::vector<uint8_t> &body, std::vector<uint8_t> &reply);

} // namespace dmemu

#endif
