// Shared set-up of the TLS tests over TCP: a temporary installation
// directory named by VUD_DIR (where the layer looks for its key database)
// and the test's own certificate authority.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "testing/peer/test_certificates.h"
#include "testing/scoped_env.h"

namespace tlstest {

// A base of the fixtures (their tests use dir_ and ca_).
class TlsTestDir {
public:
    // Makes the directory from a mkdtemp template such as
    // "/tmp/name_XXXXXX", points VUD_DIR at it and makes the authority.
    void makeTlsDir(const char *pattern) {
        std::string tmpl = pattern;
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        vudDir_ = std::make_unique<vudtest::ScopedEnv>("VUD_DIR", dir_.c_str());
        ca_ = vudpeer::makeSelfSigned("Test CA", "", "Lab", true);
    }
    // Puts VUD_DIR back and removes the directory.
    void removeTlsDir() {
        vudDir_.reset();
        if (dir_.empty())
            return;
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)std::system(cmd.c_str());
    }

    std::string dir_;
    vudpeer::PemPair ca_;

private:
    std::unique_ptr<vudtest::ScopedEnv> vudDir_;
};

} // namespace tlstest
