/*
 * Loads, shares and unloads the process's single crypto library context, and turns library
 * failures into this program's return codes. Both the QELlib constructor and qelGlobalInit end in
 * loadLocked, which runs under loadMutex and stores ctxP once the library is fully set up;
 * globalCleanUp takes the pointer out again under the same mutex. Callers read ctxP without the
 * mutex, so it must hold either null or a context ready for use.
 */
#include "transforms/qel_lib.h"

#include <cstring>
#include <new>
#include <pthread.h>
#include <unistd.h>

#include "emulation/tlskit/qels_path.h"
#include "foundation/guarded_memory.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "options/global_options.h"
#include "platform/threads.h"
#include "transforms/crypto.h"

static const char trSrcFile[] = __FILE_NAME__;

std::atomic<QEL_CTX *> QELlib::ctxP{nullptr};
std::atomic<bool> QELlib::funcLoaded{false};

namespace {

// Makes the test of ctxP and the load that follows it one step.
pthread_mutex_t loadMutex = PTHREAD_MUTEX_INITIALIZER;

bool startsWith(const char *text, const char *prefix) {
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// Where the library is loaded from.
void libraryPath(char *path, size_t size) {
    path[0] = '\0';
    if (TEST_LOCALQEL.set) {
        // A configured dsDir wins over the current directory. When getcwd fails its buffer
        // contents are not defined, hence the reset to an empty string.
        if (optionsP && optionsP->dsDir[0])
            snprintf(path, size, "%s", optionsP->dsDir);
        else if (!getcwd(path, size))
            path[0] = '\0';
        return;
    }
    if (yrnqels_path(path, size) != 0)
        path[0] = '\0';
}

} // namespace

bool QELlib::qelIsSupported() {
    return !TEST_NOAES.set;
}

int QELlib::psLoadFunctions() {
    // Set before the NOAES test in loadLocked, so the flag says that a load was attempted, not
    // that a context exists; ctxP tells the latter.
    funcLoaded = true;
    return 0;
}

int QELlib::globalInit() {
    TRACE(TR_ENCRYPT, "globalInit(): entering\n");
    psMutexLock(&loadMutex, 1);
    int rc = loadLocked();
    psMutexUnlock(&loadMutex);
    TRACE(TR_ENCRYPT, "globalInit(): exiting with rc = %d\n", rc);
    return rc;
}

int QELlib::loadLocked() {
    // Tested again under the mutex: two threads may both have seen null in the constructor, and
    // the second to get the lock must not load another context.
    if (ctxP.load()) {
        TRACE(TR_ENCRYPT, "globalInit(): QEL must be already loaded. Exiting...\n");
        return 0;
    }
    int rc = psLoadFunctions();
    if (rc != 0) {
        TRACE(TR_ENCRYPT, "globalInit(): psLoadFunctions() failed with rc = %d\n", rc);
        return rc;
    }
    // Success without a context: ctxP stays null, so callers have to test context() as well as the
    // return code.
    if (!qelIsSupported()) {
        TRACE(TR_ENCRYPT, "globalInit(): QEL is not supported, exiting  with rc = %d\n", 0);
        return 0;
    }
    char path[1024];
    libraryPath(path, sizeof path);
    TRACE(TR_ENCRYPT, "globalInit(): loading QEL from '%s'\n", path);
    QEL_STATUS status{};
    QEL_CTX *ctx = QEL_Init(&status, path);
    // A null context is a failure whatever the status says. Passing 1 for always gets the status
    // logged even if it is below QEL_ERROR; the mapped code is ignored in favour of the load
    // failure code.
    if (!ctx || status.majRC >= QEL_ERROR) {
        qelMapStatus(&status, "QEL_Init", 1);
        TRACE(TR_ENCRYPT, "globalInit(): cannot load QEL from '%s'\n", path);
        if (ctx)
            QEL_Cleanup(ctx);
        return RC_CRYPTO_LOAD_FAILED;
    }
    char version[64] = {};
    // Each step runs only if the one before it succeeded, with approved mode requested ahead of
    // the attach. The version is used just for the trace, yet failing to read it also fails the
    // load.
    QEL_SetValue(ctx, &status, QEL_FIPS_APPROVED_MODE, "on");
    rc = qelMapStatus(&status, "QEL_SetValue(QEL_FIPS_APPROVED_MODE)", 0);
    if (rc == 0) {
        QEL_Attach(ctx, &status);
        rc = qelMapStatus(&status, "QEL_Attach", 0);
    }
    if (rc == 0) {
        QEL_GetValue(ctx, &status, QEL_VERSION, version, sizeof version);
        rc = qelMapStatus(&status, "QEL_GetValue(QEL_VERSION)", 0);
    }
    if (rc != 0) {
        // The context has not been published yet, so nobody else can hold it and it can be
        // released here.
        QEL_Cleanup(ctx);
        TRACE(TR_ENCRYPT, "globalInit(): QEL failed to load from '%s'\n", path);
        return rc;
    }
    // Stored last, so that a reader without the mutex never gets a context that is still being set
    // up.
    ctxP.store(ctx);
    TRACE(TR_ENCRYPT,
          "globalInit(): QEL has been successfully loaded\n"
          "               QEL path : '%s'\n"
          "            QEL version : %s\n"
          " FIPS approved mode set : %s\n",
          path, version, "yes");
    return 0;
}

void QELlib::globalCleanUp() {
    if (!funcLoaded || !qelIsSupported())
        return;
    TRACE(TR_ENCRYPT, "qelGlobalCleanUp(): entering\n");
    psMutexLock(&loadMutex, 1);
    // The exchange hides the context from new callers before it is destroyed, and makes a repeated
    // clean-up find null. The mutex does not cover callers already using the context, so their
    // work must be over by now.
    if (QEL_CTX *ctx = ctxP.exchange(nullptr))
        QEL_Cleanup(ctx);
    psMutexUnlock(&loadMutex);
    TRACE(TR_ENCRYPT, "qelGlobalCleanUp(): exiting\n");
}

QELlib::QELlib() {
    TRACE(TR_ENCRYPT, "QELlib(): entering the constructor\n");
    // An unlocked shortcut for the usual case; loadLocked repeats the test under the mutex.
    if (!ctxP.load()) {
        TRACE(TR_ENCRYPT, "QELlib(): the global ctxP has not been initialized! Loading QEL... \n");
        int rc = globalInit();
        if (rc != 0) {
            TRACE(TR_ENCRYPT, "QELlib(): qelGlobalInit() returned %d\n", rc);
            throw rc;
        }
    }
    TRACE(TR_ENCRYPT, "QELlib(): exiting the constructor\n");
}

// Leaves the library loaded, because other objects share the same context.
QELlib::~QELlib() {
    TRACE(TR_ENCRYPT, "~QELlib(): entering the destructor\n");
}

int QELlib::qelMapStatus(QEL_STATUS *status, const char *name, int always) {
    // Statuses below QEL_ERROR count as success, so warnings, if any, give 0 as well.
    bool success = status->majRC < QEL_ERROR;
    if (!success || always) {
        TRACE(TR_ENCRYPT, "qelMapStatus(): %s returned: majRC = %d, minRC = %d, desc = %s\n", name,
              static_cast<int>(status->majRC), static_cast<int>(status->minRC), status->desc);
        // The formatted message is returned in memory that this function must release; the text
        // itself is not used further.
        char *text = nullptr;
        nlLogsprintf(&text, 1467, name, static_cast<int>(status->majRC),
                     static_cast<int>(status->minRC), status->desc);
        if (text)
            VUD_FREE(text);
    }
    return success ? 0 : RC_CRYPTO_LIB_FAILED;
}

int QELlib::qelMapStatus(const char *name) {
    // Needs a stored context, so loadLocked, which runs before ctxP is set, uses the overload that
    // takes a status.
    QEL_STATUS status{};
    QEL_GetStatus(ctxP.load(), &status);
    return qelMapStatus(&status, name, 0);
}

int QELlib::mapOSSLError(const char *name) {
    char text[1024] = {};
    unsigned long code = QEL_ERR_get_error(ctxP.load());
    QEL_ERR_error_string_n(ctxP.load(), code, text, sizeof text);
    TRACE(TR_ENCRYPT, "mapOSSLError(): function %s failed: '%s'\n", name, text);
    // Whole names are compared here but prefixes below: QEL_EVP_EncryptInit would be logged and
    // QEL_EVP_EncryptUpdate only traced, yet both return RC_CRYPTO_ENCRYPT.
    bool dataPath =
        strcmp(name, "QEL_EVP_EncryptUpdate") == 0 || strcmp(name, "QEL_EVP_EncryptFinal") == 0 ||
        strcmp(name, "QEL_EVP_DecryptUpdate") == 0 || strcmp(name, "QEL_EVP_DecryptFinal") == 0;
    if (!dataPath) {
        char *message = nullptr;
        nlLogsprintf(&message, 7544, name, text);
        if (message)
            VUD_FREE(message);
    }
    if (startsWith(name, "QEL_EVP_Encrypt"))
        return RC_CRYPTO_ENCRYPT;
    if (startsWith(name, "QEL_EVP_Decrypt"))
        return RC_CRYPTO_DECRYPT;
    if (startsWith(name, "QEL_EVP_Digest"))
        return RC_CRYPTO_DIGEST;
    return RC_CRYPTO_LIB_FAILED;
}

QELlib *newQELlib(int *rc) {
    // The object is built in place in guarded memory, so plain delete must not be used on it;
    // deleteQELlib is the counterpart.
    void *memory = VUD_CALLOC(1, sizeof(QELlib));
    if (!memory) {
        *rc = 102;
        return nullptr;
    }
    try {
        QELlib *lib = new (memory) QELlib();
        *rc = 0;
        return lib;
    } catch (int failure) {
        // The constructor threw, so there is no object to destroy, only its memory to give back.
        // Catching the int here keeps the exception from callers, who see a null pointer and *rc.
        VUD_FREE(memory);
        *rc = failure;
        return nullptr;
    }
}

void deleteQELlib(QELlib *lib) {
    if (!lib)
        return;
    // Placement new leaves both halves of the deletion to be done by hand, the destructor first
    // while the memory is still valid.
    lib->~QELlib();
    VUD_FREE(lib);
}

int qelGlobalInit() {
    return QELlib::globalInit();
}

void qelGlobalCleanUp() {
    QELlib::globalCleanUp();
}
