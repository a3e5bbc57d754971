// A private directory per test, an option object and an error record, and
// the environment variables the readers look at, restored afterwards.
#pragma once

#include <gtest/gtest.h>

#include "foundation/strings.h"
#include "options/option_files.h"
#include "options/option_object.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

class OptionFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/optfiles.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        setEnv("VUD_CONFIG", nullptr);
        setEnv("VUDI_CONFIG", nullptr);
        setEnv("VUDI_DIR", nullptr);
        setEnv("VUD_DIR", dir_.c_str());
        fresh();
    }

    void TearDown() override {
        drop();
        for (auto &[name, value] : savedEnv_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    // A new option object of the given client kind and a clean record.
    void fresh(cliType_t type = ctCLSpaceMGT) {
        drop();
        opts_ = new clientOptions(type, optionTable, 999, optSharedOptionTable);
        ASSERT_EQ(opts_->constructed, 1);
        err_ = new_optError();
        ASSERT_NE(err_, nullptr);
    }

    void resetError() { optErrorReset(err_); }
    int errLine() const { return static_cast<int>(err_->lineNumber); }

    // What the command-line pre-parse does: the value is stored as from the
    // command line and marked so that the files do not replace it.
    int setPreparsed(int id, const char *value) {
        optionType_e type;
        void *field;
        char keyword[OPTF_TOKEN_SIZE];
        StrCpy(keyword, opts_->optGetOptionInfo(static_cast<uint16_t>(id), &type, &field));
        std::string v = value;
        int rc = opts_->optValidateOptionCL(v.data(), keyword, 0, 1, OPT_SRC_APPL);
        if (rc != 0)
            return rc;
        switch (id) {
        case OPT_ID_SERVERNAME:
            opts_->preparsedServerName = 1;
            break;
        case OPT_ID_NODENAME:
            opts_->preparsedNodename = 1;
            break;
        case OPT_ID_ERRORLOGNAME:
            opts_->preparsedErrLogName = 1;
            break;
        default:
            break;
        }
        return 0;
    }

    // The order of the start-up: both prescans, the user options file, then
    // the system options file; the first failure ends it.
    int startUp() {
        std::string opt = path("vud.opt");
        std::string sys = path("vud.sys");
        int rc = optPrescanTrOpt(opts_, opt.data(), err_);
        if (rc != 0)
            return rc;
        StrCpy(err_->fileName, sys.c_str());
        if ((rc = optPrescanSysOptFile(opts_, err_)) != 0)
            return rc;
        if ((rc = optProcUserOptions(opts_, err_, opt.data(), 0)) != 0)
            return rc;
        return optProcSysOptions(opts_, err_, sys.data(), 0);
    }

    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    std::string write(const std::string &name, const std::string &content) {
        std::string p = path(name);
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }

    static std::string read(const std::string &p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Sets (or, with null, unsets) a variable; the first value is restored
    // when the test ends.
    void setEnv(const char *name, const char *value) {
        if (savedEnv_.find(name) == savedEnv_.end()) {
            const char *old = getenv(name);
            savedEnv_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }

    std::string dir_;
    clientOptions *opts_ = nullptr;
    optError *err_ = nullptr;

private:
    void drop() {
        delete opts_;
        opts_ = nullptr;
        if (err_ != nullptr)
            delete_optError(err_);
        err_ = nullptr;
    }

    std::map<std::string, std::optional<std::string>> savedEnv_;
};
