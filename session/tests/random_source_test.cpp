// Keys and generated passwords come from the kernel's random source: with
// getrandom taken away (a seccomp filter in a child), both refuse to make
// anything instead of falling back to a weaker source.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include "session/generated_passwords.h"
#include "testing/setid_child.h"
#include "transforms/crypto.h"

namespace {

// Every getrandom call of this process fails with ENOSYS from now on.
bool takeAwayGetrandom() {
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]),
                                 filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

TEST(RandomSource, KeysAndGeneratedPasswordsNeedTheKernelSource) {
    int rc = runInChild([] {
        int made = 0;
        Crypto *des = new_Crypto(CRYPTO_DES56, &made);
        CHILD_CHECK(des != nullptr);
        unsigned char key[8], bytes[32];
        char pswd[PSWD_GENERATED_SIZE];
        // With the source in place all three work.
        CHILD_CHECK(des->utRandKey(key) == 1);
        CHILD_CHECK(des->utRand(bytes, sizeof bytes) == 1);
        CHILD_CHECK(pswdFGeneratePswd(pswd) == 0);
        if (!takeAwayGetrandom())
            return 77;
        CHILD_CHECK(des->utRandKey(key) == 0);
        CHILD_CHECK(des->utRand(bytes, sizeof bytes) == 0);
        CHILD_CHECK(pswdFGeneratePswd(pswd) != 0);
        delete_Crypto(des);
        return 0;
    });
    if (rc == 77)
        GTEST_SKIP() << "seccomp filters cannot be installed here";
    EXPECT_EQ(0, rc);
}

} // namespace
