/*
 * Lists, mounts and dismounts Pellborn snapshots by running shell scripts and reading the files
 * they write. Listing and mounting fetch the stored credentials, split the repository location,
 * reserve an output file in a private directory, run a script with the password on its standard
 * input, then parse and delete the file. A mount takes two scripts: the first yields an iSCSI
 * target, the second the mount point of that target. The result goes into the caller's
 * plbVmEntry_t, together with the user id and password that the later dismount reads from it.
 * Local password copies are wiped once they are no longer needed.
 */
#include "snapshot/pellborn.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/guarded_memory.h"
#include "foundation/script_result.h"
#include "messages/trace.h"
#include "options/domain_lists.h"
#include "platform/install_paths.h"
#include "platform/processes.h"
#include "session/password_access.h"
#include "session/password_file.h"
#include "session/session_object.h"
#include "taskstatus/plugin_records.h"

extern char **environ;

static const char trSrcFile[] = __FILE_NAME__;

// searchFile compares this with a whole token, so the inner blanks and the trailing one are part
// of the match.
const char PLB_ALREADY_MOUNTED[] = "PLBSC7255E   Already mounted ";
const char PLB_STORED_FORM[] = "domain:userid";

namespace {

// Strips blanks only; tabs and line ends stay.
std::string trim(const std::string &s) {
    size_t b = s.find_first_not_of(' ');
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(' ');
    return s.substr(b, e - b + 1);
}

// The non-empty runs between separators.
std::vector<std::string> tokens(const char *line, const char *separators) {
    std::vector<std::string> out;
    const char *p = line;
    while (*p != '\0') {
        // Runs of separators count as one, so an empty column leaves no token and does not hold
        // its place.
        size_t skip = strspn(p, separators);
        p += skip;
        if (*p == '\0')
            break;
        size_t n = strcspn(p, separators);
        out.emplace_back(p, n);
        p += n;
    }
    return out;
}

bool hasControl(const std::string &s) {
    // The unsigned type matters: bytes from 0x80 up, as in UTF-8 names, would be negative in a
    // signed char and be taken for control characters.
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f)
            return true;
    return false;
}

// A null b never matches, so a listing filtered by a null policy or client finds nothing.
bool iequal(const std::string &a, const char *b) {
    return b != nullptr && strcasecmp(a.c_str(), b) == 0;
}

// One trailing newline or carriage return off.
void chop(char *line) {
    size_t n = strlen(line);
    if (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r'))
        line[n - 1] = '\0';
}

// Applied to the target name that the expose script printed, before that name becomes an argument
// of the next script and part of a search marker.
bool validTarget(const std::string &t) {
    if (t.empty() || t.size() >= PLB_TEXT_SIZE)
        return false;
    for (unsigned char c : t)
        if (!isalnum(c) && c != '.' && c != '-' && c != '_')
            return false;
    return true;
}

// Refuses text that does not fit and leaves the field alone, so a name is never stored cut.
bool copyText(char *field, size_t size, const std::string &text) {
    if (text.size() >= size)
        return false;
    memcpy(field, text.c_str(), text.size() + 1);
    return true;
}

void diagnoseCredentials(const char *server, const char *userId) {
    trLogDiagMsg(trSrcFile, __LINE__, TR_GENERAL,
                 "Pellborn Server User and Password for PLBServer<%s> Pellborn Userid <%s> could "
                 "not be read from encrypted pwd file\n",
                 server, userId);
    trLogDiagMsg(trSrcFile, __LINE__, TR_GENERAL,
                 "Use vudc SET PASSWORD -type=Pellborn 'Pellborn hostname' 'userid' 'password' to "
                 "save encrypted password.\n");
}

} // namespace

// ---------------------------------------------------------------------------
// The helper

