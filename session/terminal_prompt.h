// Whether the process may ask the terminal for a password.
#pragma once

// 1 when scripted input is on (test flag ENABLESCRIPTINPUT) or the process
// group is the foreground process group of standard input's terminal, else 0.
int psCanPrompt();
