// Reading a password from the controlling terminal without echo.
#pragma once

#include <cstdint>

// Read one line from "/dev/tty" with echo switched off and store at most
// size - 1 characters of it in buffer (later ones are read and dropped).
// clUtReadPassword upper-cases the ASCII letters, clUtReadPasswordCS keeps
// the case.  With the test flag ENABLESCRIPTINPUT the line comes from
// standard input instead.  An interrupt (SIGINT) ends the reading; the
// terminal mode and the SIGINT action are restored and then SIGINT is raised
// again.  0, or -1 when the terminal cannot be used (buffer then empty).
int clUtReadPassword(char *buffer, uint16_t size);
int clUtReadPasswordCS(char *buffer, uint16_t size);
