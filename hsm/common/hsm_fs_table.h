// The table of managed file systems and one file system's configuration
// entry, as far as the restore engine asks them: whether a file system is
// managed, and the server stanza it migrates to.  The managed file-system
// configuration is not read here yet: the table holds no file system.
#pragma once

#include <string>

class HsmFsEntry {
public:
    HsmFsEntry() = default;
    // Whether the managed file system has its configuration file.
    bool configFileExists(const char *fsName) const;
    // The server stanza of the entry; empty for the default server.
    std::string getFsStanza() const;

    std::string fsName;
    std::string serverStanza;
};

class HsmFsTable {
public:
    // The process's table.
    static HsmFsTable *the();
    // 1 with the entry filled when the file system is in the table, else 0.
    int getFsEntry(const char *fsName, HsmFsEntry &entry, int refresh, int includeRemote,
                   int flags);

private:
    HsmFsTable() = default;
};
