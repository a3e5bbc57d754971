// The installation directory from VUD_DIR or the default.
#include "platform/install_paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

TEST(InstallPaths, BADirFromTheEnvironmentWithATrailingSlash) {
    const char *old = getenv("VUD_DIR");
    std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;

    const std::pair<const char *, const char *> cases[] = {
        {nullptr, "/opt/velmar/zim/client/ba/bin/"},
        {"", "/opt/velmar/zim/client/ba/bin/"},
        {"/opt/client", "/opt/client/"},
        {"/opt/client/", "/opt/client/"},
    };
    for (const auto &[value, result] : cases) {
        if (value)
            setenv("VUD_DIR", value, 1);
        else
            unsetenv("VUD_DIR");
        char buffer[1024] = "junk";
        EXPECT_EQ(0, psGetBADir(buffer, sizeof buffer));
        EXPECT_STREQ(result, buffer) << (value ? value : "(unset)");
    }
    // A buffer too small keeps a terminated start of the directory.
    setenv("VUD_DIR", "/opt/client", 1);
    char small[5];
    EXPECT_EQ(0, psGetBADir(small, sizeof small));
    EXPECT_STREQ("/opt", small);

    if (saved)
        setenv("VUD_DIR", saved->c_str(), 1);
    else
        unsetenv("VUD_DIR");
}

} // namespace
