// Virtual-machine backup functions.
#include "taskstatus/vm_functions.h"

#include "foundation/guarded_memory.h"
#include "foundation/linked_list.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "options/domain_lists.h"
#include "options/option_object.h"
#include "platform/file_primitives.h"
#include "platform/install_paths.h"
#include "platform/processes.h"
#include "platform/sockets.h"
#include "platform/stdio_wrappers.h"
#include "session/password_access.h"
#include "session/session_object.h"
#include "taskstatus/plugin_records.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

static const char trSrcFile[] = __FILE_NAME__;

extern char **environ;

// Full path of the mount program, read anew by head() for each command. It is started without a
// search through PATH, so a bare name would be looked for in the current directory.
char vmMountProgram[1024] = "/opt/velmar/zim/client/ba/bin/vmmount";

namespace {

constexpr int RC_NOT_SUPPORTED = 906;
// Goes into the entry's finalRcInternal when a mount has finally failed; the caller gets the
// program's own exit code as the return value.
constexpr int RC_MOUNT_FAILED = 4394;
// Used both for the descriptor set up in the child and for the --password-fd argument, so the two
// cannot drift apart.
constexpr int PASSWORD_FD = 3;

// VMBACKUPTYPE, VMFULLTYPE and VMBACKVCBTRANSPORT values.
enum { TYPE_FULLVM = 1, TYPE_FILE = 2 };
enum { FULL_VCB = 1, FULL_VSTOR = 2 };
// The values count up from 1, so the order matters: T_LAN is 2 and T_RETRY is 6. T_SAN and T_RETRY
// have no mode of their own, and T_RETRY also allows a second run over nbd.
enum { T_SAN = 1, T_LAN, T_HOTADD, T_NBD, T_NBDSSL, T_RETRY };

// A text into a fixed field, cut to fit.
void setText(char *field, size_t size, const std::string &text) {
    // One byte is kept for the terminator: a field of 4 bytes given "abcdef" takes n = 3 and holds
    // "abc". The size must be at least 1.
    size_t n = text.size() < size ? text.size() : size - 1;
    memcpy(field, text.data(), n);
    field[n] = '\0';
}

// "****" is the masked form of a password, not a password, and counts as unset just like null or
// empty text.
bool passwordSet(const char *pw) {
    return pw && pw[0] && strcmp(pw, "****") != 0;
}

// One run of the mount program: its arguments, and the password that goes
// through the pipe.
struct Command {
    // What the child receives, one element for each argument and without quotes. The text in shown
    // is for display and is never parsed or run, so the two may differ.
    std::vector<std::string> args;
    std::string shown;
    void add(const std::string &arg) {
        args.push_back(arg);
        if (!shown.empty())
            shown += ' ';
        // Quotes mark arguments with a blank, and empty ones, which would otherwise vanish from
        // the display. The argument "backup admin" is stored bare and shown in quotes.
        bool quote = arg.find(' ') != std::string::npos || arg.empty();
        shown += quote ? "\"" + arg + "\"" : arg;
    }
    // Extends the display alone; a real argument that must stay out of the display goes straight
    // into args.
    void addShown(const std::string &text) {
        shown += ' ';
        shown += text;
    }
};

// Runs the command with the password on descriptor 3; the exit code, or 131
// when it cannot be started or its end cannot be had.
int runCommand(const Command &cmd, const char *password) {
    int fds[2];
    // Close-on-exec keeps the child from inheriting the original pipe ends. The copy that dup2
    // makes on descriptor 3 does not carry the flag and stays open across the exec.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return 131;
    std::string secret = password ? password : "";
    // The password is shorter than the pipe's buffer: written before the
    // child starts, it cannot block.
    ssize_t written = secret.empty() ? 0 : write(fds[1], secret.data(), secret.size());
    // The local copy is wiped as soon as the pipe holds the text, before any of the return paths
    // below.
    piRecWipe(&secret[0], secret.size());
    // The write end has to be closed here, or a child that reads to the end of the pipe would wait
    // for more data.
    close(fds[1]);
    if (written < 0) {
        close(fds[0]);
        return 131;
    }
    std::vector<char *> argv;
    // argv needs writable char pointers while cmd is const, so the arguments are copied. The copy
    // must stay alive and unchanged until posix_spawn returns, because argv points into its
    // strings.
    std::vector<std::string> args = cmd.args;
    for (std::string &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], PASSWORD_FD);
    pid_t pid = -1;
    // The program gets the argument vector directly. No shell parses it, so blanks, quotes and
    // semicolons in a host or user name arrive unchanged.
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[0]);
    if (rc != 0) {
        TRACE(TR_GENERAL, "vm mount: cannot start %s: %s\n", argv[0], strerror(rc));
        return 131;
    }
    int status = 0;
    // A signal handled during the wait ends waitpid with EINTR; the child is still running then,
    // so the wait starts again.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return 131;
    }
    return psDecodeWaitStatus(status);
}

