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
#include "messages/trace.h"

static const char trSrcFile[] = __FILE_NAME__;

static bool isExecutableFile(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The executable as the kernel records it.
static std::string kernelExePath() {
    char buf[PATH_MAX];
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
    char *slash = strrchr(programPath, '/');
    if (slash)
        slash[1] = '\0';
    return rec;
}
