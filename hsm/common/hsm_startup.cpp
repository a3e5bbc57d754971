// Start-up and clean-up of a space-management program.
//
// The interrupt path: start-up installs a small recorder for SIGINT,
// SIGQUIT, SIGTERM, SIGHUP and SIGABRT that notes the signal and wakes the
// clean-up thread through a pipe; that thread (all signals blocked) runs
// CleanUp on its own stack.  Nothing that takes locks or allocates runs in
// the handler itself.  The thread the signal reached, and the main thread,
// are held in the handler until the process ends: CleanUp frees the main
// thread's session, the options and the pools, which a thread running on
// would use after they are gone.
#include "hsm/common/hsm_startup.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <pthread.h>
#include <unistd.h>

#include "fileio/corr_table.h"
#include "fileio/file_subsystem_info.h"
#include "foundation/core_init.h"
#include "foundation/dates.h"
#include "foundation/environment.h"
#include "foundation/guarded_memory.h"
#include "foundation/memory_pools.h"
#include "foundation/strings.h"
#include "hsm/common/hsm_global_cb.h"
#include "hsm/common/preparse.h"
#include "hsm/common/program_identity.h"
#include "hsm/dmapi/dmi_finish.h"
#include "hsm/dmapi/dmi_recovery.h"
#include "hsm/dmapi/dmi_translog.h"
#include "messages/instrumentation.h"
#include "messages/log_file.h"
#include "messages/message_catalogue.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "options/console_input.h"
#include "options/error_reports.h"
#include "options/global_options.h"
#include "options/option_display.h"
#include "options/option_files.h"
#include "options/option_object.h"
#include "options/option_sources.h"
#include "options/option_table.h"
#include "platform/platform_functions.h"
#include "platform/system_info.h"
#include "platform/threads.h"
#include "restore/incl_excl.h"
#include "session/process_identity.h"
#include "session/session_object.h"

static const char trSrcFile[] = __FILE_NAME__;

hsmStat_t hsmStatVar;
int32_t bHsmCleanupStarted = 0;

namespace {

// The "/dediva" start: the platform layer sees the single argument "/".
char dedivaArg[2] = "/";
char *dedivaArgv[2] = {dedivaArg, nullptr};

volatile sig_atomic_t pendingSignal = 0;
int wakePipe[2] = {-1, -1};
pthread_t cleanupThreadId;
volatile sig_atomic_t cleanupThreadRunning = 0;
// The thread that ran start-up: its session is the one an interrupt ends.
unsigned long mainThreadKey = 0;
pthread_t mainThread;
// How long a thread held for the clean-up waits before it ends the process
// itself (a clean-up that waits for a lock a held thread holds).
constexpr int kHoldSteps = 150; // of 100 ms
// What bHsmCleanupStarted holds once an end path has claimed the clean-up.
constexpr int32_t kNormalEnd = 1;
constexpr int32_t kInterruptEnd = 2;

const int cleanupSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGABRT};

// The handler start-up installs in place of CleanUp.
void recordSignal(int signalNumber) {
    int saved = errno;
    if (pendingSignal == 0)
        pendingSignal = signalNumber;
    if (wakePipe[1] >= 0) {
        char byte = 1;
        ssize_t n = write(wakePipe[1], &byte, 1);
        (void)n;
        // abort() ends the process once its handler returns: wait here for
        // the clean-up thread to end it (unless this is that thread).
        if (signalNumber == SIGABRT && cleanupThreadRunning &&
            !pthread_equal(pthread_self(), cleanupThreadId)) {
            for (;;)
                pause();
        }
        // An interrupt before the end began: this thread goes no further
        // (the main thread, sent the signal too, neither), the clean-up
        // thread ends the process.  A normal end already on its way runs on.
        if (cleanupThreadRunning && !pthread_equal(pthread_self(), cleanupThreadId) &&
            __atomic_load_n(&bHsmCleanupStarted, __ATOMIC_SEQ_CST) != kNormalEnd) {
            if (mainThreadKey != 0 && !pthread_equal(pthread_self(), mainThread))
                pthread_kill(mainThread, signalNumber);
            struct timespec step = {0, 100000000};
            for (int i = 0; i < kHoldSteps; ++i)
                nanosleep(&step, nullptr);
            _exit(255);
        }
    }
    errno = saved;
}

