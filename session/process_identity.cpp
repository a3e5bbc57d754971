/*
 * Finds the program's absolute path, derives from that file's owner and mode whether the process
 * may use the password file, and switches the effective user id to match. psExtPConstructor fills
 * the permission record; the later calls fetch it from the system information record and do
 * nothing or answer 0 while none is there. Access that needs the owner's rights is bracketed by
 * psExtPEnable and psExtPDisable, which share the record's depth count. The remaining functions
 * check local users and end the process's services.
 */
#include "session/process_identity.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/environment.h"
#include "foundation/guarded_memory.h"
#include "fileio/file_spec.h"
#include "hsm/common/hsm_services.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "platform/stat_timeout.h"
#include "platform/system_info.h"
#include "platform/user_names.h"
#include "session/traditional_crypt.h"

#include <pwd.h>
#include <shadow.h>

static const char trSrcFile[] = __FILE_NAME__;

// stat follows symbolic links, so a link to a program passes. The S_ISREG test is needed because a
// directory can carry the execute bit too. access judges by the real user id, not the effective
// one.
static bool isExecutableFile(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The executable as the kernel records it.
static std::string kernelExePath() {
    char buf[PATH_MAX];
    // readlink writes no terminator, hence the byte held back for it. A failure gives an empty
    // string, which psWhoAmI turns into -1.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return "";
    buf[n] = '\0';
    return buf;
}

int psWhoAmI(const char *programName, char **outPath) {
    if (programName == nullptr || *programName == '\0')
        return 0;
    std::string candidate;
    // This test comes first because the owner and mode of the file found here later decide the
    // password-file rights, and the caller of a set-id program chooses both argv[0] and PATH.
    if (getauxval(AT_SECURE)) {
        candidate = kernelExePath();
    } else if (strchr(programName, '/')) {
        candidate = programName;
    } else {
        const char *path = euGetEnv("PATH");
        if (path == nullptr) {
            candidate = programName;
        } else {
            // The first directory that holds an executable regular file of
            // that name; failing that, the last one, tested below.
            std::string list = path;
            size_t start = 0;
            while (true) {
                // For "prog" and the PATH "/a::/b" the candidates are "/a/prog", "./prog" and
                // "/b/prog" in turn.
                size_t colon = list.find(':', start);
                std::string dir = list.substr(start, colon == std::string::npos ? std::string::npos
                                                                                : colon - start);
                if (dir.empty())
                    dir = ".";
                candidate = dir + "/" + programName;
                if (colon == std::string::npos || isExecutableFile(candidate))
                    break;
                start = colon + 1;
            }
        }
    }
    if (candidate.empty())
        return -1;
    // The path is joined but not normalised: "./prog" in "/home/u" becomes "/home/u/./prog".
    if (candidate[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr)
            return -1;
        candidate = std::string(cwd) + "/" + candidate;
    }
    if (!isExecutableFile(candidate)) {
        TRACE(TR_GENERAL, "psWhoAmI: %s is not an executable file\n", candidate.c_str());
        return -1;
    }
    char *copy = static_cast<char *>(VUD_MALLOC(static_cast<unsigned>(candidate.size() + 1)));
    if (copy == nullptr)
        return -1;
    memcpy(copy, candidate.c_str(), candidate.size() + 1);
    if (outPath)
        *outPath = copy;
    else
        VUD_FREE(copy);
    return 0;
}

psPermRecord_t *psExtPConstructor(char *programPath) {
    auto *rec = static_cast<psPermRecord_t *>(VUD_CALLOC(1, sizeof(psPermRecord_t)));
    if (rec == nullptr)
        return nullptr;
    rec->realUid = getuid();
    rec->realGid = getgid();
    rec->effUid = geteuid();
    rec->effGid = getegid();
    if (programPath == nullptr || *programPath == '\0')
        return rec;

    struct stat st;
    // With no file to examine, differing real and effective user ids stand in for the set-user-id
    // bit. needSwitch stays 0 and the effective id is not lowered on this path, so psExtPEnable
    // and psExtPDisable have nothing to do later.
    if (stat(programPath, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (rec->realUid != rec->effUid) {
            rec->ownerUid = rec->effUid;
            rec->ownerGid = rec->effGid;
            rec->setUid = 1;
        }
        if (rec->effUid == 0)
            rec->pswdAuthorized = 1;
        return rec;
    }

    rec->ownerUid = st.st_uid;
    rec->ownerGid = st.st_gid;
    rec->setUid = (st.st_mode & S_ISUID) ? 1 : 0;
    // For real user id 1000, a file without the set-user-id bit gives authorised 0; with the bit
    // and owner 1000 it stays 1; with the bit and owner 0 it becomes 0 and needSwitch 1. Real user
    // id 0 keeps 1 in each case.
    rec->pswdAuthorized = 1;
    if (rec->realUid != 0) {
        if (!rec->setUid) {
            rec->pswdAuthorized = 0;
        } else if (rec->ownerUid != rec->realUid) {
            rec->pswdAuthorized = 0;
            rec->needSwitch = 1;
        }
    }

    // Only the effective id is lowered; the saved one keeps the privilege for
    // the operations that raise it again.
    if (setresuid(static_cast<uid_t>(-1), rec->realUid, static_cast<uid_t>(-1)) == 0)
        rec->dropped = 1;
    else
        TRACE(TR_GENERAL, "psExtPConstructor: lowering the effective user id failed, errno %d\n",
              errno);
    // The cut is made in the caller's buffer, which must be writable, and has to follow the stat
    // above: "/opt/x/prog" becomes "/opt/x/".
    char *slash = strrchr(programPath, '/');
    if (slash)
        slash[1] = '\0';
    return rec;
}

// ---- Privileges around password-file access ----------------------------------

static psPermRecord_t *permissions() {
    return dsGetSystemInfo()->privileges;
}

int psExtPEnable() {
    psPermRecord_t *rec = permissions();
    if (rec == nullptr || !rec->needSwitch)
        return 0;
    // The depth is counted before the switch is tried, so each enable needs its disable whatever
    // setresuid answers.
    if (rec->enableCount++ != 0)
        return 0;
    int saved = errno;
    // The -1 arguments leave the real and saved ids alone. An unprivileged process may take as
    // effective id only one of the ids it already has, so this works through the saved id that
    // psExtPConstructor kept.
    if (setresuid(static_cast<uid_t>(-1), rec->ownerUid, static_cast<uid_t>(-1)) != 0)
        TRACE(TR_PASSWORD, "psExtPEnable: raising the effective user id failed, errno %d\n", errno);
    errno = saved;
    return 1;
}

int psExtPDisable() {
    psPermRecord_t *rec = permissions();
    if (rec == nullptr || !rec->needSwitch)
        return 0;
    int changed = 0;
    // The depth is tested before it is lowered. After two enables the first disable only takes 2
    // to 1 and the owner's id stays in force; the second restores the real id. Calls must pair: a
    // surplus disable would leave -1, and the next enable would then not raise the id.
    if (rec->enableCount == 1) {
        int saved = errno;
        if (setresuid(static_cast<uid_t>(-1), rec->realUid, static_cast<uid_t>(-1)) != 0)
            TRACE(TR_PASSWORD, "psExtPDisable: lowering the effective user id failed, errno %d\n",
                  errno);
        errno = saved;
        changed = 1;
    }
    rec->enableCount--;
    return changed;
}

int psGetpswdA() {
    psPermRecord_t *rec = permissions();
    return rec ? rec->pswdAuthorized : 0;
}

void psSetpswdA() {
    psPermRecord_t *rec = permissions();
    if (rec)
        rec->pswdAuthorized = 1;
}

int psCanUseEncryption(int authorised, int passwordAccess, int encryptKey) {
    constexpr int PA_GENERATE = 1, EK_PROMPT = 0, EK_SAVE = 1;
    // Authorised with access 0 and key 0 passes, and so does unauthorised with access 1 and key 1.
    // Authorised with access 0 and key 1 fails and logs the message below.
    bool ok = (authorised && (passwordAccess == PA_GENERATE || encryptKey == EK_PROMPT)) ||
              (passwordAccess == PA_GENERATE && encryptKey == EK_SAVE);
    if (!ok && authorised && encryptKey != EK_PROMPT) {
        char *text = nullptr;
        nlMessage(&text, 1106);
        if (text != nullptr) {
            LogMsg(text);
            VUD_FREE(text);
        }
    }
    TRACE(TR_PASSWORD,
          "psCanUseEncryption is %s. (authorised %d, PASSWORDACCESS %d, ENCRYPTKEY %d)\n",
          ok ? "true" : "false", authorised, passwordAccess, encryptKey);
    return ok ? 1 : 0;
}

// ---- Users -----------------------------------------------------------------------

void psGetOwner(char *out) {
    if (out != nullptr)
        UidToName(getuid(), out);
}

int psVerifyLocalUsernamePassword(const char *user, const char *password) {
    constexpr int RC_BAD_PASSWORD = 928, RC_NO_USER = 212;
    if (user == nullptr)
        return 109;
    // A null password asks only whether the user exists, which any caller may do; checking a
    // password is kept to real user id 0.
    if (password != nullptr && getuid() != 0)
        return RC_BAD_PASSWORD;
    struct passwd pwBuf, *pw = nullptr;
    char buf[4096];
    if (getpwnam_r(user, &pwBuf, buf, sizeof buf, &pw) != 0 || pw == nullptr)
        return RC_NO_USER;
    if (password == nullptr)
        return 0;
    std::string stored = pw->pw_passwd ? pw->pw_passwd : "";
    // Where the password database keeps its hashes in the shadow file, the
    // entry's field only says so.
    if (stored == "x") {
        struct spwd spBuf, *sp = nullptr;
        char sbuf[4096];
        // sp_pwdp points into sbuf, so the hash is copied to stored before the buffer is wiped.
        if (getspnam_r(user, &spBuf, sbuf, sizeof sbuf, &sp) == 0 && sp != nullptr &&
            sp->sp_pwdp != nullptr)
            stored = sp->sp_pwdp;
        explicit_bzero(sbuf, sizeof sbuf);
    }
    char result[256];
    // The stored hash is also the setting for psCrypt, so the right password reproduces the same
    // text. An empty stored field matches no password.
    bool ok = !stored.empty() && psCrypt(password, stored.c_str(), result, sizeof result) &&
              stored == result;
    explicit_bzero(result, sizeof result);
    explicit_bzero(stored.data(), stored.size());
    return ok ? 0 : RC_BAD_PASSWORD;
}

// ---- Small platform replies ---------------------------------------------------

void psCleanUpatExit() {
    // The platform is taken down last, after the session and the stat thread that run on it.
    vudDestroySession(0);
    virtStatCleanUp();
    psUnInitialization();
}

const char *psGetServerName(const char *, const char *optServerName) {
    return optServerName;
}

char *psGetFullName(fileSpec_t *spec) {
    return spec ? fmGetFullName(spec) : nullptr;
}
