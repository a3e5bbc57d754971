// Shared set-up of the message tests: a private directory per test with
// catalogues compiled for the test, a message object whose output callbacks
// are captured, and plain log files in the directory.
#pragma once

#include <gtest/gtest.h>

#include "foundation/guarded_memory.h"
#include "messages/display_formats.h"
#include "messages/log_file.h"
#include "messages/messages.h"

#include <string>
#include <vector>

struct Shown {
    int severity;
    std::string text;
};

// Every text passed to an output callback, in order.
extern std::vector<Shown> nlsShown;
extern nlsOutFunc nlsCaptureCallbacks[NLS_OUT_FUNCS];

// gencat source lines of the test messages, added to the product catalogue.
extern const char nlsTestMessages[];

class NlsFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Compiles gencat source text into dir/<locale>/<file>.
    void compile(const std::string &locale, const std::string &source,
                 const std::string &file = "vudclientV3.cat");
    // The product catalogue with the test messages, as dir/EN_US.
    void compileEnglish();
    // nlinit over dir with cache size 10.
    int init(const char *language = "AMENG", cliType_t type = ctCLSpaceMGT, int cacheSize = 10);
    // Gives a log object a plain appending stream on dir/name.
    void openLog(DLogFile &log, const std::string &name);

    std::string path(const std::string &name) const { return dir + "/" + name; }
    std::string readFile(const std::string &name) const;
    // Texts shown through callback severity.
    std::vector<std::string> shownWith(int severity) const;

    std::string dir;
};

// The product catalogue's source text.
std::string productCatalogueSource();
