// Signal handling.
#pragma once

typedef void (*psSignalHandler)(int);

// A null handler means default handling; the value 1 means ignore.
int pkInstallSignalHandler(int signal, psSignalHandler handler);
