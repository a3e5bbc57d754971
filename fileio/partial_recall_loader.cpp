// The partial-file-recall loader.  The library runs inside root programs, so
// a privileged process opens it only from its fixed path and only when no
// one but root can have put or changed the file there; the library search
// path, which the caller's environment can steer, is used by unprivileged
// programs alone.
#include "fileio/partial_recall_loader.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hsm/common/program_identity.h"
#include "messages/trace.h"

static const char trSrcFile[] = __FILE_NAME__;

PfrLib *PfrLib::pInstance = nullptr;

namespace {

std::string g_testPath; // empty: the fixed path

bool privilegedProcess() {
    return getuid() == 0 || geteuid() == 0 || getauxval(AT_SECURE) != 0;
}

// Owned by root and writable by no one else (a sticky directory open to all
// counts as closed: others cannot replace what root put in it).
bool closedToOthers(const struct stat &st, bool directory) {
    if (st.st_uid != 0)
        return false;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0)
        return true;
    return directory && (st.st_mode & S_ISVTX) != 0;
}

void *openChecked(const char *path) {
    char resolved[PATH_MAX];
    if (!pfrLibraryPathIsSafe(path, resolved)) {
        TRACE(TR_SM, "PFR:loadPfrPlugin: '%s' is missing or open to others than root, not loaded\n",
              path);
        return nullptr;
    }
    return dlopen(resolved, RTLD_NOW);
}

} // namespace

bool pfrLibraryPathIsSafe(const char *path, char *resolved) {
    if (path == nullptr || realpath(path, resolved) == nullptr)
        return false;
    struct stat st {};
    if (stat(resolved, &st) != 0 || !S_ISREG(st.st_mode) || !closedToOthers(st, false))
        return false;
    std::string dir = resolved;
    while (dir.size() > 1) {
        size_t slash = dir.rfind('/');
        dir = slash == 0 ? "/" : dir.substr(0, slash);
        if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !closedToOthers(st, true))
            return false;
    }
    return true;
}

void pfrSetLibraryPathForTesting(const char *path) {
    g_testPath = path ? path : "";
}

PfrLib::PfrLib() : HsmSendPartialR(nullptr), libHandle(nullptr) {
    loadPfrPlugin();
}

PfrLib::~PfrLib() = default;

void PfrLib::loadPfrPlugin() {
    const char *who = hsmWhoAmI(nullptr);
    if ((strcmp(who, "vudrootd") != 0 && strcmp(who, "vudrecall") != 0) ||
        HsmSendPartialR != nullptr)
        return;
    const char *path = g_testPath.empty() ? PFR_LIBRARY_PATH : g_testPath.c_str();
    void *handle = nullptr;
    if (privilegedProcess()) {
        handle = openChecked(path);
    } else {
        handle = dlopen(path, RTLD_NOW);
        if (handle == nullptr)
            handle = dlopen(PFR_LIBRARY_NAME, RTLD_NOW);
    }
    TRACE(TR_SM, "PFR:loadPfrPlugin: dlopen returned:%p\n", handle);
    if (handle != nullptr) {
        libHandle = handle;
        HsmSendPartialR = reinterpret_cast<pfrSendPartialFn>(dlsym(handle, PFR_ENTRY_POINT));
        if (HsmSendPartialR == nullptr) {
            dlclose(handle);
            libHandle = nullptr;
        }
    } else if (errno == ENOEXEC) {
        const char *text = dlerror();
        TRACE(TR_SM, "loadPfrPlugin: %s\n", text ? text : "");
    }
}

int PfrLib::unloadPfrPlugin() {
    if (libHandle == nullptr)
        return 0;
    int rc = dlclose(libHandle);
    libHandle = nullptr;
    HsmSendPartialR = nullptr;
    return rc;
}

void PfrLib::die() {
    if (pInstance != nullptr) {
        delete pInstance;
        pInstance = nullptr;
    }
}
