// The cluster file system's daemon process, emulated: a program named
// vrexfsd that does nothing but run until a signal ends it, so that the
// checks for the file system's daemon find a process of that name.
#include <csignal>
#include <unistd.h>

int main() {
    for (;;)
        pause();
}