// Appends "-m" and a mode after the arguments already there. T_SAN, T_RETRY and unknown values add
// nothing, which leaves the choice of mode to the mount program.
void transport(Command &cmd, int value) {
    const char *mode = nullptr;
    switch (value) {
    case T_LAN:
    case T_NBD:
        mode = "nbd";
        break;
    case T_HOTADD:
        mode = "hotadd";
        break;
    case T_NBDSSL:
        mode = "nbdssl";
        break;
    default:
        break;
    }
    if (mode) {
        cmd.add("-m");
        cmd.add(mode);
    }
}

// The head every command shares: program, host, user, and the password
// descriptor (shown as "-p ****").
void head(Command &cmd, const clientOptions *opts) {
    cmd.args.push_back(vmMountProgram);
    cmd.shown = vmMountProgram;
    cmd.add("-h");
    cmd.add(opts->vmchost);
    cmd.add("-u");
    cmd.add(opts->vmcuser);
    // These two go straight into args, because the display gets "-p ****" in their place. The
    // password itself enters neither of the two forms.
    cmd.args.push_back("--password-fd");
    cmd.args.push_back(std::to_string(PASSWORD_FD));
    cmd.addShown("-p ****");
}

// Shows the command before it starts and the result after it ends. A 131 from runCommand is
// reported in the same way as an exit code of the program.
int showAndRun(const Command &cmd, const clientOptions *opts) {
    nlprintf(11282, cmd.shown.c_str());
    int rc = runCommand(cmd, opts->vmcpw);
    nlprintf(11283, rc);
    return rc;
}

// Full VM is refused for the VSTOR type. Any other type counts as file level and needs the
// TEST_VMBACKUSEVCB flag. Mount and unmount both ask here, so they agree on what is supported.
bool unsupportedMount(const clientOptions *opts, int type) {
    if (type == TYPE_FULLVM && opts->vmfulltype == FULL_VSTOR)
        return true;
    if (type != TYPE_FULLVM && !TEST_VMBACKUSEVCB.set)
        return true;
    return false;
}

void lower(char *s) {
    for (; *s; ++s)
        *s = static_cast<char>(tolower(static_cast<unsigned char>(*s)));
}

void defaultBackDir(clientOptions *opts) {
    // The platform has no system drive letter: the letter is NUL, so the
    // text ends before it.
    if (opts->vmbackdir[0] == '\0')
        snprintf(opts->vmbackdir, sizeof opts->vmbackdir, "%c:%s", '\0', "\\mnt\\zimvmbackup");
}

} // namespace

