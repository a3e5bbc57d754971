// Key polling on the console, and sleeping.
#pragma once

// 1 and the key in *key when a key has been pressed, else 0; never waits.
// Only a process in the terminal's foreground process group reads standard
// input, with echo and line input off for the one read; the terminal's
// settings are restored afterwards.
int psKeyhit(unsigned char *key);
// Waits for a key, polling once a second, and returns it.
unsigned char psGetkey();
// Sleeps seconds (a signal may end the sleep early).
void psSuspendCPU(unsigned seconds);
