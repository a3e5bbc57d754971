// vudrecalld: the recall daemon of space management.
#include "hsm/migration/recall_daemon.h"

int main(int argc, char **argv) { return recalldMain(argc, argv); }