// Works in two passes: the first cuts the text into tokens and stores each as a host address, the
// second derives the other fields. *list must be null on entry. Once the list is created it is
// left in *list even when 102 is returned, and the caller has to free it with delete_LinkedList.
int vmGetVMList(Sess_o *session, const char *vmList, LinkedList_t **list, int platform) {
    if (vmList == nullptr || list == nullptr || *list != nullptr)
        return 109;
    if (platform != 2)
        return RC_NOT_SUPPORTED;
    const clientOptions *opts = session ? session->options : nullptr;
    *list = new_LinkedList(dsVmVMEntryFreeEnum, 0);
    if (*list == nullptr)
        return 102;
    std::string text = vmList;
    size_t pos = 0;
    while (pos < text.size()) {
        // Quotes are separators like blanks, commas and tabs, so runs of them make no empty
        // entries, and a quoted name with a blank in it becomes two entries.
        size_t start = text.find_first_not_of(" ,'\"\t", pos);
        if (start == std::string::npos)
            break;
        size_t end = text.find_first_of(" ,'\"\t", start);
        std::string token = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        pos = end == std::string::npos ? text.size() : end;
        dsVmEntry_t *e = static_cast<dsVmEntry_t *>(VUD_MALLOC(sizeof(dsVmEntry_t)));
        if (e == nullptr)
            return 102;
        memset(e, 0, sizeof *e);
        e->finalRc = -1;
        snprintf(e->hostAddress, sizeof e->hostAddress, "%s", token.c_str());
        // Until the insertion succeeds the entry belongs to this function and must be freed here;
        // afterwards the list's free callback takes care of it.
        if (llInsertAtBottom(*list, e) == nullptr) {
            VUD_FREE(e);
            return 102;
        }
    }
    uint32_t n = llGetNumItems(*list);
    for (uint32_t i = 0; i < n; ++i) {
        dsVmEntry_t *e = static_cast<dsVmEntry_t *>(llGetItemAt(*list, i)->data);
        bool numeric = isdigit(static_cast<unsigned char>(e->hostAddress[0])) != 0;
        if (numeric) {
            char name[sizeof e->hostAddress] = {};
            if (psTcpGetnameforIP(e->hostAddress, name) == 0 && name[0]) {
                snprintf(e->hostAddress, sizeof e->hostAddress, "%s", name);
                // A name found for the address replaces it, so the test is repeated and the node
                // name is then shortened like that of any other host name.
                numeric = isdigit(static_cast<unsigned char>(e->hostAddress[0])) != 0;
            }
        }
        // Brackets name the VM: "esxhost[dbvm]" gives the VM name "dbvm" and leaves "esxhost" as
        // address. The cut must come before the node name is copied, or the brackets would end up
        // in it. Without a closing bracket the rest of the text is the VM name.
        char *open = strrchr(e->hostAddress, '[');
        if (open) {
            char *close = strchr(open, ']');
            size_t length = close ? static_cast<size_t>(close - open - 1) : strlen(open + 1);
            setText(e->vmName, sizeof e->vmName, std::string(open + 1, length));
            *open = '\0';
        } else {
            setText(e->vmName, sizeof e->vmName, e->hostAddress);
            if (char *dot = strchr(e->vmName, '.'))
                *dot = '\0';
        }
        setText(e->nodeName, sizeof e->nodeName, e->hostAddress);
        if (!numeric)
            if (char *dot = strchr(e->nodeName, '.'))
                *dot = '\0';
        // With no base directory the three paths keep the empty text they got from memset.
        const char *base = opts ? opts->vmbackdir : "";
        if (base[0]) {
            std::string b = base, node = e->nodeName;
            setText(e->fileLevelDir, sizeof e->fileLevelDir, b + "\\filelevel\\" + node);
            setText(e->lettersDir, sizeof e->lettersDir, b + "\\filelevel\\" + node + "\\letters");
            setText(e->fullVmDir, sizeof e->fullVmDir, b + "\\fullvm\\" + node);
        }
        e->platformType = 0;
        e->backupType = opts ? static_cast<uint32_t>(opts->vmbackuptype) : uint32_t(TYPE_FILE);
        e->finalRc = -1;
        e->finalRcInternal = 0;
        e->entryDone = 1;
    }
    return 0;
}

