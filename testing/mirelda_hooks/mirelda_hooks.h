// The space-management API library's test hooks: makes a chosen call of the
// library fail.  The call named by its routine
// ("HsmFileSystem::startAutomigration", "HsmSystem::getZimPolicy", ...)
// throws HsmException with the return code, errno and message given, until
// the hook is cleared with a null routine.  A test runs a program of the
// build with the same failure by preloading libvud_mirelda_hooks.so and
// setting MIRELDA_TEST_FAIL to "routine|code|errno[|message]".
#pragma once

void mireldaFailCall(const char *routine, int returnCode, int errorNumber, const char *message);
