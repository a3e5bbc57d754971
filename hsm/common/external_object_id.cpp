// Making external object ids.
#include "hsm/common/external_object_id.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "messages/trace.h"
#include "platform/date_time.h"
#include "platform/wire_fields.h"
#include "transforms/crypto.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

// Two 48-bit generators, seeded from the clock on the first call; every
// call draws one number from each, so ids made in the same microsecond
// still differ.
std::mutex generatorMutex;
bool generatorsSeeded = false;
unsigned short generator1[3], generator2[3];

void seedFrom(unsigned short state[3], const struct timeval &tv) {
    state[0] = static_cast<unsigned short>(tv.tv_usec);
    state[1] = static_cast<unsigned short>(tv.tv_sec);
    state[2] = static_cast<unsigned short>((tv.tv_sec >> 16) ^ (tv.tv_usec >> 16));
}

void drawNumbers(const struct timeval &now, uint32_t numbers[2]) {
    std::lock_guard<std::mutex> lock(generatorMutex);
    if (!generatorsSeeded) {
        seedFrom(generator1, now);
        struct timeval again;
        gettimeofday(&again, nullptr);
        seedFrom(generator2, again);
        generatorsSeeded = true;
    }
    numbers[0] = static_cast<uint32_t>(nrand48(generator1));
    numbers[1] = static_cast<uint32_t>(nrand48(generator2));
}

// The host id, asked of the system again only when what it comes from may
// have changed: /etc/hostid (its identity, time and size, or that it came
// or went) and, without that file, the host name.
std::mutex hostIdMutex;
bool hostIdKnown = false;
bool hostIdFileSeen = false;
struct stat hostIdFile;
std::string hostIdName;
uint32_t hostIdValue = 0;

bool sameFile(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// After a look, the host id is taken as it was for HOST_ID_LOOK_INTERVAL_NS
// without another: an id is made for every file a command sends, and the
// look (a stat and the host name) was most of what making one cost.  The
// host id is one of the id's parts that keep it unique (with the time to
// the microsecond and two random numbers); an id made in the moment after
// the host id changed carries the one this host had a moment before, as it
// would have had the id been made a moment earlier.
constexpr int64_t HOST_ID_LOOK_INTERVAL_NS = 250 * 1000 * 1000;
int64_t hostIdLookedAt = 0;
std::atomic<unsigned long> hostIdLookCount{0};

uint32_t hostId() {
    const int64_t now = psMonotonicNs();
    {
        std::lock_guard<std::mutex> lock(hostIdMutex);
        if (hostIdKnown && now - hostIdLookedAt < HOST_ID_LOOK_INTERVAL_NS)
            return hostIdValue;
    }
    hostIdLookCount.fetch_add(1, std::memory_order_relaxed);
    struct stat st;
    bool seen = stat("/etc/hostid", &st) == 0;
    char name[256] = "";
    if (!seen && gethostname(name, sizeof name - 1) != 0)
        name[0] = '\0';
    std::lock_guard<std::mutex> lock(hostIdMutex);
    hostIdLookedAt = now;
    bool same = hostIdKnown && seen == hostIdFileSeen &&
                (seen ? sameFile(st, hostIdFile) : hostIdName == name);
    if (!same) {
        hostIdValue = static_cast<uint32_t>(gethostid());
        hostIdKnown = true;
        hostIdFileSeen = seen;
        if (seen)
            hostIdFile = st;
        hostIdName = seen ? std::string() : std::string(name);
    }
    return hostIdValue;
}

} // namespace

unsigned long midHostIdLooks() {
    return hostIdLookCount.load(std::memory_order_relaxed);
}

int midCreateExtObjId(const uint8_t *key, s_midExtObjId *id) {
    if (id == nullptr)
        return 109;
    struct timeval now;
    gettimeofday(&now, nullptr);
    time_t seconds = now.tv_sec;
    struct tm utc;
    gmtime_r(&seconds, &utc);

    // Without a key the last eight bytes are zero, never what the caller's
    // buffer held before.
    s_midExtObjId made;
    memset(made.bytes, 0, sizeof made.bytes);
    made.bytes[0] = 1;
    made.bytes[1] = 1;
    made.bytes[2] = 2;
    made.bytes[3] = 12;
    SetFour(made.bytes + 4, 0);
    SetFour(made.bytes + 8, hostId());
    uint32_t packed = (static_cast<uint32_t>(utc.tm_year) & 0xFFF) |
                      (static_cast<uint32_t>(utc.tm_mon) & 0xF) << 12 |
                      (static_cast<uint32_t>(utc.tm_mday) & 0x1F) << 16 |
                      (static_cast<uint32_t>(utc.tm_hour) & 0x1F) << 21 |
                      (static_cast<uint32_t>(utc.tm_min) & 0x3F) << 26;
    SetFour(made.bytes + 12, packed);
    SetFour(made.bytes + 16,
            (static_cast<uint32_t>(utc.tm_sec) & 0x3F) | static_cast<uint32_t>(now.tv_usec) << 6);

    uint32_t numbers[2];
    drawNumbers(now, numbers);
    int rc = 0;
    if (key != nullptr) {
        Crypto *cipher = new_Crypto(CRYPTO_DES56, &rc);
        if (cipher == nullptr) {
            if (rc == 0)
                rc = 102;
            TRACE(TR_GENERAL, "midCreateExtObjId: no cipher, rc %d\n", rc);
        } else {
            uint8_t plain[8], ownKey[MID_EXT_OBJ_KEY_SIZE];
            memcpy(plain, numbers, sizeof plain);
            memcpy(ownKey, key, sizeof ownKey);
            unsigned outLen = 0;
            rc = cipher->cipherData(CRYPTO_ENCRYPT, ownKey, plain, sizeof plain, made.bytes + 20,
                                    &outLen);
            if (rc == 0 && outLen != sizeof plain)
                rc = RC_CRYPTO_ENCRYPT;
            if (rc != 0)
                TRACE(TR_GENERAL, "midCreateExtObjId: enciphering failed, rc %d\n", rc);
            explicit_bzero(ownKey, sizeof ownKey);
            explicit_bzero(plain, sizeof plain);
            delete_Crypto(cipher);
        }
    }
    explicit_bzero(numbers, sizeof numbers);
    if (rc == 0)
        memcpy(id->bytes, made.bytes, sizeof made.bytes);
    return rc;
}