// Operation 1 is a backup and 2 a restore; 3 together with the file type is a query. The steps
// are: fix the types, refuse what needs the framework, prepare the directory, complete the
// credentials, check them. Of the three, only a restore that is not VSTOR can end with 0.
int vmBackupInit(Sess_o *session, int backupType, int operation) {
    if (session == nullptr || session->options == nullptr)
        return 109;
    clientOptions *opts = session->options;
    if (opts->vmbackuptype == 0)
        opts->vmbackuptype = TYPE_FILE;
    if (backupType == 0)
        backupType = TYPE_FILE;
    // A restore is forced to full VM in the options themselves, so the change outlasts this call.
    // It has to come before needsFramework, which reads the option.
    if (operation == 2) {
        opts->vmbackuptype = TYPE_FULLVM;
        backupType = TYPE_FULLVM;
    }
    bool backup = operation == 1;
    // Two kinds of backup need the framework: full VM over VCB, and file level with its flag set.
    // TEST_VMBACKUPTEST2 lets them go on to the credential checks, though a backup still ends with
    // 906.
    bool needsFramework = (opts->vmbackuptype == TYPE_FULLVM && opts->vmfulltype == FULL_VCB) ||
                          (opts->vmbackuptype == TYPE_FILE && TEST_VMBACKUSEVCB.set);
    if (backup && needsFramework && !TEST_VMBACKUPTEST2.set)
        return RC_NOT_SUPPORTED;
    defaultBackDir(opts);
    if (backup) {
        char dir[1100];
        if (opts->vmbackuptype == TYPE_FULLVM)
            snprintf(dir, sizeof dir, "%s\\fullvm", opts->vmbackdir);
        else if (TEST_VMBACKUSEVCB.set)
            snprintf(dir, sizeof dir, "%s\\filelevel", opts->vmbackdir);
        else
            dir[0] = '\0';
        // An existing directory is fine, and any other failure is just traced. It does not stop
        // the set-up or change the return code.
        if (dir[0] && mkdir(dir, 0700) != 0 && errno != EEXIST)
            TRACE(TR_GENERAL, "vmBackupInit: cannot create %s: %s\n", dir, strerror(errno));
    }
    bool vstorRestore = operation == 2 && opts->vmfulltype == FULL_VSTOR;
    bool fileQuery = operation == 3 && backupType == TYPE_FILE;
    // A full-VM restore over VCB skips this block and the check after it, so it needs no host,
    // user or password.
    if (backup || fileQuery || vstorRestore) {
        if (passwordSet(opts->vmcpw)) {
            if (opts->vmcuser[0]) {
                nlprintf(9369, opts->vmchost, opts->vmcuser);
                nlprintf(9370);
            } else {
                // The stored credentials are looked up under the upper-case host name. The
                // conversion works on a copy, so vmchost keeps the spelling that messages and the
                // mount command show.
                char host[sizeof opts->vmchost];
                snprintf(host, sizeof host, "%s", opts->vmchost);
                for (char *p = host; *p; ++p)
                    *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
                char user[256] = {};
                char pw[65] = {};
                if (pswdFGetOtherPswd(session, host, user, pw, 4) == 0)
                    snprintf(opts->vmcuser, sizeof opts->vmcuser, "%s", user);
                // The lookup also fills the password buffer, though just the user name is wanted
                // here, so the buffer is wiped whether the lookup worked or not.
                piRecWipe(pw, sizeof pw);
            }
        } else {
            char host[sizeof opts->vmchost];
            snprintf(host, sizeof host, "%s", opts->vmchost);
            for (char *p = host; *p; ++p)
                *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
            char user[256] = {};
            char pw[65] = {};
            // Both parts must be present. The stored password is then taken, but a user name set
            // in the options stays in force: if it differs from the stored one, message 9368 shows
            // both.
            if (pswdFGetOtherPswd(session, host, user, pw, 4) == 0 && user[0] && pw[0]) {
                snprintf(opts->vmcpw, sizeof opts->vmcpw, "%s", pw);
                if (opts->vmcuser[0] && strcmp(opts->vmcuser, user) != 0)
                    nlprintf(9368, opts->vmcuser, user);
                else
                    snprintf(opts->vmcuser, sizeof opts->vmcuser, "%s", user);
            } else {
                TRACE(TR_GENERAL,
                      "vmBackupInit: no user id and password stored for host %s; store them "
                      "with the password of the host set\n",
                      opts->vmchost);
            }
            piRecWipe(pw, sizeof pw);
        }
    }
    if (backup || vstorRestore) {
        // The first gap found is the one reported, in the order host, password, user. With the
        // host set, a password of "****" and no stored one, message 9280 names VMCPW.
        const char *missing = !opts->vmchost[0]           ? "VMCHOST"
                              : !passwordSet(opts->vmcpw) ? "VMCPW"
                              : !opts->vmcuser[0]         ? "VMCUSER"
                                                          : nullptr;
        if (missing) {
            nlprintf(9280, missing);
            return 109;
        }
    }
    char *work = static_cast<char *>(VUD_MALLOC(1025));
    if (work == nullptr)
        return 102;
    VUD_FREE(work);
    if (backup) {
        if (needsFramework)
            TRACE(TR_GENERAL, "vmBackupInit: the VM backup framework is not installed\n");
        return RC_NOT_SUPPORTED;
    }
    if (fileQuery || vstorRestore)
        return RC_NOT_SUPPORTED;
    return 0;
}

