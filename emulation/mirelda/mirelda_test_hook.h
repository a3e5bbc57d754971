// For tests only: makes a chosen call of the library fail.  The call named
// by its routine ("HsmFileSystem::startAutomigration", "HsmSystem::getZimPolicy",
// ...) throws HsmException with the return code, errno and message given,
// until the hook is cleared with a null routine.  A program that uses the
// library gets the same from the environment variable MIRELDA_TEST_FAIL,
// "routine|code|errno[|message]" (ignored in set-id programs).
#pragma once

void mireldaFailCall(const char *routine, int returnCode, int errorNumber, const char *message);
