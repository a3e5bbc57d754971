// Shared set-up of the option-source, display and manager tests: a private
// directory with the environment the readers look at (VUD_DIR points at it),
// the environment slots refreshed from it, and a trace file to read back.
#pragma once

#include "options/tests/option_files_fixture.h"

#include "foundation/environment.h"
#include "foundation/global_rc.h"
#include "messages/trace.h"
#include "options/global_options.h"
#include "options/option_sources.h"

#include <cstdlib>
#include <string>

class SourcesTest : public OptionFilesTest {
protected:
    void SetUp() override {
        OptionFilesTest::SetUp();
        for (const char *name : {"VUD_LOG", "VUDI_LOG", "VUDODBC_DIR", "VUDG_DIR"})
            setEnv(name, nullptr);
        refreshEnv();
    }

    void TearDown() override {
        if (tracing_)
            traceText();
        euFreeEnvironment(nullptr);
        optionsP = nullptr;
        TEST_SKIPSYSTEMEXCLUDE.set = 0;
        TEST_ENABLEVS.set = 0;
        TEST_DEDUP_LANFREE.set = 0;
        GlobalRC::Instance()->clearAllRC();
        OptionFilesTest::TearDown();
        euGetEnvironment(nullptr); // the slots of the restored environment
    }

    // The environment slots as euGetEnvironment fills them at start-up.
    void refreshEnv() {
        euFreeEnvironment(nullptr);
        euGetEnvironment(nullptr);
    }

    // A fresh object of the kind with its paths from the environment.
    void freshFromEnv(cliType_t type) {
        refreshEnv();
        fresh(type);
        optEnvVarInit(opts_);
    }

    // keyword and value as one accepted statement of an options file.
    int fileStatementOf(const char *keyword, const char *value) {
        char kw[128];
        snprintf(kw, sizeof kw, "%s", keyword);
        std::string v = value;
        return opts_->optValidateOptionCL(v.data(), kw, 1, 1, OPT_SRC_FILE);
    }

    // Tracing into a file of the test directory with the given classes.
    void startTrace(const char *classes = "CONFIG") {
        ASSERT_EQ(new_TraceObject(ctCLSpaceMGT, 0, nullptr), 0);
        ASSERT_EQ(trBegin(path("trace.out").c_str(), 0), 0);
        ASSERT_EQ(trEnable(classes, 1), 0);
        tracing_ = true;
    }

    // Ends tracing and returns what was written.
    std::string traceText() {
        if (!tracing_)
            return "";
        tracing_ = false;
        trEnable("-ALL", 1);
        trReset(1);
        delete_TraceObject();
        return read(path("trace.out"));
    }

    bool tracing_ = false;
};