// Mounts one VM and returns 0, 906 or the mount program's failing code. Session and options must
// not be null. The program may run once, or twice with T_RETRY, and a final failure goes through
// vmEndOffloadMount before the entry is marked with 4394.
int vmStartOffloadMount(Sess_o *session, dsVmEntry_t *entry, int type) {
    const clientOptions *opts = session->options;
    if (unsupportedMount(opts, type))
        return RC_NOT_SUPPORTED;
    nlprintf(12087, entry->nodeName);
    Command cmd;
    head(cmd, opts);
    cmd.add("-a");
    cmd.add(std::string("ipaddr:") + entry->hostAddress);
    cmd.add("-r");
    if (type == TYPE_FULLVM) {
        if (mkdir(entry->fullVmDir, 0700) != 0 && errno != EEXIST)
            TRACE(TR_GENERAL, "vmStartOffloadMount: cannot create %s: %s\n", entry->fullVmDir,
                  strerror(errno));
        cmd.add(std::string(entry->fullVmDir) + "\\BACKUP_CURRENT");
        cmd.add("-t");
        cmd.add("fullvm");
        // Set before the program runs, because vmEndOffloadMount reads it after a failure to
        // decide whether an unmount command is needed.
        entry->backupType = TYPE_FULLVM;
    } else {
        cmd.add(entry->fileLevelDir);
        cmd.add("-t");
        cmd.add("file");
        entry->backupType = TYPE_FILE;
    }
    // The mode goes into a copy, so that cmd stays without one and the retry below can start from
    // it with its own "-m nbd".
    Command first = cmd;
    transport(first, opts->vmbackvcbtransport);
    int rc = showAndRun(first, opts);
    if (rc == 0)
        return 0;
    if (opts->vmbackvcbtransport == T_RETRY) {
        nlprintf(11281, rc);
        pkPrintf(0, "Mount command failed. Retry #1...\n");
        pkPrintf(0, "Retry mount command using Network Base Disk Access.\n");
        // Clears what the failed attempt may have left before the second one. For a file-level
        // entry this runs an unmount command; its result is ignored.
        vmEndOffloadMount(session, entry);
        entry->backupType = type == TYPE_FULLVM ? TYPE_FULLVM : TYPE_FILE;
        nlprintf(12087, entry->nodeName);
        Command retry = cmd;
        retry.add("-m");
        retry.add("nbd");
        rc = showAndRun(retry, opts);
        if (rc == 0)
            return 0;
    }
    vmEndOffloadMount(session, entry);
    entry->finalRcInternal = RC_MOUNT_FAILED;
    // The code of the last run: exit codes 5 and then 7 under T_RETRY return 7.
    return rc;
}