psPellbornHlpr *psPellbornHlpr::instance(const char *server, int *rc) {
    // Makes a new object on each call and keeps no reference to it, so the caller has to delete
    // it. With a non-null rc the reason for a null result is stored there: the code of psGetBADir,
    // or 102 for no memory.
    TRACE(TR_ENTER, "Enter: function %s()\n", "psPellbornHlpr::instance");
    char dir[PATH_MAX];
    int got = psGetBADir(dir, sizeof dir);
    if (rc != nullptr)
        *rc = got;
    if (got != 0)
        return nullptr;
    TRACE(TR_SNAPSHOT, "psPellbornHlpr::instance(): installation directory %s.\n", dir);
    psPellbornHlpr *h = new (std::nothrow) psPellbornHlpr;
    if (h == nullptr) {
        if (rc != nullptr)
            *rc = 102;
        return nullptr;
    }
    h->installDir = dir;
    h->productDir = h->installDir + "Pellborn";
    h->server = server != nullptr ? server : "";
    return h;
}

psPellbornHlpr::~psPellbornHlpr() {
    // rmdir removes only an empty directory, so the methods have to unlink their output files and
    // the _rc files beside them first.
    if (!privateDir.empty())
        rmdir(privateDir.c_str());
}

std::string psPellbornHlpr::script(const char *name) const {
    return installDir + "/" + name;
}

bool psPellbornHlpr::newOutputFile(std::string *name) {
    // The directory is made on first use and shared by later calls. mkdtemp creates it for the
    // owner alone, so the _rc name that callers derive from the file name needs no reservation of
    // its own.
    if (privateDir.empty()) {
        std::string tmpl = tempParent + "/RepositoryInfoXXXXXX";
        // mkdtemp writes the final name over the X characters, so it needs a writable, terminated
        // copy.
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) == nullptr) {
            TRACE(TR_SNAPSHOT, "psPellbornHlpr: no private directory under %s: %s\n",
                  tempParent.c_str(), strerror(errno));
            return false;
        }
        privateDir = buf.data();
    }
    std::string tmpl = privateDir + "/RepositoryInfoXXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    int fd = mkstemp(buf.data());
    if (fd < 0) {
        TRACE(TR_SNAPSHOT, "psPellbornHlpr: no output file: %s\n", strerror(errno));
        return false;
    }
    // The file only has to exist under its unique name; the script opens it by that name. The
    // caller unlinks it.
    close(fd);
    *name = buf.data();
    return true;
}

// Runs a program with an argument vector and no shell in between, so an argument with blanks
// arrives whole. Returns the decoded exit status, or 131 when the program could not be started or
// waited for. The password travels through standard input; callers put - in its place among the
// arguments, which keeps it out of the process list and the trace line below.
int psPellbornHlpr::run(const std::string &program, const std::vector<std::string> &args,
                        const char *password) {
    std::vector<std::string> all;
    all.push_back(program);
    all.insert(all.end(), args.begin(), args.end());
    std::string shown;
    for (const std::string &a : all)
        shown += (shown.empty() ? "" : " ") + a;
    TRACE(TR_SNAPSHOT, "Executing OS Command %s\n", shown.c_str());

    // The pipe is made even without a password: the child then reads end of file at once and does
    // not share this process's standard input.
    int fds[2] = {-1, -1};
    if (pipe2(fds, O_CLOEXEC) != 0)
        return 131;
    if (password != nullptr) {
        // Shorter than the pipe's buffer: written before the child starts,
        // it cannot block.
        std::string secret = std::string(password) + "\n";
        ssize_t written = write(fds[1], secret.data(), secret.size());
        // The temporary copy is overwritten as soon as the pipe holds the line, on the failure
        // path too.
        piRecWipe(&secret[0], secret.size());
        if (written < 0) {
            close(fds[0]);
            close(fds[1]);
            return 131;
        }
    }
    // Once no write end is open the child sees end of file after the password line; with one still
    // open a script that reads to the end would wait forever.
    close(fds[1]);
    // The pointers refer to the strings in all, which must not change until posix_spawn has
    // returned.
    std::vector<char *> argv;
    for (std::string &a : all)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy on descriptor 0 does not inherit the close-on-exec flag, so it survives the exec
    // while the pipe's own descriptors are closed in the child.
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    pid_t pid = -1;
    // Reports its error as the return value and not in errno, and does not search PATH, so program
    // has to be a path.
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[0]);
    if (rc != 0) {
        TRACE(TR_SNAPSHOT, "psPellbornHlpr: cannot start %s: %s\n", argv[0], strerror(rc));
        return 131;
    }
    int status = 0;
    // A signal can interrupt the wait; only other errors give up.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return 131;
    int result = psDecodeWaitStatus(status);
    TRACE(TR_SNAPSHOT, "psPellbornHlpr: %s returned %d.\n", argv[0], result);
    return result;
}

