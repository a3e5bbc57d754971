// The cluster file system's administration command for space management,
// emulated over the node's cluster file-system configuration
// (platform/mount_vrex.h):
//
//   vrexvud vudGetFileSystems <output file> norefresh
//
// writes one record "<location>:<device>" per configured file system into the
// output file, which the caller has created: location 0 for a device this
// node serves, 1 for one another node serves.  Exit status 0; 19 when the
// configuration lists no device; 2 for a wrong command line; 1 when the
// output file cannot be written.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/mount_vrex.h"

namespace {

constexpr int EXIT_NO_DEVICES = 19;

int usage() {
    fprintf(stderr, "usage: vrexvud vudGetFileSystems <output file> norefresh\n");
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 4 || strcmp(argv[1], "vudGetFileSystems") != 0 ||
        strcmp(argv[3], "norefresh") != 0)
        return usage();
    std::vector<vrexFsConfigEntry> entries;
    vrexReadFsConfig(VREX_FS_CONFIG, entries);
    if (entries.empty()) {
        printf("vrexvud: no cluster file-system devices are known\n");
        return EXIT_NO_DEVICES;
    }
    // The caller made the file; it is neither created nor followed here.
    int fd = open(argv[2], O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "vrexvud: %s: %s\n", argv[2], strerror(errno));
        return 1;
    }
    std::string text;
    for (const vrexFsConfigEntry &e : entries)
        text += std::to_string(e.local ? 0 : 1) + ":" + e.device + "\n";
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            fprintf(stderr, "vrexvud: %s: %s\n", argv[2], strerror(errno));
            close(fd);
            return 1;
        }
        done += (size_t)n;
    }
    if (close(fd) != 0)
        return 1;
    printf("vrexvud: %zu devices\n", entries.size());
    return 0;
}
