// The test broker: the node's DMAPI broker with the test switches allowed
// (--test-hooks, --crash-at), for the tests of the build.  The broker that
// is installed is emulation/dmapi/broker/main.cpp, which allows neither.
#include "emulation/dmapi/broker.h"
#include "emulation/dmapi/test_seam.h"

int main(int argc, char **argv) {
    dmemu::brokerAllowTestSwitches();
    return dmemu::brokerMain(argc, argv);
}
