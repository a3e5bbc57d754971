// vudrootd: the root daemon of space management.
#include "hsm/rootd/rootd_daemon.h"

int main(int argc, char **argv) { return rootdMain(argc, argv); }