// password must have PLB_PASSWORD_SIZE bytes. It is wiped here on failure; after success the
// caller has to wipe it. Any failure of the lookup becomes 109, with the original code in the
// trace.
int psPellbornHlpr::getPellbornCredentials(Sess_o *session, std::string *domain,
                                           std::string *userId, char *password) {
    std::string key = server;
    // The password file is asked for the server name in upper case, so the spelling of the
    // configured name does not matter.
    for (char &c : key)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    char storedUser[PLB_PASSWORD_SIZE] = {};
    char storedPassword[PLB_PASSWORD_SIZE] = {};
    int rc = session != nullptr ? pswdFGetOtherPswd(session, key.c_str(), storedUser,
                                                    storedPassword, PSWD_TYPE_PELLBORN)
                                : 109;
    memcpy(password, storedPassword, PLB_PASSWORD_SIZE);
    piRecWipe(storedPassword, sizeof storedPassword);
    if (rc != 0 || storedUser[0] == '\0') {
        TRACE(TR_SNAPSHOT, "getPellbornCredentials(): no credentials for %s: %d.\n", key.c_str(), rc);
        diagnoseCredentials(server.c_str(), storedUser);
        piRecWipe(password, PLB_PASSWORD_SIZE);
        return 109;
    }
    // DOM:bob gives the domain DOM and the user bob. Without a colon the domain becomes a single
    // blank, which splitLocation takes as the mark for a missing domain.
    const char *colon = strchr(storedUser, ':');
    if (colon != nullptr) {
        *domain = trim(std::string(storedUser, colon - storedUser));
        *userId = trim(colon + 1);
    } else {
        *domain = " ";
        *userId = storedUser;
    }
    TRACE(TR_SNAPSHOT, "getPellbornCredentials(): server %s, domain '%s', user id %s.\n",
          server.c_str(), domain->c_str(), userId->c_str());
    return 0;
}

// Accepts three forms. srv@dom gives server srv, domain dom and repository REP; \\srv\rep gives
// server srv, repository rep and the stored domain; a bare srv gives a blank domain, repository
// REP and domainMissing set. The @ is tested first, so a location with both signs is split there.
int psPellbornHlpr::splitLocation(const char *location, const char *storedDomain,
                                  plbLocation_t *out) {
    if (location == nullptr || location[0] == '\0')
        return 109;
    std::string loc = location;
    size_t at = loc.find('@');
    if (at != std::string::npos) {
        out->server = loc.substr(0, at);
        out->domain = loc.substr(at + 1);
        out->repository = "REP";
        out->domainMissing = false;
        return 0;
    }
    if (loc.find('\\') != std::string::npos) {
        // Leading backslashes are skipped in any number. \\srv has no separator behind the server
        // and is refused with 109; in \\srv\a\b the repository is a\b.
        size_t start = loc.find_first_not_of('\\');
        size_t next = start == std::string::npos ? std::string::npos : loc.find('\\', start);
        if (next == std::string::npos) {
            TRACE(TR_SNAPSHOT, "Invalid repository name %s\n", location);
            return 109;
        }
        out->server = loc.substr(start, next - start);
        out->repository = loc.substr(next + 1);
        out->domain = storedDomain != nullptr ? storedDomain : " ";
        out->domainMissing = out->domain == " ";
        return 0;
    }
    out->server = loc;
    out->domain = " ";
    out->repository = "REP";
    out->domainMissing = true;
    return 0;
}

