// vuddmapid: the node's DMAPI broker.
#include "emulation/dmapi/broker.h"

int main(int argc, char **argv) { return dmemu::brokerMain(argc, argv); }
