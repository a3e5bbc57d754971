// Where the devices of the cluster file system are served: a map from device
// name to local (1) or not (0), filled from the output file of the cluster
// file system's administration command ("<location>:<device>" records,
// location 0 local).  A device that is not in the map counts as non-local;
// asking for one rebuilds the map once.  A missing command, a command that
// fails or an output file that cannot be made or read leave the map empty:
// every device then counts as non-local.
#pragma once

#include <map>
#include <string>

#define VREXVUD_OUTFILE_DIR "/etc/pelk/Tarnwell/config"
#define VREXVUD_OUTFILE_TEMPLATE "vud.XXXXXX"
constexpr int VREXVUD_NO_DEVICES = 19;
constexpr size_t VREX_DEVICE_NAME_MAX = 16383;

class VrexDevLocationInfo {
public:
    VrexDevLocationInfo();
    // 0 the map is filled; 19 the cluster has no device (map unchanged); -1
    // the command is missing or the output file cannot be made or read;
    // another value is the command's failing exit status.
    int getAllLocationInfo();
    // 0, or -1 when the file cannot be opened.
    int ReadVrexvudOutfile(const char *path);
    // 1 local, 0 non-local or unknown.
    int isVREXDeviceLocal(const char *device);

    // Made by the mounted file-system table on its first cluster mount and
    // kept for the life of the process.
    static VrexDevLocationInfo *vrexDevLocationInfoInstance;

private:
    std::map<std::string, int> map_;
};
