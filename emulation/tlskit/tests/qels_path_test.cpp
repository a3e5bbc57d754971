/*
 * Checks that the reported path is a directory with an entry whose name starts with libcrypto,
 * then that a bad buffer is refused.
 */
#include <dirent.h>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "emulation/tlskit/qels_path.h"
#include "emulation/tlskit/tlskit.h"

// The kit names the directory that holds the libcrypto in use.
TEST(QelsPath, NamesTheDirectoryOfTheCryptoLibrary) {
    char path[1024];
    ASSERT_EQ(YRN_OK, yrnqels_path(path, sizeof path));
    struct stat st;
    ASSERT_EQ(0, stat(path, &st)) << path;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << path;
    bool found = false;
    if (DIR *d = opendir(path)) {
        while (dirent *e = readdir(d))
            found = found || std::string(e->d_name).rfind("libcrypto", 0) == 0;
        closedir(d);
    }
    EXPECT_TRUE(found) << path;

    // Two bytes hold one character and the closing zero, too few for a library directory such as
    // /usr/lib.
    char tiny[2];
    EXPECT_EQ(YRN_ERR_BAD_ARGUMENT, yrnqels_path(tiny, sizeof tiny));
    EXPECT_EQ(YRN_ERR_BAD_ARGUMENT, yrnqels_path(nullptr, 1024));
}