// Relies on the backupType that vmStartOffloadMount stored. A full-VM entry gets the message and 0
// without starting anything; a file-level entry is unmounted with -U and returns the program's
// code.
int vmEndOffloadMount(Sess_o *session, dsVmEntry_t *entry) {
    const clientOptions *opts = session->options;
    if (unsupportedMount(opts, static_cast<int>(entry->backupType)))
        return RC_NOT_SUPPORTED;
    nlprintf(12091, entry->nodeName);
    if (entry->backupType == TYPE_FULLVM)
        return 0;
    Command cmd;
    head(cmd, opts);
    cmd.add("-U");
    cmd.add(entry->fileLevelDir);
    return showAndRun(cmd, opts);
}

// Builds the volume list once: an entry that already has a list is left as it is and returns 0.
// The new list belongs to the entry, which keeps what was gathered so far if memory runs out
// midway.
int vmGetVMAllLocal(Sess_o *session, dsVmEntry_t *entry) {
    if (entry->fsList)
        return 0;
    entry->fsList = new_LinkedList(dsVmFSEntryFreeEnum, 0);
    if (entry->fsList == nullptr)
        return 102;
    nlprintf(12090, entry->nodeName, entry->lettersDir);
    LinkedList_t *names = nullptr;
    if (psFileEnumEntries(entry->lettersDir, "*", 0, &names, 0) != 0 || names == nullptr)
        return 0; // a directory that cannot be read counts as empty
    uint32_t n = llGetNumItems(names);
    for (uint32_t i = 0; i < n; ++i) {
        const char *path = static_cast<const char *>(llGetItemAt(names, i)->data);
        // Works for a bare name as well as a full path: "/stage/C" and "C" both give "C".
        const char *name = strrchr(path, '/') ? strrchr(path, '/') + 1 : path;
        if (strlen(name) != 1 || name[0] < 'A' || name[0] > 'Z')
            continue;
        dsVmFsEntry_t *fs = static_cast<dsVmFsEntry_t *>(VUD_MALLOC(sizeof(dsVmFsEntry_t)));
        if (fs == nullptr) {
            delete_LinkedList(names);
            return 102;
        }
        memset(fs, 0, sizeof *fs);
        fs->fsName[0] = name[0];
        snprintf(fs->fsAccess, sizeof fs->fsAccess, "%s\\%s", entry->lettersDir, name);
        char node[255];
        snprintf(node, sizeof node, "%s", entry->nodeName);
        if (TEST_VMBACKUPTEST1.set)
            if (char *dot = strchr(node, '.'))
                *dot = '\0';
        // For node "guest" and volume "C" this builds "\\guest\C$", which lower() turns into
        // "\\guest\c$". fsAccess keeps the capital letter, since it names a real directory on a
        // case-sensitive file system.
        snprintf(fs->fsZimFS, sizeof fs->fsZimFS, "\\\\%s\\%s$", node, name);
        lower(fs->fsZimFS);
        if (llInsertAtBottom(entry->fsList, fs) == nullptr) {
            VUD_FREE(fs);
            delete_LinkedList(names);
            return 102;
        }
        // A failure here is traced and the volume still stays in fsList, so the domain list can
        // hold fewer names than the volume list.
        if (optAddDomainEntry(session->options, fs->fsZimFS, &entry->domainList) != 0)
            TRACE(TR_GENERAL, "vmGetVMAllLocal: %s not added to the domain list\n", fs->fsZimFS);
    }
    delete_LinkedList(names);
    return 0;
}

