// brivane: the management web-service agent of this node.
#include "agent/brivane_main.h"

int main(int argc, char **argv) {
    return brivaneMain(argc, argv);
}