// Adds at most one name from a tab-separated line and returns 1 if it did. The third column is the
// policy, the fourth the client, the fifth the volume; each action needs the line to reach its own
// column, and the columns before it must match the given names without regard to case.
int psPellbornHlpr::parsePellbornCommandOutputFile(plbActionType_t action, const char *policy,
                                                   const char *client, const char *line,
                                                   std::vector<std::string> *collected) {
    if (line == nullptr || collected == nullptr)
        return 0;
    std::vector<std::string> f = tokens(line, "\t");
    auto add = [&](const std::string &name) {
        if (name.empty() || hasControl(name))
            return 0;
        // Listings repeat a policy on many lines, so a name already held is dropped. This
        // comparison is exact, unlike the filters below, and the order of first appearance is
        // kept.
        for (const std::string &held : *collected)
            if (held == name)
                return 0;
        collected->push_back(name);
        return 1;
    };
    if (f.size() < 3)
        return 0;
    std::string pol = trim(f[2]);
    if (action == PLB_POLICIES)
        return add(pol);
    if (!iequal(pol, policy))
        return 0;
    if (f.size() < 4)
        return 0;
    std::string cli = trim(f[3]);
    // This entry is left out of both the client and the volume listing.
    if (iequal(cli, "SAN_Layout"))
        return 0;
    if (action == PLB_CLIENTS)
        return add(cli);
    if (!iequal(cli, client))
        return 0;
    if (f.size() < 5)
        return 0;
    return add(trim(f[4]));
}

// Runs the listing script and returns the distinct names of one level as an array to be released
// with plbFreeNames. *names is written only when something was found. The script's own result is
// merely traced; what counts is whether its output holds matching names.
int psPellbornHlpr::getPellbornInformation(Sess_o *session, plbActionType_t action, char ***names,
                                           int *count, const char *location, const char *policy,
                                           const char *client) {
    if (names == nullptr || count == nullptr)
        return 109;
    std::string domain, userId;
    char password[PLB_PASSWORD_SIZE] = {};
    int rc = getPellbornCredentials(session, &domain, &userId, password);
    if (rc != 0 || userId.empty() || password[0] == '\0') {
        diagnoseCredentials(server.c_str(), userId.c_str());
        piRecWipe(password, sizeof password);
        return 109;
    }
    plbLocation_t loc;
    rc = splitLocation(location, domain.c_str(), &loc);
    if (rc != 0) {
        piRecWipe(password, sizeof password);
        return rc;
    }
    std::string out;
    if (!newOutputFile(&out)) {
        piRecWipe(password, sizeof password);
        return 102;
    }
    // The file that DisplayShellRC is given when the listing yields nothing; it is unlinked on the
    // other paths.
    std::string rcFile = out + "_rc";
    std::vector<std::string> args;
    if (TEST_PELLBORN_SHELL.set)
        args.push_back("-v");
    // Server and domain travel as one argument after -Z.
    for (const std::string &a :
         {std::string("-i"), server, std::string("-u"), userId, std::string("-p"), std::string("-"),
          std::string("-Z"), loc.server + "  " + loc.domain, std::string("-Q"), loc.repository,
          std::string("-o"), out})
        args.push_back(a);
    rc = run(script("getPellbornSnapshots.sh"), args, password);
    piRecWipe(password, sizeof password);
    TRACE(TR_SNAPSHOT, "getPellbornInformation(): the listing returned %d.\n", rc);

    *count = 0;
    std::vector<std::string> collected;
    FILE *f = fopen(out.c_str(), "r");
    // No readable output file counts as an empty listing: 0 with a count of 0.
    if (f == nullptr) {
        unlink(out.c_str());
        unlink(rcFile.c_str());
        return 0;
    }
    char line[1023];
    while (fgets(line, sizeof line, f) != nullptr) {
        chop(line);
        parsePellbornCommandOutputFile(action, policy, client, line, &collected);
    }
    fclose(f);
    unlink(out.c_str());
    if (!collected.empty()) {
        unlink(rcFile.c_str());
        char **array = static_cast<char **>(VUD_CALLOC(collected.size(), sizeof(char *)));
        if (array == nullptr)
            return 102;
        for (size_t i = 0; i < collected.size(); ++i) {
            array[i] = static_cast<char *>(VUD_MALLOC(collected[i].size() + 1));
            if (array[i] == nullptr) {
                // Only the i entries before the failed one are filled, so only those are released
                // along with the array.
                plbFreeNames(array, static_cast<int>(i));
                return 102;
            }
            memcpy(array[i], collected[i].c_str(), collected[i].size() + 1);
        }
        *names = array;
        *count = static_cast<int>(collected.size());
        return 0;
    }
    DisplayShellRC(rcFile.c_str());
    unlink(rcFile.c_str());
    // A location without a domain gets its own code, so the caller can tell that cause from an
    // empty result.
    return loc.domainMissing ? PLB_RC_NO_DOMAIN : -1;
}

