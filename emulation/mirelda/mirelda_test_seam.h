// Where a test reaches into the library: a test installs a seam that may
// make a chosen call fail.  A program installs none, so the library of a
// program fails no call on purpose; the test-support library
// (testing/mirelda_hooks) installs one at start.
#pragma once

#include <string>

// The failure a call is to throw as HsmException.
struct MireldaInjected {
    int returnCode = 0;
    int errorNumber = 0;
    std::string message;
};

// true with *failure filled when the call named by routine
// ("HsmSystem::getZimPolicy", ...) is to fail.
using MireldaTestSeam = bool (*)(const char *routine, MireldaInjected *failure);

// Installs the seam (null: none); ignored in a set-id process.
void mireldaInstallTestSeam(MireldaTestSeam seam);
