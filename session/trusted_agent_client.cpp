// The client side of the trusted agent: starting it, one exchange over its
// pipes, and reaping it.
#include "session/trusted_agent_client.h"
#include "platform/platform_functions.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fileio/file_subsystem_info.h"
#include "foundation/guarded_memory.h"
#include "foundation/strings.h"
#include "platform/install_paths.h"
#include "platform/processes.h"
#include "platform/signals.h"
#include "platform/threads.h"
#include "session/password_file.h"
#include "session/password_globals.h"
#include "session/open_session.h"
#include "session/password_file_info.h"
#include "session/session_key.h"
#include "session/session_object.h"
#include "transforms/crypto.h"
#include "verbs/session_service_verbs.h"
#include "options/option_object.h"

static const char trSrcFile[] = __FILE_NAME__;

bool taWriteAll(int fd, const void *data, size_t length) {
    sigset_t pipeSet, old;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    const auto *p = static_cast<const uint8_t *>(data);
    size_t done = 0;
    bool broken = false;
    while (done < length) {
        ssize_t n = write(fd, p + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            broken = errno == EPIPE;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (broken) {
        struct timespec zero = {0, 0};
        sigtimedwait(&pipeSet, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return done == length;
}

size_t taReadUpTo(int fd, void *buffer, size_t size) {
    auto *p = static_cast<uint8_t *>(buffer);
    size_t done = 0;
    while (done < size) {
        ssize_t n = read(fd, p + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    return done;
}

namespace {

constexpr unsigned TA_PATH_SIZE = 1280;

// Waits for the agent until it has ended.
void reapAgent(pid_t pid, const char *who) {
    if (pid <= 0)
        return;
    while (true) {
        int status = 0;
        pid_t dead = waitpid(pid, &status, 0);
        int e = errno;
        TRACE(TR_TRUSTED, "%s in wait loop deadChildPID >%d< errno >%d<.\n", who, dead,
              dead < 0 ? e : 0);
        if (dead == pid && (WIFEXITED(status) || WIFSIGNALED(status)))
            break;
        if (dead < 0 && e != EINTR)
            break;
        psThreadYield();
    }
}

void closeFd(int *fd) {
    if (*fd >= 0) {
        close(*fd);
        *fd = -1;
    }
}

// The ten arguments of every exchange.
struct ForkArgs {
    uint8_t cryptoType;
    cliType_t clientType;
    const char *dsDir, *pswdDir, *sessServerName, *serverNameOpt, *pswdFilePath, *language,
        *errorLogName, *nodeName;
};

int forkTA(const ForkArgs &a, taRequest request, int *readFd, int *writeFd, pid_t *pid) {
    return ForkTA(a.cryptoType, a.clientType, a.dsDir, a.pswdDir, a.sessServerName, a.serverNameOpt,
                  a.pswdFilePath, a.language, a.errorLogName, a.nodeName, request, readFd, writeFd,
                  pid);
}

// One request and its reply.  The reply has from minLen to room bytes (room
// at most TA_KEY_REPLY_SIZE): a shorter one (an agent that ended midway) and
// a longer one (which the caller's buffer cannot hold whole) are failed
// exchanges, and reply keeps nothing of them; nothing is ever written beyond
// room bytes.
int exchange(const char *who, const ForkArgs &a, taRequest request, const uint8_t *req,
             size_t reqLen, uint8_t *reply, size_t minLen, size_t room, uint32_t *replyLen) {
    pswdFMutexLock();
    TRACE(TR_PASSWORD, "%s: Enter, request '%c'.\n", who, request);
    pkInstallSignalHandler(SIGCHLD, nullptr);
    int readFd = -1, writeFd = -1;
    pid_t pid = -1;
    int rc = forkTA(a, request, &readFd, &writeFd, &pid);
    if (rc == 0) {
        if (!taWriteAll(writeFd, req, reqLen)) {
            TRACE(TR_TRUSTED, "%s: the request could not be written.\n", who);
            rc = TA_RC_FAILED;
        } else {
            closeFd(&writeFd);
            // One byte more than room tells a reply that does not fit.
            uint8_t got[TA_KEY_REPLY_SIZE + 1];
            size_t n = room < sizeof got ? taReadUpTo(readFd, got, room + 1) : 0;
            if (n == 0 || n < minLen || n > room) {
                TRACE(TR_TRUSTED, "%s: no usable reply from the agent (%zu bytes).\n", who, n);
                rc = TA_RC_FAILED;
            } else {
                memcpy(reply, got, n);
                if (replyLen != nullptr)
                    *replyLen = static_cast<uint32_t>(n);
            }
            psWipe(got, sizeof got);
        }
        closeFd(&readFd);
        closeFd(&writeFd);
    }
    reapAgent(pid, who);
    TRACE(TR_PASSWORD, "%s: Exit, rc %d.\n", who, rc);
    pswdFMutexUnlock();
    return rc;
}

// 'A' or 'B' with the flag byte over data.  *outLen is the room of out in
// and the length of the result out.  The result has the cipher's length:
// enciphering keeps the length or pads it by up to one block, deciphering
// keeps it or takes the padding away.
int bufferExchange(const char *who, const ForkArgs &a, taRequest request, uint8_t charSet,
                   const uint8_t *data, uint32_t length, uint8_t *out, uint32_t *outLen,
                   uint8_t flag) {
    if (length > TA_DATA_MAX || (length > 0 && data == nullptr) || out == nullptr ||
        outLen == nullptr)
        return 109;
    bool encipher = request == taReqEncryptOrKeys;
    size_t minLen = encipher ? length : length > TA_PAD_MAX ? length - TA_PAD_MAX : 1;
    size_t room = encipher ? length + TA_PAD_MAX : length;
    if (room > *outLen)
        room = *outLen;
    if (room < minLen) {
        TRACE(TR_PASSWORD, "%s: %u bytes of room for %u bytes of data.\n", who, *outLen, length);
        return 109;
    }
    uint8_t req[2 + TA_DATA_MAX];
    req[0] = flag;
    req[1] = charSet;
    if (length > 0)
        memcpy(req + 2, data, length);
    uint8_t reply[TA_REPLY_MAX];
    uint32_t got = 0;
    int rc = exchange(who, a, request, req, 2 + length, reply, minLen, room, &got);
    if (rc == 0) {
        memcpy(out, reply, got);
        *outLen = got;
    }
    psWipe(req, sizeof req);
    psWipe(reply, sizeof reply);
    return rc;
}

} // namespace

namespace {

// " Www Mmm dd hh:mm:ss yyyy": the date and time of this build in the form
// of ctime with a blank in front, made by the compiler from __DATE__
// ("Mmm dd yyyy") and __TIME__ ("hh:mm:ss"), so that it is in place before
// any code of the process runs.
struct BuildStamp {
    char text[TA_BUILD_STAMP_LEN + 1];
};

constexpr BuildStamp makeBuildStamp(const char *date, const char *time) {
    BuildStamp b{};
    const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const char days[] = "SunMonTueWedThuFriSat";
    int month = 0;
    for (int m = 0; m < 12; ++m)
        if (date[0] == months[3 * m] && date[1] == months[3 * m + 1] &&
            date[2] == months[3 * m + 2])
            month = m + 1;
    int day = (date[4] == ' ' ? 0 : date[4] - '0') * 10 + (date[5] - '0');
    int year = (date[7] - '0') * 1000 + (date[8] - '0') * 100 + (date[9] - '0') * 10 +
               (date[10] - '0');
    // The day of the week (Sakamoto's method), 0 for Sunday.
    const int offsets[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    int y = month < 3 ? year - 1 : year;
    int weekday = month >= 1 ? (y + y / 4 - y / 100 + y / 400 + offsets[month - 1] + day) % 7 : 0;
    int at = 0;
    b.text[at++] = ' ';
    for (int i = 0; i < 3; ++i)
        b.text[at++] = days[3 * weekday + i];
    b.text[at++] = ' ';
    for (int i = 0; i < 3; ++i)
        b.text[at++] = date[i];
    b.text[at++] = ' ';
    b.text[at++] = date[4];
    b.text[at++] = date[5];
    b.text[at++] = ' ';
    for (int i = 0; i < 8; ++i)
        b.text[at++] = time[i];
    b.text[at++] = ' ';
    for (int i = 7; i < 11; ++i)
        b.text[at++] = date[i];
    b.text[at] = '\0';
    return b;
}

constexpr BuildStamp kStamp = makeBuildStamp(__DATE__, __TIME__);
static_assert(kStamp.text[TA_BUILD_STAMP_LEN] == '\0' && kStamp.text[TA_BUILD_STAMP_LEN - 1] != '\0',
              "the stamp has its width");
constexpr const char *kBuildStamp = kStamp.text;

} // namespace

const char *const BUILDDATE = kBuildStamp;
const char *const BUILDTIME = kBuildStamp;
const char *const BUILDDATETEST = "BLDDATE";
const char *const BUILDTIMETEST = "BLDTIME";

const char *taBuildStamp() {
    return BUILDDATE;
}

bool taBuildStampAccepted(const char *date, const char *time) {
    if (date == nullptr || time == nullptr)
        return false;
    if (strcmp(date, BUILDDATETEST) == 0 && strcmp(time, BUILDTIMETEST) == 0)
        return true;
    return strcmp(date, BUILDDATE) == 0 && strcmp(time, BUILDTIME) == 0;
}

int ForkTA(uint8_t cryptoType, cliType_t clientType, const char *dsDir, const char *pswdDir,
           const char *, const char *serverNameOpt, const char *pswdFilePath, const char *language,
           const char *errorLogName, const char *nodeName, taRequest request, int *readFd,
           int *writeFd, pid_t *pid) {
    char puxPath[PATH_MAX > TA_PATH_SIZE ? PATH_MAX : TA_PATH_SIZE] = {};
    char pswdFile[TA_PATH_SIZE] = {};
    TRACE(TR_GENERAL, "ForkTA: Enter.\n");
    if (readFd == nullptr || writeFd == nullptr || pid == nullptr)
        return 109;
    *readFd = *writeFd = -1;
    *pid = -1;

    int rc = GetProgramPath(clientType, dsDir, TA_PROGRAM_NAME, puxPath);
    if (rc != 0) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_TRUSTED,
                     "Unable to locate valid trusted communication agent.\n");
        TRACE(TR_TRUSTED, "puxPath is >%s<.  rc is %d \n", puxPath, rc);
        return rc;
    }

    // Both pipes are made close-on-exec at once, so that the client's ends
    // never pass into a program that another thread starts meanwhile; only
    // the agent's ends are opened up for the agent.
    int req[2], rep[2];
    if (pipe2(req, O_CLOEXEC) != 0) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_TRUSTED, "Unable to open pipe, errno = %d.\n", errno);
        return TA_RC_NO_PIPE;
    }
    if (pipe2(rep, O_CLOEXEC) != 0) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_TRUSTED, "Unable to open pipe, errno = %d.\n", errno);
        close(req[0]);
        close(req[1]);
        return TA_RC_NO_PIPE;
    }
    // The agent is still told the numbers of the client's ends and closes them.
    fcntl(req[0], F_SETFD, 0);
    fcntl(rep[1], F_SETFD, 0);

    char fd0[16], fd1[16], fd2[16], fd3[16], letter[2], cli[2], crypto[8];
    snprintf(fd0, sizeof fd0, "%d", req[0]);
    snprintf(fd1, sizeof fd1, "%d", req[1]);
    snprintf(fd2, sizeof fd2, "%d", rep[0]);
    snprintf(fd3, sizeof fd3, "%d", rep[1]);
    letter[0] = static_cast<char>(request);
    letter[1] = '\0';
    cli[0] = static_cast<char>(clientType);
    cli[1] = '\0';
    snprintf(crypto, sizeof crypto, "%u", cryptoType);
    psSetPswdFileOption(pswdDir, nullptr, pswdFile);

    const char *texts[TA_ARG_COUNT] = {};
    texts[puxProgramPath] = puxPath;
    texts[puxDebugStop] = TEST_DSTASTOP.set ? "1" : "0";
    texts[puxAlertString] = TA_ALERT_STRING;
    texts[puxPipe0] = fd0;
    texts[puxPipe1] = fd1;
    texts[puxPipe2] = fd2;
    texts[puxPipe3] = fd3;
    texts[puxPswdFileName] = pswdFilePath;
    texts[puxLang] = language;
    texts[puxErrorLog] = errorLogName;
    texts[puxDsDir] = dsDir;
    texts[puxRequest] = letter;
    texts[puxSessID] = nodeName;
    texts[puxServerName] = serverNameOpt;
    texts[puxPasswordFile] = pswdFile;
    texts[puxPasswordDir] = pswdDir;
    texts[puxBuildDate] = BUILDDATE;
    texts[puxBuildTime] = BUILDTIME;
    texts[puxCliType] = cli;
    texts[puxTraceTrusted] = TR_TRUSTED ? "1" : "0";
    texts[puxClusterEnabled] = fsubIsClusterEnabled() ? "1" : "0";
    texts[puxCryptoType] = crypto;

    static const char *const labels[TA_ARG_COUNT] = {
        "puxProgramPath",    "puxDebugStop", "puxAlertString",  "puxPipe0",      "puxPipe1",
        "puxPipe2",          "puxPipe3",     "puxPswdFileName", "puxLang",       "puxErrorLog",
        "puxDsDir",          "puxRequest",   "puxSessID",       "puxServerName", "puxPasswordFile",
        "puxPasswordDir",    "puxBuildDate", "puxBuildTime",    "puxCliType",    "puxTraceTrusted",
        "puxClusterEnabled", "puxCryptoType"};

    char *argv[TA_ARG_COUNT + 1] = {};
    bool copied = true;
    for (unsigned i = 0; i < TA_ARG_COUNT; i++) {
        argv[i] = StrDup(texts[i] ? texts[i] : "");
        copied = copied && argv[i] != nullptr;
    }
    argv[TA_ARG_COUNT] = nullptr;

    if (!copied) {
        rc = 102;
    } else {
        TRACE(TR_GENERAL, "Calling SpawnTask with\n");
        for (unsigned i = 0; i < TA_ARG_COUNT; i++) {
            if (i == puxAlertString)
                continue;
            TRACE(TR_GENERAL, "   %-18s: %s\n", labels[i], i == puxCliType ? "N/A" : argv[i]);
        }
        int child = SpawnTask(argv);
        if (child < 0) {
            trLogDiagMsg(trSrcFile, __LINE__, TR_TRUSTED,
                         "Unable to create child process for TA, errno = %d.\n", errno);
            rc = TA_RC_NO_PROCESS;
        } else {
            *pid = child;
        }
    }
    for (unsigned i = 0; i < TA_ARG_COUNT; i++)
        if (argv[i] != nullptr)
            VUD_FREE(argv[i]);
    close(req[0]);
    close(rep[1]);
    if (rc == 0) {
        *readFd = rep[0];
        *writeFd = req[1];
    } else {
        close(rep[0]);
        close(req[1]);
    }
    return rc;
}

int getKeyforNonRootUser(uint8_t cryptoType, cliType_t clientType, const char *dsDir,
                         const char *pswdDir, const char *sessServerName, const char *serverNameOpt,
                         const char *pswdFilePath, const char *language, const char *errorLogName,
                         const char *nodeName, char *out, uint32_t *outLen, const uint8_t key[16]) {
    if (out == nullptr || key == nullptr)
        return 109;
    ForkArgs a = {cryptoType,    clientType,   dsDir,    pswdDir,      sessServerName,
                  serverNameOpt, pswdFilePath, language, errorLogName, nodeName};
    uint8_t req[1 + 16];
    req[0] = 1;
    memcpy(req + 1, key, 16);
    int rc = exchange("getKeyforNonRootUser", a, taReqEncryptOrKeys, req, sizeof req,
                      reinterpret_cast<uint8_t *>(out), TA_KEY_REPLY_SIZE, TA_KEY_REPLY_SIZE,
                      outLen);
    psWipe(req, sizeof req);
    return rc;
}

int encryptNonRootBuffer(uint8_t cryptoType, cliType_t clientType, const char *dsDir,
                         const char *pswdDir, const char *sessServerName, const char *serverNameOpt,
                         const char *pswdFilePath, const char *language, const char *errorLogName,
                         const char *nodeName, uint8_t charSet, const uint8_t *data,
                         uint32_t length, uint8_t *out, uint32_t *outLen, uint8_t flag) {
    ForkArgs a = {cryptoType,    clientType,   dsDir,    pswdDir,      sessServerName,
                  serverNameOpt, pswdFilePath, language, errorLogName, nodeName};
    return bufferExchange("encryptNonRootBuffer", a, taReqEncryptOrKeys, charSet, data, length, out,
                          outLen, flag);
}

int decryptNonRootBuffer(uint8_t cryptoType, cliType_t clientType, const char *dsDir,
                         const char *pswdDir, const char *sessServerName, const char *serverNameOpt,
                         const char *pswdFilePath, const char *language, const char *errorLogName,
                         const char *nodeName, uint8_t charSet, const uint8_t *data,
                         uint32_t length, uint8_t *out, uint32_t *outLen, uint8_t flag) {
    ForkArgs a = {cryptoType,    clientType,   dsDir,    pswdDir,      sessServerName,
                  serverNameOpt, pswdFilePath, language, errorLogName, nodeName};
    return bufferExchange("decryptNonRootBuffer", a, taReqDecrypt, charSet, data, length, out,
                          outLen, flag);
}

int taExpiredPasswordExchange(uint8_t cryptoType, cliType_t clientType, const char *dsDir,
                              const char *pswdDir, const char *sessServerName,
                              const char *serverNameOpt, const char *pswdFilePath,
                              const char *language, const char *errorLogName, const char *nodeName,
                              uint8_t charSet, uint8_t sessionKeyInForce, const uint8_t *sessionKey,
                              uint8_t keySize, uint32_t ownerUid, uint32_t ownerGid,
                              uint32_t setUid, taServerUpdate_t update, void *context) {
    if (keySize > 16 || (keySize > 0 && sessionKey == nullptr) || update == nullptr)
        return 109;
    ForkArgs a = {cryptoType,    clientType,   dsDir,    pswdDir,      sessServerName,
                  serverNameOpt, pswdFilePath, language, errorLogName, nodeName};
    uint8_t oldPswd[TA_EXPIRED_TEXT_MAX] = {}, newPswd[TA_EXPIRED_TEXT_MAX] = {};
    uint32_t oldLen = 0, newLen = 0;
    const char *who = "taPswdExpGenerate";

    pswdFMutexLock();
    pkInstallSignalHandler(SIGCHLD, nullptr);
    int readFd = -1, writeFd = -1;
    pid_t pid = -1;
    int rc = forkTA(a, taReqExpired, &readFd, &writeFd, &pid);
    if (rc == 0) {
        uint8_t req[3 + 16];
        req[0] = charSet;
        req[1] = sessionKeyInForce;
        req[2] = keySize;
        if (keySize > 0)
            memcpy(req + 3, sessionKey, keySize);
        if (!taWriteAll(writeFd, req, 3u + keySize))
            rc = TA_RC_FAILED;
        psWipe(req, sizeof req);
        if (rc == 0 &&
            (taReadUpTo(readFd, &oldLen, 4) != 4 || oldLen > TA_EXPIRED_TEXT_MAX ||
             taReadUpTo(readFd, oldPswd, oldLen) != oldLen || taReadUpTo(readFd, &newLen, 4) != 4 ||
             newLen > TA_EXPIRED_TEXT_MAX || taReadUpTo(readFd, newPswd, newLen) != newLen)) {
            TRACE(TR_TRUSTED, "%s: no usable reply from the agent.\n", who);
            rc = TA_RC_FAILED;
        }
        if (rc == 0)
            rc = update(context, oldPswd, oldLen, newPswd, newLen);
        if (rc == 0) {
            uint32_t verdict[4] = {ownerUid, ownerGid, setUid, TA_VERDICT_STORE};
            if (!taWriteAll(writeFd, verdict, sizeof verdict))
                rc = TA_RC_FAILED;
        }
        closeFd(&readFd);
        closeFd(&writeFd);
    }
    reapAgent(pid, who);
    pswdFMutexUnlock();
    psWipe(oldPswd, sizeof oldPswd);
    psWipe(newPswd, sizeof newPswd);
    return rc;
}

// ---- The session's callbacks -------------------------------------------------

namespace {

constexpr uint8_t ATTR_NODE_NAME = 5;
constexpr uint8_t ATTR_CHAR_SET = 10;
constexpr uint8_t ATTR_SIGN_ON_TYPE = 19;
constexpr uint8_t ATTR_SESSION_KEY = 23;
constexpr uint8_t SIGN_ON_PSWD_EXPIRED = 3;
constexpr uint8_t ATTR_SERVER_NAME = 34;
constexpr uint8_t ATTR_CRYPTO_TYPE = 79;
constexpr uint8_t TA_SERVER_PSWD = 0;
constexpr uint8_t TA_ENC_PSWD = 1;

ForkArgs argsOf(Sess_o *s) {
    clientOptions *o = s->options;
    cliType_t type = ctCLBackup;
    if (o)
        o->optGetClientType(&type);
    const char *node = s->sessGetString(ATTR_NODE_NAME);
    const char *server = s->sessGetString(ATTR_SERVER_NAME);
    return ForkArgs{s->sessGetUint8(ATTR_CRYPTO_TYPE),
                    type,
                    o ? o->dsDir : "",
                    o ? o->passworddir : "",
                    server ? server : "",
                    o ? o->servername : "",
                    s->pswdFI && s->pswdFI->path ? s->pswdFI->path : "",
                    o ? o->language : "",
                    o ? o->errorlogname : "",
                    node ? node : ""};
}

int sessionCipher(Sess_o *s, bool encipher, const uint8_t *data, uint32_t length, uint8_t *out,
                  uint32_t *outLen, uint8_t type, const uint8_t *key) {
    if (s == nullptr)
        return 109;
    const char *who = encipher ? "taPswdEncrypt" : "taPswdDecrypt";
    if (type == TA_SERVER_PSWD) {
        TRACE(TR_PASSWORD, "%s: ZIM_SERVER_PSWD\n", who);
        ForkArgs a = argsOf(s);
        return bufferExchange(encipher ? "encryptNonRootBuffer" : "decryptNonRootBuffer", a,
                              encipher ? taReqEncryptOrKeys : taReqDecrypt,
                              s->sessGetUint8(ATTR_CHAR_SET), data, length, out, outLen, 0);
    }
    if (type == TA_ENC_PSWD && encipher) {
        TRACE(TR_PASSWORD, "%s: ZIM_ENC_PSWD\n", who);
        if (out == nullptr || key == nullptr)
            return 109;
        ForkArgs a = argsOf(s);
        uint8_t req[1 + 16];
        req[0] = 1;
        memcpy(req + 1, key, 16);
        int rc = exchange("getKeyforNonRootUser", a, taReqEncryptOrKeys, req, sizeof req, out,
                          TA_KEY_REPLY_SIZE, TA_KEY_REPLY_SIZE, outLen);
        psWipe(req, sizeof req);
        return rc;
    }
    return 0;
}

} // namespace

int taPswdEncrypt(Sess_o *session, const uint8_t *data, uint32_t length, uint8_t *out,
                  uint32_t *outLen, uint8_t type, const uint8_t *key) {
    return sessionCipher(session, true, data, length, out, outLen, type, key);
}

int taPswdDecrypt(Sess_o *session, const uint8_t *data, uint32_t length, uint8_t *out,
                  uint32_t *outLen, uint8_t type, const uint8_t *key) {
    return sessionCipher(session, false, data, length, out, outLen, type, key);
}

namespace {

// The server's part of the change: VerUpd with the passwords as the agent
// sent them (under the session key) in a transaction of its own.
int sendPasswordUpdate(void *context, const uint8_t *oldPswd, uint32_t oldLen,
                       const uint8_t *newPswd, uint32_t newLen) {
    return cuSendVerUpdVerb(static_cast<Sess_o *>(context), oldPswd, oldLen, newPswd, newLen);
}

} // namespace

int taPswdExpGenerate(Sess_o *session) {
    if (session == nullptr)
        return 109;
    uint8_t charSet = session->sessGetUint8(ATTR_CHAR_SET);
    uint8_t signOnType = session->sessGetUint8(ATTR_SIGN_ON_TYPE);
    session->sessSetUint8(ATTR_SIGN_ON_TYPE, SIGN_ON_PSWD_EXPIRED);
    TRACE(TR_PASSWORD, "taPswdExpGenerate: Enter.\n");

    pkInstallSignalHandler(SIGCHLD, nullptr);
    int rc = OpenSess(session);
    uint8_t key[SESS_KEY_SIZE] = {};
    // Both passwords travel to the server under the session key only: without
    // one in force nothing is asked of the agent.
    if (rc == 0 &&
        (session->sessGetUint8(ATTR_SESSION_KEY) == 0 || sessGetSessKey(session, key) != 0)) {
        TRACE(TR_PASSWORD, "taPswdExpGenerate: no session key in force.\n");
        rc = TA_RC_FAILED;
    }
    if (rc == 0) {
        uint8_t keySize = Crypto::getKeySize(session->sessGetUint8(ATTR_CRYPTO_TYPE));
        if (keySize > SESS_KEY_SIZE)
            keySize = SESS_KEY_SIZE;
        const pswdFileInfo *fi = session->pswdFI;
        ForkArgs a = argsOf(session);
        rc = taExpiredPasswordExchange(
            a.cryptoType, a.clientType, a.dsDir, a.pswdDir, a.sessServerName, a.serverNameOpt,
            a.pswdFilePath, a.language, a.errorLogName, a.nodeName, charSet, 1, key, keySize,
            fi ? fi->ownerUid : 0, fi ? fi->ownerGid : 0,
            fi ? static_cast<uint32_t>(fi->setUid) : 0, sendPasswordUpdate, session);
    }
    psWipe(key, sizeof key);
    session->sessSetUint8(ATTR_SIGN_ON_TYPE, signOnType);
    TRACE(TR_PASSWORD, "taPswdExpGenerate: Exit, rc %d.\n", rc);
    return rc;
}

void psPtrsInitPUX(Sess_o *session) {
    if (session == nullptr)
        return;
    session->callbacks.encrypt = taPswdEncrypt;
    session->callbacks.decrypt = taPswdDecrypt;
    session->callbacks.expiredGenerate = taPswdExpGenerate;
}
