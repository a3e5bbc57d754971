// The option manager and the per-thread option object.
#include "options/option_manager.h"

#include <cstring>
#include <new>
#include <unistd.h>

#include "foundation/guarded_memory.h"
#include "foundation/strings.h"
#include "messages/message_catalogue.h"
#include "messages/trace.h"
#include "options/global_options.h"
#include "options/option_files.h"
#include "options/option_object.h"
#include "platform/thread_manager.h"

// Creates the option object of a client process, fills it from the options files and finds the one
// that applies to the calling thread. Creating a manager also publishes its block as optionsP,
// which optmgrNlinit and optGetThreadOptionP read later. The optmgrRead_ functions go through
// optmgrReadoptions, which lends the file reader an error record, keeps the file name found there
// and then destroys the record. The files should be read before optmgrNlinit runs, because the
// language and formats it passes on come from the option values.
static const char trSrcFile[] = __FILE_NAME__;

// ---- The manager -----------------------------------------------------------------

Optmgr_t *new_OptionMgrObject(cliType_t type, optmgrOptionsCallback_t optionsCallback,
                              optmgrErrorCallback_t errorCallback) {
    // The zeroed memory gives both file names their null start; replaceName and the deletion free
    // whatever is not null.
    Optmgr_t *mgr = static_cast<Optmgr_t *>(VUD_CALLOC(1, sizeof(Optmgr_t)));
    if (mgr == nullptr)
        return nullptr;
    mgr->optionsCallback = optionsCallback;
    mgr->errorCallback = errorCallback;
    // Must be set before optmgrInit_opts, which passes it to the clientOptions constructor.
    mgr->clientType = type;
    mgr->optBlock = mgr->optmgrInit_opts();
    if (mgr->optBlock == nullptr) {
        VUD_FREE(mgr);
        return nullptr;
    }
    // Published only once the block is complete, so a failed creation leaves optionsP as it was.
    optionsP = mgr->optBlock;
    return mgr;
}

void delete_OptionMgrObject(Optmgr_t *mgr) {
    if (mgr == nullptr)
        return;
    if (mgr->userOptFileName != nullptr)
        VUD_FREE(mgr->userOptFileName);
    if (mgr->sysOptFileName != nullptr)
        VUD_FREE(mgr->sysOptFileName);
    VUD_FREE(mgr);
}

clientOptions *Optmgr_t::optmgrInit_opts() {
    clientOptions *options =
        new (std::nothrow) clientOptions(clientType, optionTable, 999, optSharedOptionTable);
    if (options == nullptr)
        return nullptr;
    // The constructor has no return value and reports failure through this flag. The destructor
    // copes with a half-built object, so deleting it here is enough.
    if (options->constructed != 1) {
        delete options;
        return nullptr;
    }
    optEnvVarInit(options);
    return options;
}

static void replaceName(char *&stored, const char *name) {
    // The old string is freed before the new one is copied, so name must not point into the stored
    // string.
    if (stored != nullptr)
        VUD_FREE(stored);
    stored = nullptr;
    if (name != nullptr && name[0] != '\0')
        stored = StrDup(name);
}

void Optmgr_t::optmgrSetOptFileName(const char *name) {
    replaceName(userOptFileName, name);
}

void Optmgr_t::optmgrSetSysOptFileName(const char *name) {
    replaceName(sysOptFileName, name);
}

int Optmgr_t::optmgrReadoptions(clientOptions *options, optionStore_e source, int secondPass) {
    optError *err = new_optError();
    if (err == nullptr)
        return OPT_RC_NO_MEMORY;
    char path[OPTF_PATH_SIZE];
    path[0] = '\0';
    int rc;
    if (source == optStoreSysFile) {
        // Always the default search, so that the file follows the
        // installation directory in force.
        rc = optProcessOptions(options, source, path, OPT_SRC_FILE, err, secondPass);
        // Recorded even when the file does not exist, which has no effect on later reads: they
        // leave path empty for this source.
        optmgrSetSysOptFileName(err->fileName);
    } else {
        if (userOptFileName != nullptr) {
            StrnCpy(path, userOptFileName, sizeof path - 1);
            path[sizeof path - 1] = '\0';
        }
        rc = optProcessOptions(options, source, path, OPT_SRC_FILE, err, secondPass);
        // Later reads open the same file.  A default file that is not there
        // is not recorded, so that it stays optional.
        if (err->fileName[0] != '\0' && access(err->fileName, F_OK) == 0)
            optmgrSetOptFileName(err->fileName);
    }
    TRACE(TR_CONFIG, "optmgrReadoptions: source %d file '%s' rc %d.\n", static_cast<int>(source),
          err->fileName, rc);
    // A missing file skips the callback, but its code still goes back to the caller.
    if (rc != 0 && rc != OPT_RC_FILE_OPEN && errorCallback != nullptr)
        errorCallback(err);
    err->destroy(err);
    return rc;
}

int Optmgr_t::optmgrRead_sys(clientOptions *options, int secondPass) {
    int rc = optmgrReadoptions(options, optStoreSysFile, secondPass);
    // Called whatever the result was, so the callback cannot take its call as a sign that the file
    // was read.
    if (optionsCallback != nullptr)
        optionsCallback(options);
    return rc;
}

int Optmgr_t::optmgrRead_sys(clientOptions *options) {
    return optmgrRead_sys(options, 0);
}

int Optmgr_t::optmgrRead_opt(clientOptions *options, int secondPass) {
    int rc = optmgrReadoptions(options, optStoreUserFile, secondPass);
    if (optionsCallback != nullptr)
        optionsCallback(options);
    return rc;
}

int Optmgr_t::optmgrRead_opt(clientOptions *options) {
    return optmgrRead_opt(options, 0);
}

int Optmgr_t::optmgrNlinit(char * /*outText*/) {
    clientOptions *o = optionsP;
    if (o == nullptr)
        return OPT_RC_BAD_ARG;
    nlsReturnInfo_t info;
    memset(&info, 0, sizeof info);
    int rc = nlinit(o->language, 10, o->dsDir, static_cast<cliType_t>(o->clientType),
                    static_cast<unsigned>(o->dateformat), static_cast<unsigned>(o->timeformat),
                    static_cast<unsigned>(o->numberformat), &info, nullptr);
    if (rc == 0) {
        // LANGUAGE went in as a request and comes back as the locale in use. When nlinit fails,
        // the options keep their former values.
        StrnCpy(o->language, info.locale, sizeof o->language - 1);
        o->language[sizeof o->language - 1] = '\0';
        o->dateformat = static_cast<int32_t>(info.dateFmt);
        o->timeformat = static_cast<int32_t>(info.timeFmt);
        o->numberformat = static_cast<int32_t>(info.numberFmt);
    }
    return rc;
}

// ---- Per-thread options ------------------------------------------------------------

void optmgrCleanUpOpt(void *options) {
    if (options == nullptr)
        return;
    TRACE(TR_THREAD, "Freeing client options at %p.\n", options);
    // The process-wide object is never a thread's own copy.
    if (options == optionsP)
        return;
    // The pointer must have been stored as a clientOptions pointer: the class has two bases, and a
    // pointer to its optionObject part has another address.
    delete static_cast<clientOptions *>(options);
}

clientOptions *optGetThreadOptionP() {
    Thread_o *mgr = thrdAnchorManager();
    if (mgr != nullptr) {
        void *own = mgr->thrd_returnTSD(mgr, THRD_KEY_OPTIONS);
        if (own != nullptr)
            return static_cast<clientOptions *>(own);
    }
    return optionsP;
}

int psSetObjHardLinkHash(void *, uint64_t) {
    return 0;
}
