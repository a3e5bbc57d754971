// The multi-server list of a managed file system: one entry file per server
// in <file system>/.Tarnwell/multiserver/serverlist, named after the server
// and holding four lines: the server name, the data transferred to it, the
// number of files transferred and the last throughput reported.
//
//   SRV\n 0\n 0\n 0\n      (a new entry; no blanks in the file)
//
// Lines 2 and 3 read as signed 64-bit decimals (clamped), line 4 as a
// signed 32-bit decimal cut to its low 16 bits; lines after the fourth are
// ignored.  Numbers are never cached: every get and update reads the file.
// An update is a read-modify-write of one entry file under an exclusive
// record lock on that file, so updates of several processes do not lose
// each other's counts.
//
// Server names are [A-Za-z0-9._-]{1,64} and neither "." nor ".."; any
// other name never becomes a path (its entry is invalid, nothing is
// created).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#define MULTISERVER_DIR ".Tarnwell/multiserver"
#define SERVERLIST_DIR ".Tarnwell/multiserver/serverlist"
constexpr unsigned MULTISERVER_DIR_MODE = 02770;
constexpr unsigned SERVER_NAME_MAX = 64;

// Whether name may name a server (and so a file and a rule).
bool isValidServerName(const std::string &name);

class ServerListEntry {
public:
    enum UpdateMode { UPDATE_ADD = 0, UPDATE_SUBTRACT = 1 };

    ServerListEntry(const std::string &fileSystem, const std::string &serverName);
    virtual ~ServerListEntry();

    bool isExisting();
    bool create();
    bool read();
    bool remove();

    uint64_t getBytesTransferred();
    uint64_t getFilesTransferred();
    uint16_t getThroughput();

    // 1 when the file was rewritten, 0 when it cannot be opened or its
    // first line is not the server name.
    int update(int mode, uint64_t bytes, uint64_t files, uint16_t throughput);
    int updateBytesTransferred(int mode, uint64_t n) { return update(mode, n, 0, 0); }
    int updateFilesTransferred(int mode, uint64_t n) { return update(mode, 0, n, 0); }
    int updateThroughput(uint16_t t) { return update(UPDATE_ADD, 0, 0, t); }
    int updateFullEntry(int mode, uint64_t bytes, uint64_t files, uint16_t t) {
        return update(mode, bytes, files, t);
    }

    std::string toString() const;

    const std::string &getServerName() const { return serverName_; }
    const std::string &getPath() const { return path_; }
    int isValid() const { return valid_; }

private:
    std::string fileSystem_;
    std::string serverName_;
    std::string path_;
    uint64_t bytesTransferred_ = 0;
    uint64_t filesTransferred_ = 0;
    uint16_t throughput_ = 0;
    int valid_ = 1;
};

class ServerList {
public:
    enum UpdateMode { UPDATE_ADD = 0, UPDATE_SUBTRACT = 1 };
    using Entries = std::vector<ServerListEntry *>;

    explicit ServerList(std::string fileSystem);
    virtual ~ServerList();
    ServerList(const ServerList &) = delete;
    ServerList &operator=(const ServerList &) = delete;

    ServerListEntry *findListEntry(const std::string &name);
    bool isServerInList(const std::string &name);

    uint64_t getBytesTransferred(const std::string &name);
    uint64_t getFilesTransferred(const std::string &name);
    uint16_t getThroughput(const std::string &name);

    int updateBytesTransferred(const std::string &name, int mode, uint64_t n);
    int updateFilesTransferred(const std::string &name, int mode, uint64_t n);
    int updateThroughput(const std::string &name, uint16_t t);
    int updateFullEntry(const std::string &name, int mode, uint64_t bytes, uint64_t files,
                        uint16_t t);

    // 1 when the server is listed afterwards (0 for a name that may not
    // name a server).
    int add(const std::string &name);
    bool remove(const std::string &name);

    std::string toString() const;
    Entries *getEntries() { return &entries_; }

    bool createDir();
    bool isDirExisting();
    bool isFile(const std::string &name);
    bool readDir();

private:
    ServerListEntry *notListed(const std::string &name, const char *operation);

    Entries entries_;
    std::string fileSystem_;
    std::string multiServerDir_;
    std::string serverListDir_;
};
