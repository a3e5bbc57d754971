// The Pellborn command runner: the product's command-line scripts, installed
// in the client's installation directory, list the policies, clients and
// volumes of a repository, expose the last snapshot of a volume as an iSCSI
// target, mount it and dismount it.  This fixes their argument vectors, the
// output files through which they reply, how those are read, and where the
// product's credentials come from.
//
// Every script is started with execv and an argument vector (no shell); a
// password goes to it on its standard input (the vector says "-p -"), never
// on its command line or into the trace.  Output files are made with
// mkstemp in a private directory of the helper's; their "_rc" twins are the
// scripts' result-code files.  Values read from listings and outputs are
// checked before they are used: names hold no control characters, an iSCSI
// target only letters, digits and ".-_", a mount point lies under the
// mount root, without "..".
//
// Codes: 0; 102 no memory; 109 credentials missing or incomplete, an
// invalid repository location, a name that does not fit; 113 a required
// argument missing or an operation other than mount; 131 no iSCSI target or
// no mount point; 6322 the volume is mounted already; 6323 nothing found
// and the location names no domain; -1 a listing found nothing.
#pragma once

#include <string>
#include <vector>

#include "foundation/linked_list.h"

struct Sess_o;
struct DomainEntryList;

// What a listing asks for.
enum plbActionType_t { PLB_POLICIES = 12, PLB_CLIENTS = 13, PLB_VOLUMES = 14 };
enum plbMountOperationType_t { PLB_MOUNT = 0 };

constexpr int PLB_RC_ALREADY_MOUNTED = 6322;
constexpr int PLB_RC_NO_DOMAIN = 6323;
constexpr unsigned PLB_TEXT_SIZE = 1024;
constexpr unsigned PLB_NAME_SIZE = 255;
constexpr unsigned PLB_PASSWORD_SIZE = 65;
// The token of an expose output that says the volume is mounted already.
extern const char PLB_ALREADY_MOUNTED[];
// The stored form of a user id with a domain, as the hint names it.
extern const char PLB_STORED_FORM[];

// One mounted volume: volume name twice, mount point, iSCSI target.
struct plbFsEntry_t {
    char fsName[PLB_TEXT_SIZE];
    char fsZimFS[PLB_TEXT_SIZE];
    char fsAccess[PLB_TEXT_SIZE];
    char iscsiTarget[PLB_TEXT_SIZE];
};

// The virtual-machine entry of a Pellborn client as the runner reads and
// writes it.
struct plbVmEntry_t {
    char vmName[PLB_NAME_SIZE];
    char hostAddress[PLB_NAME_SIZE]; // the repository client as listed
    char plbPolicyName[PLB_NAME_SIZE];
    char zimNodeName[PLB_NAME_SIZE];
    char vmMountpointDirString[PLB_NAME_SIZE];
    char vmMountpointDirStringfilelevel[PLB_NAME_SIZE];
    char vmMountpointDirStringFullVm[PLB_NAME_SIZE];
    char plbUserId[PLB_NAME_SIZE];
    char plbPassword[PLB_PASSWORD_SIZE];
    LinkedList_t *vmFSListP;       // of plbFsEntry_t, owned
    DomainEntryList *vmDomainList; // owned
    int vmFinalRC;
    int vmFinalRCInternal;
};

// A repository location split: server part, domain part, repository name.
struct plbLocation_t {
    std::string server;
    std::string domain;
    std::string repository;
    bool domainMissing;
};

class psPellbornHlpr {
public:
    // A new helper over the installation directory (VUD_DIR, else the
    // default); the caller owns it.  server is the Pellborn server (the
    // option PLBSERVER).
    static psPellbornHlpr *instance(const char *server, int *rc);
    ~psPellbornHlpr();
    psPellbornHlpr(const psPellbornHlpr &) = delete;
    psPellbornHlpr &operator=(const psPellbornHlpr &) = delete;

    // The stored credentials of the server (password-store type 5).  A user
    // id stored as "domain:userid" gives both; without ":" the domain is
    // " ".  0 or 109; the password goes into password (65 bytes).
    int getPellbornCredentials(Sess_o *session, std::string *domain, std::string *userId,
                               char *password);
    // The names of the repository's policies, a policy's clients or a
    // client's volumes; *names (count of them) belongs to the caller
    // (plbFreeNames).
    int getPellbornInformation(Sess_o *session, plbActionType_t action, char ***names, int *count,
                               const char *location, const char *policy, const char *client);
    // Adds the name a listing line yields to collected (whole names, once):
    // 1 when it added one.
    static int parsePellbornCommandOutputFile(plbActionType_t action, const char *policy,
                                              const char *client, const char *line,
                                              std::vector<std::string> *collected);
    // Exposes the last snapshot of the volume, mounts it under the mount
    // root and records it in the entry.  Blanks in client become "_".
    int executePLBMountVolume(Sess_o *session, plbVmEntry_t *entry, const char *location,
                              const char *policy, char *client, const char *volume,
                              plbMountOperationType_t operation, const char *targetBase);
    // Dismounts by iSCSI target, or by mount point: 0, 113, or the runner's
    // non-zero result.
    int disMountPlbVolume(plbVmEntry_t *entry, const char *iscsiTarget);
    int disMountPlbVolume(const char *mountPoint);
    // The entry's mount-target name: 0, 109 when it would not fit.
    int getStagingDirectory(plbVmEntry_t *entry);

    static bool searchFile(const char *key, const char *line, std::string *value);
    // 0 or 109 (a backslash form without a repository).
    static int splitLocation(const char *location, const char *storedDomain, plbLocation_t *out);
    // The volume without its first character, letters and digits kept in
    // lower case, every other character "-".
    static std::string volumeKey(const char *volume);

    // Where mounts go; "/mnt/pellborn" unless a test sets another.  It is
    // made 0700 and must be a directory of ours, not a symbolic link.
    std::string mountRoot = "/mnt/pellborn";
    // The parent of the private output directory.
    std::string tempParent = "/tmp";

private:
    psPellbornHlpr() = default;
    // A new output file in the private directory; false when none can be
    // made.
    bool newOutputFile(std::string *name);
    int ensureMountRoot();
    // Runs the script (or program) with the arguments; the password, when
    // given, on its standard input.  The exit code, or 131 when it cannot be
    // run.
    int run(const std::string &program, const std::vector<std::string> &args,
            const char *password);
    std::string script(const char *name) const;

    std::string productDir;
    std::string installDir;
    std::string server;
    std::string privateDir;
};

void plbFreeNames(char **names, int count);
// The item release of a file-system list.
void dsLinuxFSEntryFreeEnum(void *item);
// Deletes the entry's file-system list and domain list, wipes the kept
// password and frees the entry.
void dsLinuxVMEntryFreeEnum(plbVmEntry_t *entry);