void *cleanupThread(void *) {
    for (;;) {
        char byte = 0;
        ssize_t n = read(wakePipe[0], &byte, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return nullptr;
        if (pendingSignal != 0) {
            // From now on every mutex call is a no-op: the threads the
            // signal stopped may hold locks they will never give back.
            psSetInSignalExit();
            CleanUp(pendingSignal);
            // Back only when clean-up had begun elsewhere; a thread that
            // called abort() waits in the handler for the end.
            if (pendingSignal == SIGABRT)
                _exit(255);
        }
    }
}

// Starts the clean-up thread once, with every signal blocked in it.
void startCleanupThread() {
    if (wakePipe[0] >= 0)
        return;
    if (pipe2(wakePipe, O_CLOEXEC) != 0) {
        wakePipe[0] = wakePipe[1] = -1;
        return;
    }
    pthread_t thread;
    ThreadCreate create;
    create.thread = &thread;
    create.start = cleanupThread;
    int rc = psThreadCreateNoSignals(&create);
    if (rc == 0) {
        cleanupThreadId = thread;
        cleanupThreadRunning = 1;
    } else {
        close(wakePipe[0]);
        close(wakePipe[1]);
        wakePipe[0] = wakePipe[1] = -1;
    }
}

// Claims the clean-up for an end of kind by: 1 for the first caller, 0
// once one has begun.
int claimCleanup(int32_t by = kNormalEnd) {
    int32_t none = 0;
    return __atomic_compare_exchange_n(&bHsmCleanupStarted, &none, by, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
}

// Release of a thread's session (flushing or plain) and of the options,
// shared by the normal end, the interrupt and the failed start-up.
void releaseSessionAndOptions(HSMGlobalCB *cb, int flush, unsigned long threadKey) {
    if (hsmReleaseThreadSession(flush, threadKey)) {
        psCleanUpatExit();
        if (cb->corrTable != nullptr) {
            delete_CorrSTable(cb->corrTable);
            cb->corrTable = nullptr;
        }
    }
    if (optionsP != nullptr) {
        clientOptions *opts = optionsP;
        optionsP = nullptr;
        delete opts;
    }
}

[[noreturn]] void endStartup(int status) {
    HsmNormalCleanUp();
    exit(status);
}

void copyBackNls(clientOptions *opts, const nlsReturnInfo_t &info) {
    size_t n = strnlen(info.locale, sizeof info.locale);
    if (n >= sizeof opts->language)
        n = sizeof opts->language - 1;
    memcpy(opts->language, info.locale, n);
    opts->language[n] = '\0';
    opts->dateformat = static_cast<int32_t>(info.dateFmt);
    opts->timeformat = static_cast<int32_t>(info.timeFmt);
    opts->numberformat = static_cast<int32_t>(info.numberFmt);
}

int initCatalogue(clientOptions *opts, cliType_t type, int cacheSize) {
    nlsReturnInfo_t info{};
    int rc = nlinit(opts->language, cacheSize, opts->dsDir, type,
                    static_cast<unsigned>(opts->dateformat), static_cast<unsigned>(opts->timeformat),
                    static_cast<unsigned>(opts->numberformat), &info, nullptr);
    if (rc == 0)
        copyBackNls(opts, info);
    return rc;
}

void reportCollector(optError *err) {
    ReportOptionError(err->rc, static_cast<int>(err->lineNumber), err->keyword, err->lineText,
                      err->fileName);
}

} // namespace

int hsmPendingSignal() {
    return pendingSignal;
}

int clSmPreInitialize(int argc, char **argv, psSignalHandler handler) {
    (void)argc;
    psInitialization(argv);
    if (handler == nullptr || handler == CleanUp) {
        startCleanupThread();
        handler = recordSignal;
    }
    for (int s : cleanupSignals)
        pkInstallSignalHandler(s, handler);
    pkInstallSignalHandler(SIGPIPE, reinterpret_cast<psSignalHandler>(1));
    return 0;
}

int smInitOptFile(int argc, char **argv, psSignalHandler handler) {
    mainThread = pthread_self();
    mainThreadKey = static_cast<unsigned long>(mainThread);
    // 1. The core, the environment, the one-time tables.
    dsCoreInit(nullptr, 1);
    euGetEnvironment(nullptr);
    dsMiscInit();

    // 2. The program identity: argv[0] after its last "/".
    const char *name = (argc > 0 && argv != nullptr && argv[0] != nullptr) ? argv[0] : "";
    const char *slash = strrchr(name, '/');
    hsmSetWhoAmI(slash != nullptr ? slash + 1 : name);

    // 3. Platform layer and signals.
    if (strcmp(name, "/dediva") == 0)
        clSmPreInitialize(1, dedivaArgv, CleanUp);
    else
        clSmPreInitialize(argc, argv, handler != nullptr ? handler : CleanUp);

    // 4.-7. Trace, error collector, file layer, option object.
    new_TraceObject(ctCLSpaceMGT, 0, trTIDProc);
    optError *err = new_optError();
    if (err == nullptr)
        endStartup(11);
    if (FileSubsystemInit() != 0)
        endStartup(11);
    void *memory = VUD_CALLOC(1, sizeof(clientOptions));
    if (memory == nullptr)
        endStartup(11);
    clientOptions *opts =
        new (memory) clientOptions(ctCLSpaceMGT, optionTable, 999, optSharedOptionTable);
    optionsP = opts;

    // 8. Paths from the environment, client type.
    optEnvVarInit(opts);
    cliType_t type = ctCLSpaceMGT;
    opts->optGetClientType(&type);

    // 9.-10. First catalogue initialisation, the control block.
    if (initCatalogue(opts, type, 10) != 0)
        endStartup(11);
    HSMGlobalCB *cb = HSMGlobalCB::GetHsmCB();
    cb->nlsReady = 1;

    // 11.-16. Trace reset, command line, option files, command line again.
    trReset(1);
    if (PreParseCmdLine(argc, argv, 1) != 0)
        endStartup(-1);
    char noName[1] = "";
    optPrescanTrOpt(opts, noName);
    int rc = optPrescanSysOptFile(opts, err);
    if (rc != 0) {
        if (rc == 406)
            err->rc = 406;
        reportCollector(err);
        endStartup(-1);
    }
    rc = optProcessOptions(opts, optStoreUserFile, noName, OPT_SRC_FILE, err);
    if (rc != 0) {
        reportCollector(err);
        endStartup(-1);
    }
    if (PreParseCmdLine(argc, argv, 0) != 0)
        endStartup(-1);

    // 17.-19.
    TR_PREFIX = 1;
    TR_TIMESTAMP = 1;
    opts->subdir = 2;
    cb->nlsReady = 0;
    if (initCatalogue(opts, type, 50) != 0)
        endStartup(13);
    if (TEST_HSMLF.set)
        opts->enablelanfree = 1;

    // 20.-22. The error log.
    errorLogFile.InitializeLogFile(opts->errorlogmax, "vuderlog.pru", opts->errorlogretention,
                                   opts->errorLogRetMode, 0, 0);
    if (strcmp(opts->errorlogname, "/") == 0)
        optBuildFullName(opts->errorlogname, sizeof opts->errorlogname, opts->dsDir,
                         "vuderror.log");
    optUseOwnErrorLog(opts);
    int result = 0;
    if (errorLogFile.utOpenOutputFile(opts->errorlogname) == nullptr) {
        int e = errno;
        nlfprintf(stderr, 1398, opts->errorlogname, e, strerror(e));
        result = -1;
    }

    // 23.-24.
    cb->nlsReady = 1;
    pkTSDinit();
    err->destroy(err);
    return result;
}

int smSysOptFile(int exitOnError, clientOptions *options) {
    clientOptions *opts = options != nullptr ? options : optionsP;
    if (opts == nullptr)
        return -1;
    HSMGlobalCB *cb = HSMGlobalCB::GetHsmCB();
    optError *err = new_optError();
    if (err == nullptr) {
        TRACE(TR_SM, "smSysOptFile: not enough memory!\n");
        if (exitOnError)
            endStartup(-1);
        return -5;
    }
    TRACE(TR_SM,
          "smSysOptFile: before the vud.sys processing, machineName(%s), serverName(%s), "
          "bClusterNode(%d), m_optP(%p)\n",
          opts->nodename, opts->servername, static_cast<int>(opts->clusternode),
          static_cast<void *>(opts));
    if (opts->inclExcl != nullptr)
        inclExclObj::ResetIncludeExcludeList(opts->inclExcl);

    char noName[1] = "";
    int failure = 0;
    int rc = optProcessOptions(opts, optStoreSysFile, noName, OPT_SRC_FILE, err);
    if (rc != 0) {
        reportCollector(err);
        failure = -1;
    }
    if (failure == 0) {
        rc = optPostProcessOptions(opts, err);
        if (rc != 0) {
            TRACE(TR_SM, "smSysOptFile: optPostProcessOptions() failed due to rc(%d)\n", rc);
            if (exitOnError) {
                nlfprintf(stderr, 1038);
                reportCollector(err);
            }
            failure = -4;
        }
    }
    if (failure == 0 && optCheckUser(opts) != OPT_RC_USER_ALLOWED) {
        if (exitOnError)
            nlfprintf(stderr, 1216);
        failure = -2;
    }
    if (failure != 0) {
        err->destroy(err);
        if (exitOnError)
            endStartup(-1);
        return failure;
    }

    if (TR_GENERAL || TR_SM || TR_SMVERBOSE) {
        TRACE_Fkt(trSrcFile, __LINE__)(1, "Command line operands are:\n");
        for (int i = 0; i < cb->operandCount; i++)
            TRACE_Fkt(trSrcFile, __LINE__)(1, "\toperand[%d] is '%s'\n", i,
                                           cb->secretOperands ? "****" : cb->operands[i]);
        TRACE_Fkt(trSrcFile, __LINE__)(1, "Current option settings:\n");
        optDisplay(opts);
        TRACE_Fkt(trSrcFile, __LINE__)(1, "\n");
    }
    err->destroy(err);
    if (opts->tcpdebug != 0)
        nlfprintf(stderr, 11290);

    if (cb->corrTable != nullptr) {
        delete_CorrSTable(cb->corrTable);
        cb->corrTable = nullptr;
    }
    hsmReleaseThreadSession(1);
    Sess_o *session = new_SessionObject(opts, 1);
    cb->setThreadSession(session);
    if (session == nullptr) {
        if (exitOnError)
            endStartup(-1);
        return -6;
    }
    cb->corrTable = new_CorrSTable(session->sessGetString(5), nullptr, 0, 0, nullptr, 0);
    if (cb->corrTable == nullptr) {
        if (exitOnError)
            endStartup(-1);
        return -6;
    }
    TRACE(TR_SM,
          "smSysOptFile: after the vud.sys processing, machineName(%s), serverName(%s), "
          "bClusterNode(%d)\n",
          opts->nodename, opts->servername, static_cast<int>(opts->clusternode));
    return 0;
}

int smPostProc() {
    if (!claimCleanup())
        return 0;
    HSMGlobalCB *cb = HSMGlobalCB::GetHsmCB();
    if (cb->cleanupDone == 0) {
        // The logs handed to the remover go while their trace and
        // options stand.
        dmiTransFinishRemovals();
        instrObj.instrStop(iClassDetail);
        releaseSessionAndOptions(cb, 1, static_cast<unsigned long>(pthread_self()));
        clUtCleanUp();
        nlterm();
        trClose(1);
        dsCoreCleanUp();
        cb->cleanupDone = 1;
    }
    return 0;
}

void CleanUp(int signalNumber) {
    (void)signalNumber;
    if (!claimCleanup(kInterruptEnd))
        return;
    HSMGlobalCB *cb = HSMGlobalCB::GetHsmCB();
    if (cb->cleanupDone == 1)
        return;
    if (cb->nlsReady == 1 && cb->canPrintInCleanUp == 1) {
        nlfprintf(stderr, 11159);
        fflush(stderr);
    }
    dmiStopStubStepsAhead();
    dmiTransStopRemovals();
    releaseSessionAndOptions(cb, 0, mainThreadKey != 0
                                     ? mainThreadKey
                                     : static_cast<unsigned long>(pthread_self()));
    clUtCleanUp();
    nlterm();
    destroyNlsGlobalObject();
    mpDestroyAll();
    vudFreeMemoryList();
    trClose(1);
    cb->cleanupDone = 1;
    // Other threads may still run: no exit handlers or static destructors.
    fflush(nullptr);
    _exit(255);
}

void HsmNormalCleanUp() {
    if (!claimCleanup())
        return;
    HSMGlobalCB *cb = HSMGlobalCB::GetHsmCB();
    if (cb->cleanupDone == 1)
        return;
    releaseSessionAndOptions(cb, 0, static_cast<unsigned long>(pthread_self()));
    clUtCleanUp();
    nlterm();
    dsCoreCleanUp();
    trClose(1);
    cb->cleanupDone = 1;
    exit(-1);
}

int smGreetings() {
    if (optionsP != nullptr && optionsP->logo) {
        nfDate now{};
        dateLocal(&now);
        char dateText[64] = {};
        dateNfDateToString(&now, dateText);
        nlprintf(9006, 6, 2, 2, 3, " ", dateText);
        char *text = nullptr;
        if (nlMessage(&text, 9006, 6, 2, 2, 3, " ", dateText) != nullptr) {
            size_t n = strlen(text);
            char *line = static_cast<char *>(VUD_MALLOC(static_cast<unsigned>(n + 2)));
            if (line != nullptr) {
                line[0] = '\n';
                memcpy(line + 1, text, n + 1);
                instrObj.addMiscData(line);
                VUD_FREE(line);
            }
            VUD_FREE(text);
        }
    }
    char *first = nullptr, *second = nullptr;
    char year[8] = "";
    time_t now = time(nullptr);
    struct tm local{};
    if (localtime_r(&now, &local) != nullptr)
        snprintf(year, sizeof year, "%04d", (local.tm_year + 1900) % 10000);
    nlMessage(&first, 15755, year);
    nlMessage(&second, 15756);
    if (first != nullptr && second != nullptr)
        printf("%s %s\n\n", psConvertOemString(first), psConvertOemString(second));
    if (first != nullptr)
        VUD_FREE(first);
    if (second != nullptr)
        VUD_FREE(second);
    return 0;
}

void ClearStats() {
    memset(&hsmStatVar, 0, sizeof hsmStatVar);
}

int vudCancelMigNoExit() {
    vudEnableExtPerms();
    dmiCancelMig();
    return vudDisableExtPerms();
}