// On success *access points into the entry's own list: the caller must not free it, and it is
// valid as long as that list lives. On 109 or 124 *access is not written.
int vmGetVmFsAccess(dsVmEntry_t *entry, const char *fsName, char **access) {
    if (entry == nullptr || entry->fsList == nullptr || fsName == nullptr || access == nullptr)
        return 109;
    const char *found = nullptr;
    uint32_t n = llGetNumItems(entry->fsList);
    for (uint32_t i = 0; i < n; ++i) {
        const dsVmFsEntry_t *fs = static_cast<const dsVmFsEntry_t *>(llGetItemAt(entry->fsList, i)->data);
        // There is no break, so the search goes on and a later entry with the same name replaces
        // an earlier one.
        if (strcasecmp(fs->fsZimFS, fsName) == 0)
            found = fs->fsAccess;
    }
    if (found == nullptr)
        return 124;
    *access = const_cast<char *>(found);
    return 0;
}

namespace {

// The quoted tokens of a catalog line: false when two cannot be read.
bool twoTokens(const std::string &line, std::string *key, std::string *value) {
    // Each step passes npos on when the one before found nothing. Without that, npos + 1 would
    // wrap to 0 and the search would start again at the first quote. The line "config.host"
    // "esx7", quotes included, gives the key config.host and the value esx7.
    size_t a = line.find('"');
    size_t b = a == std::string::npos ? a : line.find('"', a + 1);
    size_t c = b == std::string::npos ? b : line.find('"', b + 1);
    size_t d = c == std::string::npos ? c : line.find('"', c + 1);
    if (d == std::string::npos)
        return false;
    *key = line.substr(a + 1, b - a - 1);
    *value = line.substr(c + 1, d - c - 1);
    return true;
}

} // namespace

// Starts from default words, replaces those the catalog or the directory size can supply, and
// joins them with backslashes. A missing catalog is not an error. On success the caller owns
// *detail and must free it with the matching memory function.
int vmGetVmDetailInfo(dsVmEntry_t *entry, char **detail) {
    if (entry == nullptr || detail == nullptr)
        return 109;
    std::string name = "VMNAME", host = "HOSTSERVER", size = "0000", id = "VMID",
                stamp = "TIMESTAMP";
    std::string catalog = std::string(entry->fullVmDir) + "\\BACKUP_CURRENT\\catalog";
    if (FILE *f = fopen(catalog.c_str(), "r")) {
        char buffer[4096];
        while (fgets(buffer, sizeof buffer, f)) {
            std::string key, value;
            if (!twoTokens(buffer, &key, &value))
                continue;
            // Keys match by substring and the first branch that fits wins, so a key holding both
            // "host" and "uuid" sets the host. If several lines match the same field, the last one
            // counts.
            if (key.find("host") != std::string::npos)
                host = value;
            else if (key.find("uuid") != std::string::npos)
                id = value;
            else if (key.find("display_name") != std::string::npos)
                name = value;
            else if (key.find("timestamp") != std::string::npos)
                stamp = value;
        }
        fclose(f);
    }
    unsigned long long bytes = 0, files = 0;
    std::string dir = std::string(entry->fullVmDir) + "\\BACKUP_CURRENT";
    // When the directory cannot be measured, the size keeps its default "0000".
    if (psFileGetDirSize(dir.c_str(), &bytes, &files) == 0)
        size = std::to_string(bytes);
    std::string text = "\\1\\1\\ZIM\\FULL\\" + name + "\\" + entry->hostAddress + "\\" + host +
                       "\\" + size + "\\" + id + "\\" + stamp + "\\";
    char *out = static_cast<char *>(VUD_MALLOC(text.size() + 1));
    if (out == nullptr) {
        nlprintf(5250, "vmGetVmDetailInfo", "no memory for the detail text", 102, trSrcFile,
                 __LINE__);
        return 102;
    }
    memcpy(out, text.c_str(), text.size() + 1);
    *detail = out;
    return 0;
}