// Drops the first character, lowers letters and turns everything else but digits into -, so
// /Data/db_1 becomes data-db-1. Distinct volumes can share a key: /a_b and /a-b both give a-b.
std::string psPellbornHlpr::volumeKey(const char *volume) {
    std::string key;
    if (volume == nullptr || volume[0] == '\0')
        return key;
    for (const char *p = volume + 1; *p != '\0'; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        key += isalnum(c) ? static_cast<char>(tolower(c)) : '-';
    }
    return key;
}

// Looks for a token equal to key and returns the token after it, or an empty string when key is
// last. Blanks are not separators: ISCSI:t1 gives t1, while a blank behind the colon would stay in
// the value.
bool psPellbornHlpr::searchFile(const char *key, const char *line, std::string *value) {
    if (key == nullptr || line == nullptr)
        return false;
    std::vector<std::string> t = tokens(line, ":\t\n");
    for (size_t i = 0; i < t.size(); ++i) {
        TRACE(TR_SNAPSHOT_DETAIL, "comparing '%s' to '%s'\n", t[i].c_str(), key);
        if (t[i] == key) {
            if (value != nullptr)
                *value = i + 1 < t.size() ? t[i + 1] : "";
            return true;
        }
    }
    return false;
}

// Makes sure that mounts go below a directory only this user can enter.
int psPellbornHlpr::ensureMountRoot() {
    if (mkdir(mountRoot.c_str(), 0700) != 0 && errno != EEXIST)
        return 131;
    struct stat st;
    // lstat does not follow a symbolic link, so a link in this place fails the directory test even
    // if it leads to a directory.
    if (lstat(mountRoot.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        TRACE(TR_SNAPSHOT, "The mount root %s is not a directory of ours.\n", mountRoot.c_str());
        return 131;
    }
    // The mask includes the set-id and sticky bits, so those are cleared as well.
    if ((st.st_mode & 07777) != 0700 && chmod(mountRoot.c_str(), 0700) != 0)
        return 131;
    return 0;
}

// Exposes the latest snapshot of a volume as an iSCSI target, mounts that target and records the
// result in entry. Arguments are checked before the credentials are read. A failed script or an
// unusable output ends the call before entry gets a file system, though the empty list made for it
// may remain.
int psPellbornHlpr::executePLBMountVolume(Sess_o *session, plbVmEntry_t *entry,
                                          const char *location, const char *policy, char *client,
                                          const char *volume, plbMountOperationType_t operation,
                                          const char *targetBase) {
    if (policy == nullptr || policy[0] == '\0') {
        TRACE(TR_SNAPSHOT, "error: failed to get Pellborn Policy Selected.\n");
        return 113;
    }
    if (client == nullptr || client[0] == '\0') {
        TRACE(TR_SNAPSHOT, "error: failed to get Pellborn Server Selected.\n");
        return 113;
    }
    if (volume == nullptr || volume[0] == '\0') {
        TRACE(TR_SNAPSHOT, "error: failed to get Pellborn Volumes Selected.\n");
        return 113;
    }
    // Changes the caller's string in place, so the caller sees the underscores too, also when a
    // later step fails.
    for (char *p = client; *p != '\0'; ++p)
        if (*p == ' ')
            *p = '_';
    if (location == nullptr || location[0] == '\0') {
        TRACE(TR_SNAPSHOT, "error: Input Repository Directory is Null.\n");
        return 113;
    }
    if (entry == nullptr)
        return 113;
    std::string key = volumeKey(volume);
    if (entry->vmFSListP == nullptr) {
        // Created with the function that frees its items, so the list owns the entries added
        // below.
        entry->vmFSListP = new_LinkedList(dsLinuxFSEntryFreeEnum, 0);
        if (entry->vmFSListP == nullptr)
            return 102;
    }
    std::string domain, userId;
    char password[PLB_PASSWORD_SIZE] = {};
    int rc = getPellbornCredentials(session, &domain, &userId, password);
    if (rc != 0 || userId.empty() || password[0] == '\0') {
        diagnoseCredentials(server.c_str(), userId.c_str());
        piRecWipe(password, sizeof password);
        return 109;
    }
    // Failures from here on leave through this, so the local password is wiped; the success path
    // wipes it itself.
    auto fail = [&](int code) {
        piRecWipe(password, sizeof password);
        return code;
    };
    plbLocation_t loc;
    rc = splitLocation(location, domain.c_str(), &loc);
    if (rc != 0)
        return fail(rc);
    if (operation != PLB_MOUNT)
        return fail(113);

    std::string out;
    if (!newOutputFile(&out))
        return fail(102);
    std::string rcFile = out + "_rc";
    std::string base = targetBase != nullptr ? targetBase : "";
    std::vector<std::string> args;
    if (TEST_PELLBORN_SHELL.set)
        args.push_back("-v");
    for (const std::string &a :
         {std::string("-i"), server, std::string("-u"), userId, std::string("-p"), std::string("-"),
          std::string("-t"), base + key, std::string("-P"), std::string(policy), std::string("-A"),
          std::string("last snapshot"), std::string("-V"), std::string(volume), std::string("-S"),
          std::string(client), std::string("-Z"), loc.server + " " + loc.domain,
          std::string("-Q"), loc.repository, std::string("-o"), out})
        args.push_back(a);
    rc = run(script("exposePellbornSnapshot.sh"), args, password);
    // Unlike in the listing, a non-zero result ends the operation and is passed on unchanged.
    if (rc != 0) {
        unlink(out.c_str());
        unlink(rcFile.c_str());
        return fail(rc);
    }

    bool mounted = false;
    std::string target;
    FILE *f = fopen(out.c_str(), "r");
    if (f != nullptr) {
        char line[1023];
        while (fgets(line, sizeof line, f) != nullptr) {
            // Ends the reading at once and later outranks a target found on an earlier line.
            if (searchFile(PLB_ALREADY_MOUNTED, line, nullptr)) {
                mounted = true;
                break;
            }
            std::string value;
            // Both marks must stand on the same line. Reading goes on after a match, so the last
            // such line decides.
            if (searchFile("snapshot volume path ", line, nullptr) &&
                searchFile("ISCSI", line, &value) && !value.empty()) {
                char buf[PLB_TEXT_SIZE];
                snprintf(buf, sizeof buf, "%s", value.c_str());
                // The newline is already gone as a separator; this takes off a carriage return
                // before it.
                chop(buf);
                target = buf;
            }
        }
        fclose(f);
    }
    unlink(out.c_str());
    if (!mounted && target.empty())
        DisplayShellRC(rcFile.c_str());
    unlink(rcFile.c_str());
    if (mounted)
        return fail(PLB_RC_ALREADY_MOUNTED);
    if (target.empty())
        return fail(loc.domainMissing ? PLB_RC_NO_DOMAIN : 131);
    if (!validTarget(target)) {
        TRACE(TR_SNAPSHOT, "The expose output names an invalid iSCSI target.\n");
        return fail(131);
    }

    std::string out2;
    if (!newOutputFile(&out2))
        return fail(102);
    std::string rcFile2 = out2 + "_rc";
    if (ensureMountRoot() != 0) {
        unlink(out2.c_str());
        return fail(131);
    }
    args.clear();
    if (TEST_PELLBORN_SHELL.set)
        args.push_back("-v");
    for (const std::string &a : {std::string("-i"), server, std::string("-t"), target,
                                 std::string("-m"), mountRoot, std::string("-o"), out2})
        args.push_back(a);
    // This script needs no password. Its result is only traced, because the mount point found in
    // the output decides between success and failure.
    rc = run(script("iscsiMount.sh"), args, nullptr);
    TRACE(TR_SNAPSHOT, "executePLBMountVolume(): iscsiMount.sh returned %d.\n", rc);

    // The mount point: after "<target>]", a path under the mount root up to
    // the next "]".
    std::string mountPoint;
    f = fopen(out2.c_str(), "r");
    if (f != nullptr) {
        char line[1023];
        // With target t1 and mount root /r, the line t1] [/r/v1] yields the mount point /r/v1.
        std::string marker = target + "]";
        while (mountPoint.empty() && fgets(line, sizeof line, f) != nullptr) {
            const char *at = strstr(line, marker.c_str());
            if (at == nullptr)
                continue;
            const char *path = strstr(at + marker.size(), mountRoot.c_str());
            if (path == nullptr)
                continue;
            const char *end = strchr(path, ']');
            if (end == nullptr)
                continue;
            std::string candidate(path, end - path);
            // Comparing with the root plus a slash refuses a sibling such as /r2/v1, and the test
            // for .. refuses a path that climbs out of the root again.
            if (candidate.compare(0, mountRoot.size() + 1, mountRoot + "/") == 0 &&
                candidate.find("..") == std::string::npos && !hasControl(candidate) &&
                candidate.size() < PLB_TEXT_SIZE)
                mountPoint = candidate;
        }
        fclose(f);
    }
    unlink(out2.c_str());
    if (mountPoint.empty()) {
        DisplayShellRC(rcFile2.c_str());
        unlink(rcFile2.c_str());
        TRACE(TR_SNAPSHOT, "Unable to find mounted volume %s%s\n", base.c_str(), key.c_str());
        return fail(131);
    }
    unlink(rcFile2.c_str());

    plbFsEntry_t *fs = static_cast<plbFsEntry_t *>(VUD_CALLOC(1, sizeof(plbFsEntry_t)));
    if (fs == nullptr)
        return fail(102);
    if (!copyText(fs->fsName, sizeof fs->fsName, volume) ||
        !copyText(fs->fsZimFS, sizeof fs->fsZimFS, volume) ||
        !copyText(fs->fsAccess, sizeof fs->fsAccess, mountPoint) ||
        !copyText(fs->iscsiTarget, sizeof fs->iscsiTarget, target)) {
        VUD_FREE(fs);
        return fail(109);
    }
    // Once inserted, fs belongs to the list, so the 109 exit further down must not free it.
    if (entry->vmFSListP->InsertAtBottom(entry->vmFSListP, fs) == nullptr) {
        VUD_FREE(fs);
        return fail(102);
    }
    // The node name: a host name up to its first ".", an address whole.
    std::string node = client;
    in_addr a4;
    in6_addr a6;
    // Only a host name is cut, host1.example.com to host1; cutting an address at its first dot
    // would leave just its first number.
    if (inet_pton(AF_INET, client, &a4) != 1 && inet_pton(AF_INET6, client, &a6) != 1) {
        size_t dot = node.find('.');
        if (dot != std::string::npos)
            node.resize(dot);
    }
    if (!copyText(entry->zimNodeName, sizeof entry->zimNodeName, node) ||
        !copyText(entry->plbUserId, sizeof entry->plbUserId, userId))
        return fail(109);
    // The old password is wiped and the whole field replaced, so nothing of a longer one remains.
    // The copy reads as many bytes as the field has, so the field must not be larger than
    // PLB_PASSWORD_SIZE.
    piRecWipe(entry->plbPassword, sizeof entry->plbPassword);
    memcpy(entry->plbPassword, password, sizeof entry->plbPassword);
    piRecWipe(password, sizeof password);
    // The volume is mounted by now, so a failure to extend the domain list is traced and does not
    // change the result.
    if (session != nullptr && session->options != nullptr &&
        optAddDomainEntry(session->options, volume, &entry->vmDomainList) != 1)
        TRACE(TR_SNAPSHOT, "executePLBMountVolume(): %s not added to the domain list.\n", volume);
    return 0;
}

// Uses the user id and password that executePLBMountVolume left in entry, so it has to run before
// dsLinuxVMEntryFreeEnum. The file system list of the entry is not changed.
int psPellbornHlpr::disMountPlbVolume(plbVmEntry_t *entry, const char *iscsiTarget) {
    if (entry == nullptr || iscsiTarget == nullptr || iscsiTarget[0] == '\0') {
        TRACE(TR_SNAPSHOT, "error: failed to get Pellborn Volumes Selected.\n");
        return 113;
    }
    std::vector<std::string> args;
    if (TEST_PELLBORN_SHELL.set)
        args.push_back("-v");
    for (const std::string &a : {std::string("-i"), server, std::string("-u"),
                                 std::string(entry->plbUserId), std::string("-p"),
                                 std::string("-"), std::string("-t"), std::string(iscsiTarget)})
        args.push_back(a);
    int rc = run(script("unMountForZIM.sh"), args, entry->plbPassword);
    if (rc != 0)
        TRACE(TR_SNAPSHOT, "error: Pellborn shell dismount command failed!!\n");
    return rc;
}

// Runs the mount script in its dismount form, where -u takes no value, and needs no credentials.
int psPellbornHlpr::disMountPlbVolume(const char *mountPoint) {
    if (mountPoint == nullptr || mountPoint[0] == '\0')
        return 113;
    std::vector<std::string> args;
    if (TEST_PELLBORN_SHELL.set)
        args.push_back("-v");
    for (const std::string &a :
         {std::string("-i"), server, std::string("-t"), std::string(mountPoint), std::string("-u")})
        args.push_back(a);
    int rc = run(script("iscsiMount.sh"), args, nullptr);
    // Tried whatever the script returned. A failure here is only traced, since the return value is
    // that of the script.
    if (umount2(mountPoint, 0) != 0)
        TRACE(TR_SNAPSHOT, "disMountPlbVolume(): umount of %s: errno %d.\n", mountPoint, errno);
    return rc;
}

// Builds a name from the current second, the policy and the VM name, and stores it in three fields
// of entry. It creates no directory.
int psPellbornHlpr::getStagingDirectory(plbVmEntry_t *entry) {
    if (entry == nullptr) {
        TRACE(TR_SNAPSHOT, "error: vmEntry is null.\n");
        return 109;
    }
    char stamp[32];
    snprintf(stamp, sizeof stamp, "PLBTS%lu", static_cast<unsigned long>(time(nullptr)));
    std::string name = std::string("zimPellborn") + stamp + "PLBPol" + entry->plbPolicyName +
                       "PLBVol" + entry->vmName;
    // At second 100, policy P-1 and VM Vm_2 give zimpellbornplbts100plbpolpx1plbvolvmx2.
    for (char &c : name) {
        unsigned char u = static_cast<unsigned char>(c);
        c = isalnum(u) ? static_cast<char>(tolower(u)) : 'x';
    }
    if (name.size() >= sizeof entry->vmMountpointDirString) {
        TRACE(TR_SNAPSHOT, "getStagingDirectory(): the mount-target name is too long.\n");
        return 109;
    }
    copyText(entry->vmMountpointDirString, sizeof entry->vmMountpointDirString, name);
    copyText(entry->vmMountpointDirStringfilelevel, sizeof entry->vmMountpointDirStringfilelevel,
             name);
    copyText(entry->vmMountpointDirStringFullVm, sizeof entry->vmMountpointDirStringFullVm, name);
    return 0;
}

// Takes null slots as well as a null array, and frees the array after its strings.
void plbFreeNames(char **names, int count) {
    if (names == nullptr)
        return;
    for (int i = 0; i < count; ++i)
        if (names[i] != nullptr)
            VUD_FREE(names[i]);
    VUD_FREE(names);
}

void dsLinuxFSEntryFreeEnum(void *item) {
    if (item != nullptr)
        VUD_FREE(item);
}

// Releases memory only and dismounts nothing, so dismounts that need the stored credentials come
// first.
void dsLinuxVMEntryFreeEnum(plbVmEntry_t *entry) {
    if (entry == nullptr)
        return;
    if (entry->vmFSListP != nullptr)
        delete_LinkedList(entry->vmFSListP);
    if (entry->vmDomainList != nullptr)
        optFreeDomainList(entry->vmDomainList);
    // Wiped before the block is freed, so the password does not stay behind in released memory.
    piRecWipe(entry->plbPassword, sizeof entry->plbPassword);
    VUD_FREE(entry);
}
