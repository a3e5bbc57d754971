// Generated encryption-key passwords.
#include "session/generated_passwords.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "messages/trace.h"
#include "platform/platform_functions.h"

// Draws a random password by filtering bytes from the system's random source and mapping them to
// characters. The password is built in a local buffer and copied out only when complete, and both
// local buffers are wiped on success and on failure.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

constexpr int RC_SYSTEM_ERROR = 131;
constexpr unsigned PASSWORD_LENGTH = PSWD_GENERATED_SIZE - 1;
const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.-+&";
// 26 letters, 10 digits and 5 signs make 41, so the bound below is 246, six full rounds; bytes 246
// to 255 would favour the first ten characters.
constexpr unsigned ALPHABET_SIZE = sizeof alphabet - 1;
// Random bytes at or above this bound are dropped, so that every character
// of the alphabet is equally likely.
constexpr unsigned UNBIASED_BOUND = 256 - 256 % ALPHABET_SIZE;

} // namespace

int psEncryptionSupported() {
    return 1;
}

int pswdFGeneratePswd(char *buffer) {
    if (buffer == nullptr)
        return 109;
    // A test may ask for shorter passwords (8 to 63 characters).
    unsigned length = PASSWORD_LENGTH;
    // A value outside the range is ignored and the length stays 63.
    if (TEST_MINPWLENGTH.set && TEST_MINPWLENGTH.number >= 8 &&
        TEST_MINPWLENGTH.number <= static_cast<int32_t>(PASSWORD_LENGTH))
        length = static_cast<unsigned>(TEST_MINPWLENGTH.number);
    TRACE(TR_PASSWORD, "pswdFGeneratePswd: using the system's random source, %u characters\n",
          length);
    char password[PSWD_GENERATED_SIZE];
    uint8_t pool[128];
    unsigned filled = 0;
    while (filled < length) {
        if (!psKernelRandom(pool, sizeof pool)) {
            TRACE(TR_GENERAL, "pswdFGeneratePswd: no random bytes, errno %d.\n", errno);
            explicit_bzero(password, sizeof password);
            explicit_bzero(pool, sizeof pool);
            return RC_SYSTEM_ERROR;
        }
        // Byte 45 gives index 4, an E, while byte 250 is skipped. Should the pool run out first,
        // the outer loop draws another.
        for (unsigned i = 0; i < sizeof pool && filled < length; i++)
            if (pool[i] < UNBIASED_BOUND)
                password[filled++] = alphabet[pool[i] % ALPHABET_SIZE];
    }
    password[length] = '\0';
    memcpy(buffer, password, length + 1);
    explicit_bzero(password, sizeof password);
    explicit_bzero(pool, sizeof pool);
    return 0;
}