// path is both input and output and must have room for 1024 bytes. Text in it is the base
// directory; if it is empty, vmbackdir is used. It is overwritten only on success.
int vmGetRestoreDestination(Sess_o *session, const char *vmName, char *path, int noDateDir) {
    if (session == nullptr || session->options == nullptr || vmName == nullptr || path == nullptr)
        return 109;
    clientOptions *opts = session->options;
    defaultBackDir(opts);
    char date[64] = "";
    if (!noDateDir) {
        time_t now = time(nullptr);
        struct tm t;
        localtime_r(&now, &t);
        // The precision pads to at least two digits and does not cut the year, so the parts look
        // like 2026_12_17[09-00-00].
        snprintf(date, sizeof date, "RESTORE_DATE_%2.2d_%2.2d_%2.2d[%2.2d-%2.2d-%2.2d]",
                 t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    }
    std::string old = path;
    std::string base = old.empty() ? std::string(opts->vmbackdir) : old;
    // One trailing slash is dropped, so "/restore/" and "/restore" lead to the same result. The
    // old text is known not to be empty here, which back() requires.
    if (!old.empty() && base.back() == '/')
        base.pop_back();
    const char *name = vmName[0] == '/' ? vmName + 1 : vmName;
    // With base "/stage" and VM "/guest7" this gives "/stage\fullvm\guest7\"; the date directory
    // and a closing slash follow unless noDateDir is set.
    std::string result = base + "\\fullvm\\" + name + "\\" + date;
    if (!noDateDir)
        result += "/";
    // At most 1023 characters fit beside the terminator; a longer result leaves path unchanged.
    if (result.size() >= 1024)
        return 109;
    memcpy(path, result.c_str(), result.size() + 1);
    return 0;
}

// rmdir removes empty directories only, so anything that still holds data stays and is just
// traced. The two subdirectories come before the base, and the result is 0 in any case.
int vmBackupEnd(Sess_o *session) {
    const clientOptions *opts = session->options;
    std::string base = opts->vmbackdir;
    for (const std::string &dir : {base + "\\filelevel", base + "\\fullvm", base}) {
        if (rmdir(dir.c_str()) != 0)
            TRACE(TR_GENERAL, "vmBackupEnd: %s not removed: %s\n", dir.c_str(), strerror(errno));
    }
    size_t cut = base.rfind('\\');
    // The part before the last backslash is tried as well, if it is longer than two characters. A
    // base such as "/stage" has no backslash and skips this step.
    if (cut != std::string::npos && cut > 2) {
        std::string parent = base.substr(0, cut);
        if (rmdir(parent.c_str()) != 0)
            TRACE(TR_GENERAL, "vmBackupEnd: %s not removed: %s\n", parent.c_str(), strerror(errno));
    }
    return 0;
}

int vmBackupVM(void *) {
    TRACE(TR_ENTER, "vmBackupVM() Entry.\n");
    TRACE(TR_EXIT, "vmBackupVM() Exit, rc = %d.\n", RC_NOT_SUPPORTED);
    return RC_NOT_SUPPORTED;
}

int vmRestoreVM(void *, RestoreSpec_t *) {
    TRACE(TR_ENTER, "vmRestoreVM() Entry.\n");
    TRACE(TR_EXIT, "vmRestoreVM() Exit, rc = %d.\n", RC_NOT_SUPPORTED);
    return RC_NOT_SUPPORTED;
}

// Free callback of the volume lists; an entry holds its texts in its own fields, so one free
// releases it all.
void dsVmFSEntryFreeEnum(void *entry) {
    if (entry)
        VUD_FREE(entry);
}

// Free callback of the VM list, also usable on a single entry. It releases the volume list, the
// domain list and the block itself, so the entry must come from VUD_MALLOC and not from the stack.
// The lists go first, because their pointers are read from the entry.
void dsVmVMEntryFreeEnum(void *entry) {
    if (entry == nullptr)
        return;
    dsVmEntry_t *e = static_cast<dsVmEntry_t *>(entry);
    if (e->fsList)
        delete_LinkedList(e->fsList);
    optFreeDomainList(e->domainList);
    VUD_FREE(e);
}
