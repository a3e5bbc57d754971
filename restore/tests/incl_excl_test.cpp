// The include-exclude object as the option layer fills it: statements from
// option lines and include-exclude files in their lists, the decisions for
// paths and functions, option values, system objects, removal by source,
// the listing and the statement lookup in option-file lines.
#include "restore/incl_excl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/global_rc.h"
#include "messages/message_catalogue.h"
#include "messages/messages.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "restore/ie_option_values.h"
#include "testing/ie_statements.h"
#include "testing/test_catalogue.h"

namespace {

// The tests drive a real clientOptions object, and some call inclExclObj's static functions on its
// inclExcl member directly. SetUp gives each test a scratch directory and a new options object
// published through the global optionsP, so one test's statements do not reach the next. The
// helpers cover the usual round: file() writes an include-exclude file, statement() feeds an
// option line, decide() asks for a path, and listing() captures the printed lists.
class InclExcl : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/incl_excl_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        opts = std::make_unique<clientOptions>(ctCLBackup, optionTable, 999, optSharedOptionTable);
        ASSERT_EQ(opts->constructed, 1);
        ASSERT_NE(opts->inclExcl, nullptr);
        // The tests of include-exclude files compare validMode with this value afterwards, to see
        // that reading a file, even one that fails, puts the mode back.
        opts->optSetValidMode(OPT_MODE_SYSTEM_FILE);
        // Statements are stamped with the source index current when they are read. Index 0 is the
        // options file, whose name is built from dsDir below, so listings show /opt/t/vud.sys for
        // it.
        opts->inclExcl->currentSource = 0;
        error = new_optError();
        opts->curError = error;
        savedOptions = optionsP;
        // The global points at this test's object until TearDown puts the saved pointer back. That
        // has to happen there because opts is destroyed with the fixture, after TearDown.
        optionsP = opts.get();
        strcpy(opts->dsDir, "/opt/t");
        // The return code lives in a process-wide singleton. Without clearing it, a code raised by
        // an earlier test would still be set when the duplicate test expects 0.
        GlobalRC::Instance()->clearAllRC();
    }
    void TearDown() override {
        optionsP = savedOptions;
        // The options object outlives this function, so its pointer to the error block is dropped
        // before the block is freed.
        opts->curError = nullptr;
        delete_optError(error);
        // Message state is torn down only where loadCatalogue() got to its end; tests that never
        // print leave it alone.
        if (catalogue) {
            nlterm();
            destroyNlsGlobalObject();
        }
        GlobalRC::Instance()->clearAllRC();
        std::error_code ec;
        // The overload with an error code does not throw, so a directory that cannot be removed
        // does not fail the test.
        std::filesystem::remove_all(dir, ec);
    }

    // One option line "KEYWORD value" as an options file gives it.
    int statement(const std::string &text, int line = 0) {
        size_t blank = text.find(' ');
        char keyword[64];
        snprintf(keyword, sizeof keyword, "%s", text.substr(0, blank).c_str());
        std::string value = blank == std::string::npos ? "" : text.substr(blank + 1);
        return opts->optValidateOption(value.c_str(), keyword, line, 1, OPT_SRC_FILE);
    }
    std::string file(const std::string &name, const std::string &text) {
        std::string path = dir + "/" + name;
        // The stream is a temporary, destroyed at the end of this statement, so the text is
        // flushed and the file closed before a caller hands the path to the reader. A file of the
        // same name is overwritten.
        std::ofstream(path) << text;
        return path;
    }
    // A catalogue of our own, so that the listing shows the engine's lines.
    void loadCatalogue() {
        // Expected listings are spelled with these short texts. The entries ending in Z come out
        // without their identifier, "H1" for 11424, while 1040 is printed with it. If opening
        // fails, the function returns here and the flag below stays false.
        ASSERT_NO_FATAL_FAILURE(
            vudtest::openTestCatalogue(dir, "1040 \"QRM1040E ends badly\\n\"\n"
                                            "11424 \"QRM11424Z H1\\n\"\n"
                                            "11425 \"QRM11425Z H2\\n\"\n"
                                            "11426 \"QRM11426Z H3\\n\"\n"
                                            "11427 \"QRM11427Z none in DFS\\n\"\n"
                                            "11428 \"QRM11428Z no statements\\n\"\n"
                                            "11436 \"QRM11436Z no file systems\\n\"\n"
                                            "11437 \"QRM11437Z no directories\\n\"\n"
                                            "11438 \"QRM11438Z \\001reads %s\\n\"\n"
                                            "11567 \"QRM11567Z Operating System\"\n"
                                            "15082 \"QRM15082Z Server\"\n"
                                            "15640 \"QRM15640Z Client\"\n"));
        catalogue = true;
    }
    // A null pattern prints the statement lists. With a pattern, the listing shows how that one
    // pattern is read, or the message that refuses it.
    std::string listing(const char *pattern = nullptr, int detail = 0) {
        char *buf = nullptr;
        size_t len = 0;
        FILE *out = open_memstream(&buf, &len);
        inclExclObj::DispInclExclList(opts->inclExcl, pattern, detail, out);
        // Closing the stream flushes it and brings buf and len up to date, so the text may be
        // copied only after this. The buffer was allocated by open_memstream and belongs to the
        // caller, hence the free.
        fclose(out);
        std::string text(buf, len);
        free(buf);
        return text;
    }
    // The answer is 1 for include, 2 for exclude and 0 when no statement applies; a path that is
    // too long gives IE_RC_NAME_TOO_LONG instead. The search covers the ordinary file list, not
    // the DFS, directory, file-system or size lists.
    int decide(const char *path, uint8_t function, int exact = 1, uint8_t objType = 0) {
        inclExclObj *ie = opts->inclExcl;
        return inclExclObj::checkIncludeExclude(ie, ie->fileInExList, path, function, exact,
                                                objType);
    }

    std::string dir;
    std::unique_ptr<clientOptions> opts;
    optError *error = nullptr;
    clientOptions *savedOptions = nullptr;
    bool catalogue = false;
};

// Builds a listing line as the engine is expected to print it. The widths are minimums: "All" is
// padded to nine characters, and a pattern longer than thirty is not cut but pushes the source to
// the right.
std::string line(const char *mode, const char *function, const char *pattern,
                 const std::string &source) {
    char text[2048];
    snprintf(text, sizeof text, "%s %-9s %-30s %s\n", mode, function, pattern, source.c_str());
    return text;
}

// An options file naming an include-exclude file: the statement read last
// that matches decides, per function, and every statement is listed in the
// order it is applied with its source.
TEST_F(InclExcl, OptionAndIncludeExcludeFilesDecideAndList) {
    ASSERT_NO_FATAL_FAILURE(loadCatalogue());
    std::string ieFile = file("ie.list", "* the project's rules\n"
                                         "EXCLUDE.BACKUP *.bak\n"
                                         "\n"
                                         "INCLUDE.BACKUP /data/.../important.bak\n"
                                         "EXCLUDE.RESTORE /secret/*\n"
                                         "EXCLUDE.DIR /proc\n"
                                         "EXCLUDE.FS /mnt/scratch\n"
                                         "INCLUDE.FS.NAS /VOL/* toc=pref\n");
    // The fourth slot stays null because the file's path is known only at run time. Its place
    // matters: the file's statements rank after the three lines above it and before the keepmc
    // line.
    const char *lines[] = {
        "INCLUDE /home/.../*",
        "EXCLUDE /home/*/tmp/*",
        "EXCLUDE.ARCHIVE /proj/.../*.o",
        nullptr, // INCLEXCL
        "INCLUDE /home/keep/tmp/* keepmc",
    };
    for (int i = 0; i < 5; i++) {
        std::string text = lines[i] != nullptr ? lines[i] : "INCLEXCL " + ieFile;
        ASSERT_EQ(statement(text, i + 1), 0) << text;
    }

    // Each row is a path, a function code, the exact-case flag and the expected mode.
    // /home/keep/tmp/x matches three statements, include, exclude, include, and the one read last
    // gives 1. /proj/a/b/c.o is excluded for function 2, the archive statement, but gives 0 for
    // function 1, because nothing else covers /proj.
    const struct {
        const char *path;
        uint8_t function;
        int exact;
        int mode;
    } decisions[] = {
        {"/home/u/a.c", 1, 1, 1},      {"/home/u/tmp/x", 1, 1, 2},
        {"/home/keep/tmp/x", 1, 1, 1}, // read later
        {"/home/u/tmp/d/x", 1, 1, 1},  // "*" stays in one directory
        {"/proj/a/b/c.o", 2, 1, 2},    {"/proj/a/b/c.o", 1, 1, 0},
        {"/x/y.bak", 3, 1, 2},         {"/data/a/b/important.bak", 3, 1, 1},
        {"/secret/f", 17, 1, 2},       {"/VOL/f", 16, 1, 1},
        {"/vol/f", 16, 0, 1}, // without exact case
        {"/vol/f", 16, 1, 0},          {"/elsewhere/f", 1, 1, 0},
    };
    for (const auto &d : decisions)
        EXPECT_EQ(decide(d.path, d.function, d.exact), d.mode)
            << d.path << " function " << int(d.function);

    inclExclObj *ie = opts->inclExcl;
    EXPECT_EQ(ie->restoreExcludesPresent, 1);
    EXPECT_EQ(opts->inclExclPresent, 1);
    // The return values differ from those of decide(): 0 means the file system is excluded and 3
    // means it is not.
    EXPECT_EQ(inclExclObj::CheckFsExclude(ie, "/mnt/scratch", 1), 0);
    EXPECT_EQ(inclExclObj::CheckFsExclude(ie, "/mnt/other", 1), 3);
    EXPECT_EQ(ie->currentSource, 0); // back to the options file after the file
    std::string quoted = "\"" + ieFile + "\"";
    // Index 4 goes to the first include-exclude file read; lower indices stand for sources such as
    // the options file. The stored name includes its quotes, so the listing shows them too.
    EXPECT_EQ(inclExclObj::GetIEFileName(ie, 4), quoted);
    // New statements go to the front, so the head is the line read last. Its class name was given
    // as keepmc and is stored in upper case.
    ASSERT_NE(ie->fileInExList, nullptr);
    EXPECT_STREQ(ie->fileInExList->mgmtClassName, "KEEPMC");
    EXPECT_EQ(ie->fileInExList->lineNumber, 5);

    // The texts of what was read: option-file statements one by one, the
    // include-exclude file once, by name.
    std::vector<std::string> texts;
    for (const ieStmtText *t = ie->statementTextList; t != nullptr; t = t->next)
        texts.push_back(t->text);
    // Four option statements plus the INCLEXCL line make five; the statements inside the file add
    // none. The texts are newest first and keep the class name as typed. A statement without a
    // class ends in a blank, as texts[2] shows.
    ASSERT_EQ(texts.size(), 5u);
    EXPECT_EQ(texts[0], "INCLUDE \"/home/keep/tmp/*\" keepmc");
    EXPECT_EQ(texts[1], "INCLEXCL " + quoted);
    EXPECT_EQ(texts[2], "EXCLUDE.ARCHIVE \"/proj/.../*.o\" ");

    const std::string sys = "/opt/t/vud.sys";
    // File systems come first, then directories, then the file list from newest to oldest. So the
    // keepmc line stands on top, the file's own statements follow in reverse, and the three lines
    // read before the file come last.
    std::string expected = "H1\nH2\nH3\n" + line("Excl", "Filespace", "/mnt/scratch", quoted) +
                           line("Excl", "Directory", "/proc", quoted) +
                           line("Include", "All", "/home/keep/tmp/*", sys) +
                           line("Include", "NAS", "/VOL/*", quoted) +
                           line("Exclude", "Restore", "/secret/*", quoted) +
                           line("Include", "Backup", "/data/.../important.bak", quoted) +
                           line("Exclude", "Backup", "/.../*.bak", quoted) +
                           line("Exclude", "Archive", "/proj/.../*.o", sys) +
                           line("Exclude", "All", "/home/*/tmp/*", sys) +
                           line("Include", "All", "/home/.../*", sys) + "none in DFS\n";
    EXPECT_EQ(listing(), expected);

    // Reading one pattern.
    EXPECT_EQ(listing("[a-c]x"), "reads /.../[abc]x\n");
    // The pattern ends with the directory wildcard and has no name after it, so a message is
    // printed instead of a reading. The same pattern on an EXCLUDE line is refused with 412.
    EXPECT_EQ(listing("/a/..."), "QRM1040E ends badly\n");
}

TEST_F(InclExcl, AnEmptyListingSaysSoForEveryList) {
    ASSERT_NO_FATAL_FAILURE(loadCatalogue());
    EXPECT_EQ(listing(), "H1\nH2\nH3\nno file systems\nno directories\nno statements\n"
                         "none in DFS\n");
}

TEST_F(InclExcl, DetailsShowClassesSizesAndOptionValues) {
    ASSERT_NO_FATAL_FAILURE(loadCatalogue());
    // Five statements with different kinds of values. The size statement is kept in a list of its
    // own, so it is listed after the DFS line although it was read first.
    ASSERT_EQ(statement("INCLUDE.SIZE /big/* bigclass size=1000"), 0);
    ASSERT_EQ(statement("INCLUDE.FS.NAS /vol/* toc=yes"), 0);
    ASSERT_EQ(statement("EXCLUDE.DEDUP /d/* ieobjtype=image"), 0);
    ASSERT_EQ(statement("INCLUDE.FS /home snapshotproviderfs=none"), 0);
    ASSERT_EQ(statement("INCLUDE /plain/*"), 0);
    const std::string sys = "/opt/t/vud.sys";
    const char *ne = "<not entered>";
    // Formats one detail line, with the label right-aligned in 24 columns.
    auto d = [](const char *label, const std::string &value) {
        char text[256];
        snprintf(text, sizeof text, "%24s: %s\n", label, value.c_str());
        return std::string(text);
    };
    std::string expected =
        "H1\nH2\nH3\nno file systems\nno directories\n" + line("Include", "All", "/plain/*", sys) +
        d("MC NAME", ne) + line("Include", "FS", "/home/*/*", sys) + d("MC NAME", ne) +
        d("SNAPSHOT PROVIDER FS", "NONE") + d("SNAPSHOT PROVIDER IMAGE", ne) +
        d("DYNAMIC IMAGE", ne) + d("IMAGEGAPSIZE", ne) + d("PRESNAPSHOTCMD", ne) +
        d("POSTSNAPSHOTCMD", ne) + d("SNAPSHOTCACHESIZE", ne) + d("SNAPSHOTCACHELOCATION", ne) +
        d("SNAPSHOTFSIDLERETRIES", ne) + d("SNAPSHOTFSIDLEWAIT", ne) +
        d("SNAPSHOTFSIDLEWAITMIN", ne) + d("FSIDLEWAITMINSET", ne) +
        line("Exclude", "Dedup", "/d/*", sys) + d("IEOBJTYPE", "IMAGE") +
        line("Include", "NAS", "/vol/*", sys) + d("MC NAME", ne) + d("TOC", "yes") +
        "none in DFS\n" + line("Include", "Size", "/big/*", sys) + d("MC NAME", "BIGCLASS") +
        d("SIZE", "1,000");
    EXPECT_EQ(listing(nullptr, 1), expected);
}

// Option values on statements: accepted and refused tokens.
TEST_F(InclExcl, OptionValuesOfStatements) {
    // 400 means refused and 0 accepted. An abbreviation must be long enough: toc=pref passes and
    // toc=p does not, ieobjtype=systems passes and ieobjtype=sys does not. A size statement needs
    // both a class and a size above zero. The same provider value that is accepted for /home is
    // refused when the pattern itself contains an equals sign.
    const struct {
        const char *text;
        int rc;
    } cases[] = {
        {"INCLUDE.FS /home", 400},
        {"INCLUDE.FS /home GOLD", 400},
        {"INCLUDE.FS /a=b snapshotproviderfs=none", 400},
        {"INCLUDE.FS /home snapshotproviderfs=bogus", 400},
        {"INCLUDE.FS /home snapshotproviderfs=nonesuch", 400},
        {"INCLUDE.FS /home nosuchoption=1", 400},
        {"INCLUDE.IMAGE /img method=image", 400},
        {"INCLUDE.FS.NAS /vol/* toc=p", 400},
        {"INCLUDE.DEDUP /dfail/* ieobjtype=sys", 400},
        {"INCLUDE.DEDUP /dfail/* ieobjtype=", 400},
        {"INCLUDE.SIZE /data/* BIGCLASS", 400},
        {"INCLUDE.SIZE /data/* BIGCLASS size=0", 400},
        {"INCLUDE.SIZE /data/* size=1000", 400}, // no class
        {"EXCLUDE.FS.NAS /vol/* toc=yes", 0},    // takes no values: ignored
        {"INCLUDE.FS /home snapshotproviderfs=none", 0},
        {"INCLUDE.FS.NAS /vol/* toc=pref", 0},
        {"INCLUDE.DEDUP /d/* ieobjtype=file ieobjtype=systems", 0},
        {"INCLUDE.DEDUP /e/* ieobjtype=systemo", 0},
        {"INCLUDE.SIZE /data/* BIGCLASS size=1000", 0},
        {"INCLUDE.IMAGE /img dynamicimage=yes snapshotproviderimage=linux", 0},
    };
    // The accepted statements stay in the lists, and the lookups below work on them.
    for (const auto &c : cases)
        EXPECT_EQ(statement(c.text), c.rc) << c.text;

    inclExclObj *ie = opts->inclExcl;
    int found = 0;
    // The lookup reports through found whether a statement matched and returns its value object.
    // The object's type depends on the function asked for, so the caller has to cast accordingly:
    // ZolIEOptValFs for FS and IMAGE, ZolIEOptValNAS for NAS.
    auto values = [&](const char *path, uint8_t function) {
        return inclExclObj::checkIncludeExcludeForOptValues(ie, ie->fileInExList, path, function, 1,
                                                            &found);
    };
    auto *fs = static_cast<ZolIEOptValFs *>(values("/home/a/b", MX_FUNC_FS));
    EXPECT_EQ(found, 1);
    ASSERT_NE(fs, nullptr);
    // The ov member tells that the option was given. The value alone cannot, since "none" is
    // stored as 0.
    EXPECT_EQ(fs->ovSnapshotProviderFs, 1);
    EXPECT_EQ(fs->snapshotProviderFs, 0);
    auto *image = static_cast<ZolIEOptValFs *>(values("/img/x/y", MX_FUNC_IMAGE));
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->dynamicImage, 1);
    EXPECT_EQ(image->snapshotProviderImage, 3);
    // The image statement did not mention the gap size, so its flag stays 0 although other options
    // in the same object are set.
    EXPECT_EQ(image->ovImageGapSize, 0);
    auto *nas = static_cast<ZolIEOptValNAS *>(values("/vol/x", MX_FUNC_NAS));
    ASSERT_NE(nas, nullptr);
    // The value 2 stands for toc=pref.
    EXPECT_EQ(nas->toc, 2);
    EXPECT_EQ(nas->set, 1);
    EXPECT_EQ(values("/nowhere", MX_FUNC_FS), nullptr);
    // A lookup without a match has to set found back to 0; it still held 1 from the lookups
    // before.
    EXPECT_EQ(found, 0);

    // Dedup statements decide by object type: the second type given counts.
    EXPECT_EQ(decide("/d/x", MX_FUNC_DEDUP, 1, 2), 1);
    EXPECT_EQ(decide("/anything", MX_FUNC_DEDUP, 1, 3), 1); // by type alone
    // The pattern matches, but object type 0 is not the type the statement was given for, so
    // nothing is decided.
    EXPECT_EQ(decide("/d/x", MX_FUNC_DEDUP, 1, 0), 0);

    ASSERT_NE(ie->sizeInExList, nullptr);
    EXPECT_EQ(ie->sizeInExList->sizeThreshold, 1000u);
    EXPECT_STREQ(ie->sizeInExList->mgmtClassName, "BIGCLASS");
}

TEST_F(InclExcl, SystemObjectsAndServices) {
    clientOptions *o = opts.get();
    // A system service must be named: "ALL" and an empty name are refused with 109, as is an
    // object name that is not known. For system state, by contrast, "all" is accepted further
    // down.
    EXPECT_EQ(
        inclExclObj::AddIncludeExcludeEntry(o, 1, "ALL", 2, MX_FUNC_SYSTEMSERVICE, 0, 0, 0, 1),
        109);
    EXPECT_EQ(inclExclObj::AddIncludeExcludeEntry(o, 1, "", 2, MX_FUNC_SYSTEMSERVICE, 0, 0, 0, 1),
              109);
    EXPECT_EQ(
        inclExclObj::AddIncludeExcludeEntry(o, 1, "NOSUCH", 2, MX_FUNC_SYSTEMOBJECT, 0, 0, 0, 1),
        109);
    ASSERT_NE(vudtest::addStatement(o, 2, MX_FUNC_SYSTEMSERVICE, "MyWriter"), nullptr);
    ASSERT_NE(vudtest::addStatement(o, 2, MX_FUNC_SYSTEMOBJECT, "registry"), nullptr);
    ASSERT_NE(vudtest::addStatement(o, 1, MX_FUNC_SYSTEMSTATE, "all", "STATEMC"), nullptr);
    inclExclObj *ie = o->inclExcl;
    // Writer names compare without regard to case. As with file systems, 0 means excluded and 3
    // not excluded.
    EXPECT_EQ(inclExclObj::CheckSysWriterExclude(ie, "mywriter"), 0);
    EXPECT_EQ(inclExclObj::CheckSysWriterExclude(ie, "other"), 3);
    // System objects are asked for by bit, and the name registry became bit 17. Bit 9 has no
    // statement at all and so counts as not excluded.
    EXPECT_EQ(inclExclObj::CheckSysObjExclude(ie, 1u << 17), 0);
    EXPECT_EQ(inclExclObj::CheckSysObjExclude(ie, 1u << 26), 3); // system state: included
    EXPECT_EQ(inclExclObj::CheckSysObjExclude(ie, 1u << 9), 3);
    // The buffer starts with other text, so the check shows that the class name was really written
    // into it.
    char mc[64] = "x";
    inclExclObj::GetSystemStateMC(ie, mc);
    EXPECT_STREQ(mc, "STATEMC");
}

TEST_F(InclExcl, BadStatementsAreRefusedWithTheirCodes) {
    // 412 covers a pattern that ends in the directory wildcard or leaves a character class open.
    // 148 is for text directly after "...", 149 for "..." without a slash before it, and 402 for a
    // missing closing quote. Length has two limits: 600 characters pass as a pattern but are too
    // much for its compiled program, while 1024 are refused outright.
    const struct {
        std::string text;
        int rc;
    } cases[] = {
        {"EXCLUDE /a/...", 412},
        {"EXCLUDE /a/[bc", 412},
        {"EXCLUDE /a/...x", 148},
        {"EXCLUDE /a...", 149},
        {"EXCLUDE.DIR /a/...", 412},
        {"EXCLUDE '/open", 402},
        {"EXCLUDE ''", 400},
        {"EXCLUDE /" + std::string(600, 'x'), 411},  // the program does not fit
        {"EXCLUDE /" + std::string(1024, 'x'), 400}, // longer than a pattern may be
    };
    for (const auto &c : cases)
        EXPECT_EQ(statement(c.text), c.rc) << c.text.substr(0, 40);
    // A refused statement must leave nothing behind in either list.
    EXPECT_EQ(opts->inclExcl->fileInExList, nullptr);
    EXPECT_EQ(opts->inclExcl->dirExList, nullptr);

    // A lookup never decides on a cut path.
    ASSERT_EQ(statement("EXCLUDE /data/*"), 0);
    std::string longPath = "/data/" + std::string(1400, 'x');
    EXPECT_EQ(decide(longPath.c_str(), 1), IE_RC_NAME_TOO_LONG);
    int found = 0;
    inclExclObj *ie = opts->inclExcl;
    EXPECT_EQ(inclExclObj::checkIncludeExcludeForOptValues(ie, ie->fileInExList, longPath.c_str(),
                                                           1, 1, &found),
              nullptr);
    // The value -1 separates a path that could not be checked from a plain miss, which gives 0.
    // The returned pointer is null in both cases.
    EXPECT_EQ(found, -1);
}

TEST_F(InclExcl, ADuplicateIsReportedAndKept) {
    ASSERT_EQ(statement("EXCLUDE /tmp/*"), 0);
    // The code has to be 0 after the first statement, so that the raised code at the end can only
    // come from the second.
    ASSERT_EQ(GlobalRC::Instance()->get(), 0);
    // The duplicate is still accepted with 0. The warning shows in the global return code, not in
    // the result of the statement.
    ASSERT_EQ(statement("EXCLUDE /tmp/*"), 0);
    int count = 0;
    for (const mxInclExcl *e = opts->inclExcl->fileInExList; e != nullptr; e = e->next)
        count++;
    EXPECT_EQ(count, 2);
    EXPECT_NE(GlobalRC::Instance()->get(), 0); // message 1496 raised the return code
}

TEST_F(InclExcl, IncludeExcludeFilesAreReadOnce) {
    // The path of b.list is needed before the file exists, because the text of a.list names it and
    // b.list in turn names a.list.
    std::string b = dir + "/b.list";
    std::string a =
        file("a.list", "EXCLUDE /a/*\nINCLEXCL " + dir + "/a.list\nINCLEXCL " + b + "\n");
    file("b.list", "EXCLUDE /b/*\nINCLEXCL " + a + "\n");
    ASSERT_EQ(statement("INCLEXCL " + a), 0);
    // b.list was already read through a.list, so naming it again succeeds and adds nothing.
    ASSERT_EQ(statement("INCLEXCL " + b), 0);
    std::vector<std::string> patterns;
    for (const mxInclExcl *e = opts->inclExcl->fileInExList; e != nullptr; e = e->next)
        patterns.push_back(std::string(e->patternText) + "@" + std::to_string(e->sourceIndex));
    EXPECT_EQ(patterns, (std::vector<std::string>{"/b/*@5", "/a/*@4"}));

    // A file that names only itself does not loop either.
    std::string self = dir + "/self.list";
    file("self.list", "INCLEXCL " + self + "\n");
    // Emptying the lists here is what lets the last checks expect a null fileInExList after the
    // failing files.
    inclExclObj::ResetIncludeExcludeList(opts->inclExcl);
    EXPECT_EQ(statement("INCLEXCL " + self), 0);

    // A file that cannot be opened, and a line too long to read whole.
    EXPECT_EQ(statement("INCLEXCL " + dir + "/missing"), 400);
    // The statement itself returns the general 400; the cause, a file that could not be opened, is
    // in the error block.
    EXPECT_EQ(error->rc, 420);
    std::string longLine = file("long.list", "EXCLUDE /" + std::string(4000, 'x') + "\n");
    EXPECT_EQ(statement("INCLEXCL " + longLine), 400);
    // The error block names the line inside the include-exclude file, not the option line that
    // named the file.
    EXPECT_EQ(error->lineNumber, 1u);
    EXPECT_EQ(opts->inclExcl->fileInExList, nullptr);
    EXPECT_EQ(opts->validMode, OPT_MODE_SYSTEM_FILE);
}

// A DFS include-exclude file of a client kind with DFS support: its
// statements go to the DFS lists, "...." is the directory wildcard there,
// and a statement given again is dropped.
TEST_F(InclExcl, DfsFilesFillTheirOwnLists) {
    // This bit makes the client one with DFS support, so it is set before the file is read.
    opts->clientMask |= 0x80000000u;
    std::string dfs = file("dfs.list", "EXCLUDE /a/..../core\nEXCLUDE /a/..../core\n"
                                       "EXCLUDE.DIR /a/..../tmp\n");
    ASSERT_EQ(ProcIEFile(opts.get(), 1, dfs.c_str()), 0);
    inclExclObj *ie = opts->inclExcl;
    EXPECT_EQ(ie->fileInExList, nullptr);
    ASSERT_NE(ie->dfsFileInExList, nullptr);
    // Both core lines are the same statement and only one entry is kept, unlike in the ordinary
    // list, where a duplicate stays.
    EXPECT_EQ(ie->dfsFileInExList->next, nullptr);
    // The four dots cover the two directories b and c. The caller picks the DFS list by passing
    // its head.
    EXPECT_EQ(inclExclObj::checkIncludeExclude(ie, ie->dfsFileInExList, "/a/b/c/core", 1, 1, 0),
              2);
    ASSERT_NE(ie->dfsDirExList, nullptr);
    EXPECT_EQ(ie->dirExList, nullptr);
    EXPECT_EQ(opts->validMode, OPT_MODE_SYSTEM_FILE);
    // Outside the file the ordinary lists take statements again.
    ASSERT_EQ(statement("EXCLUDE /x/.../core"), 0);
    EXPECT_NE(ie->fileInExList, nullptr);
}

// Before the server's options are read again its statements go, from every
// list; those of other sources stay in their order.
TEST_F(InclExcl, StatementsAreRemovedBySource) {
    ASSERT_EQ(statement("EXCLUDE /local/a"), 0);
    ASSERT_EQ(statement("EXCLUDE.DIR /local/dir"), 0);
    ASSERT_EQ(statement("INCLUDE.SIZE /local/* c size=1"), 0);
    // From here statements count as the server's. The source index is set by hand because the
    // lines are passed in directly.
    opts->inclExcl->currentSource = 1;
    for (const char *s : {"EXCLUDE /server/a", "EXCLUDE.DIR /server/dir", "EXCLUDE.FS /server/fs",
                          "INCLUDE.SIZE /server/* c size=1"})
        ASSERT_EQ(opts->optValidateAnyOptionStr(s, 1, OPT_SRC_SERVER), 0) << s;
    ASSERT_EQ(opts->optValidateAnyOptionStr("EXCLUDE /server/forced", 1, OPT_SRC_SRVFORCE), 0);
    // One statement of a third source is added last, so the list holds entries to keep on both
    // sides of those to remove.
    opts->inclExcl->currentSource = 3;
    ASSERT_EQ(opts->optValidateAnyOptionStr("EXCLUDE /client/a", 1, OPT_SRC_APPL), 0);

    inclExclObj *ie = opts->inclExcl;
    mxInclExcl **head = &ie->fileInExList;
    // The mask selects by kind of source and -1 leaves the index open. The forced server statement
    // goes as well, although it came in under another option source.
    EXPECT_EQ(inclExclObj::TypeFreeInExList(ie, IE_SOURCE_MASK_SERVER, -1), 0);
    EXPECT_EQ(head, &ie->fileInExList);
    auto texts = [](const mxInclExcl *e) {
        std::vector<std::string> out;
        for (; e != nullptr; e = e->next)
            out.push_back(e->patternText);
        return out;
    };
    // The survivors keep their newest-first order: /client/a was added after /local/a.
    EXPECT_EQ(texts(ie->fileInExList), (std::vector<std::string>{"/client/a", "/local/a"}));
    EXPECT_EQ(texts(ie->sizeInExList), (std::vector<std::string>{"/local/*"}));
    EXPECT_EQ(ie->fsExList, nullptr);
    ASSERT_NE(ie->dirExList, nullptr);
    EXPECT_EQ(ie->dirExList->next, nullptr);

    // By source index: the client's own statements.
    EXPECT_EQ(inclExclObj::TypeFreeInExList(ie, 0xFFF, 3), 0);
    EXPECT_EQ(texts(ie->fileInExList), (std::vector<std::string>{"/local/a"}));
    // Without an object the call returns 109.
    EXPECT_EQ(inclExclObj::TypeFreeInExList(nullptr, IE_SOURCE_MASK_SERVER, -1), 109);
}

TEST_F(InclExcl, ExcludeDirectoriesAddedAndRemovedByText) {
    clientOptions *o = opts.get();
    // The last argument is the source index stored with the entry. The second call takes the
    // wide-character overload.
    ASSERT_EQ(inclExclObj::AddExcludeDir(o, "/cache", 7), 0);
    ASSERT_EQ(inclExclObj::AddExcludeDir(o, L"/other", 2), 0);
    ASSERT_EQ(inclExclObj::AddExcludeDir(o, "/CACHE", 9), 0);
    int32_t source = -1;
    // The comparison ignores case, so /Cache removes both /CACHE and /cache. The list runs newest
    // first, meaning the entry of source 9 is met before that of source 7, and source ends up
    // holding 7.
    EXPECT_EQ(inclExclObj::RemoveExcludeDir(o, "/Cache", &source), 0);
    EXPECT_EQ(source, 7); // both went; the older one was found last
    ASSERT_NE(o->inclExcl->dirExList, nullptr);
    EXPECT_EQ(o->inclExcl->dirExList->sourceIndex, 2u);
    EXPECT_EQ(o->inclExcl->dirExList->sourceKind, 8);
    EXPECT_EQ(o->inclExcl->dirExList->next, nullptr);
}

TEST_F(InclExcl, TheStatementOfAnOptionFileLine) {
    const struct {
        const char *line;
        const char *keyword;
        const char *pattern;
        int family;
        int result;
    } cases[] = {
        {"exclude.file.backup /tmp/*", "EXCLUDE", "/tmp/*", 0, 966},
        {"EXCLUDE \"/tmp/*\"", "EXCLUDE", "/tmp/*", 0, 966},
        {"exclude.backup /TMP/*", "EXCLUDE", "/tmp/*", 0, 966},
        {"EXCLUDE /tmp/x", "EXCLUDE", "/tmp/*", 0, 969},
        {"EXCLUDE /tmp/x", "EXCLUDE", "/tmp/*", 1, 967},
        {"INCLUDE /tmp/x", "EXCLUDE", "/tmp/*", 1, 967},
        {"INCLUDE /tmp/*", "EXCLUDE", "/tmp/*", 1, 966},
        {"EXCLUDE.DIR /tmp", "EXCLUDE", "/tmp", 0, 969},
        {"SERVERNAME srv1", "EXCLUDE", "/tmp/*", 0, 968},
        {"SERV srv1", "EXCLUDE", "/tmp/*", 0, 968},
        {"INCLEXCL /etc/ie.list", "EXCLUDE", "/tmp/*", 0, 967},
        {"* EXCLUDE /tmp/*", "EXCLUDE", "/tmp/*", 0, 969},
        {"DOMAIN /tmp", "EXCLUDE", "/tmp/*", 0, 969},
        // Class patterns read back as their display.
        {"EXCLUDE /a/[a-c]", "EXCLUDE", "/a/[abc]", 0, 966},
        {"EXCLUDE /a/[a-d]", "EXCLUDE", "/a/[abc]", 0, 969},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(matchOptionValue(opts.get(), c.line, c.keyword, c.pattern, c.family), c.result)
            << c.line << " / " << c.keyword << " " << c.pattern;
        // Widening character by character is enough because the table holds plain ASCII. The wide
        // overload must give the same result as the narrow one.
        std::wstring wl(c.line, c.line + strlen(c.line)),
            wk(c.keyword, c.keyword + strlen(c.keyword)),
            wp(c.pattern, c.pattern + strlen(c.pattern));
        EXPECT_EQ(matchOptionValue(opts.get(), wl.c_str(), wk.c_str(), wp.c_str(), c.family),
                  c.result)
            << c.line;
    }
}

TEST_F(InclExcl, ACopyOwnsItsStatementsAndValues) {
    ASSERT_EQ(statement("INCLUDE.FS /home snapshotproviderfs=none"), 0);
    ASSERT_EQ(statement("INCLUDE.FS.NAS /vol/* toc=yes"), 0);
    ASSERT_EQ(statement("EXCLUDE /tmp/* "), 0);
    inclExclObj *copy = copy_InclExclObject(opts->inclExcl);
    ASSERT_NE(copy, nullptr);
    // The original is emptied before the copy is used. If the two shared statements or value
    // objects, the lookups below would run into what was freed here.
    inclExclObj::ResetIncludeExcludeList(opts->inclExcl);
    EXPECT_EQ(inclExclObj::checkIncludeExclude(copy, copy->fileInExList, "/tmp/x", 1, 1, 0), 2);
    int found = 0;
    auto *fs = static_cast<ZolIEOptValFs *>(inclExclObj::checkIncludeExcludeForOptValues(
        copy, copy->fileInExList, "/home/a/b", MX_FUNC_FS, 1, &found));
    ASSERT_NE(fs, nullptr);
    EXPECT_EQ(fs->ovSnapshotProviderFs, 1);
    // The values carry a further pointer of their own, which must also still be there in the copy.
    EXPECT_NE(fs->privateOptions, nullptr);
    // The copy belongs to the caller and is released separately from the object in opts.
    delete_InclExclObject(copy);
}

// Lookups of different functions run at once on one object: each works on
// its own copy of the pattern characters, so a NAS lookup (case ignored by
// its dialect) never changes what another thread's lookup sees.
TEST_F(InclExcl, ConcurrentLookupsKeepTheirOwnCharacters) {
    ASSERT_EQ(statement("EXCLUDE /vol/*"), 0);
    ASSERT_EQ(statement("INCLUDE.FS.NAS /vol/*"), 0);
    // The flag is global, so it is changed before the threads start and set back after they have
    // been joined.
    APIcaseInSensitive = 0; // so that only the dialect decides on case
    inclExclObj *ie = opts->inclExcl;
    // Each thread counts its wrong answers in an element of its own, so no lock is needed.
    std::vector<int> wrong(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 3000; i++) {
                if (t % 2 == 0)
                    wrong[t] += inclExclObj::checkIncludeExclude(ie, ie->fileInExList, "/VOL/f",
                                                                 MX_FUNC_NAS, 0, 0) != 1;
                else
                    wrong[t] += inclExclObj::checkIncludeExclude(ie, ie->fileInExList, "/VOL/f",
                                                                 MX_FUNC_ALL, 0, 0) != 0;
            }
        });
    for (std::thread &t : threads)
        t.join();
    APIcaseInSensitive = 1;
    for (int w : wrong)
        EXPECT_EQ(w, 0);
    // The object's own characters still hold the dialect they had, so the NAS lookups did not
    // switch it for everyone.
    EXPECT_EQ(ie->chars.dialect, 12);
}

TEST_F(InclExcl, NamesOfSourcesFunctionsAndModes) {
    inclExclObj *ie = opts->inclExcl;
    EXPECT_STREQ(inclExclObj::GetIEFileName(ie, 0), "/opt/t/vud.sys");
    // A directory that already ends in a slash gets no second one.
    strcpy(opts->dsDir, "/opt/y/");
    EXPECT_STREQ(inclExclObj::GetIEFileName(ie, 0), "/opt/y/vud.sys");
    // The longest installation directory: the name is whole, not cut.
    std::string longest = "/" + std::string(sizeof opts->dsDir - 2, 'd');
    strcpy(opts->dsDir, longest.c_str());
    EXPECT_EQ(inclExclObj::GetIEFileName(ie, 0), longest + "/vud.sys");
    // With no installation directory set, the name falls back to the default directory.
    opts->dsDir[0] = '\0';
    EXPECT_STREQ(inclExclObj::GetIEFileName(ie, 0), "/opt/velmar/zim/client/ba/bin/vud.sys");
    EXPECT_STREQ(inclExclObj::GetIEFileName(ie, 9), ""); // no such file

    char out[32];
    // Codes 0 and 23 have no name and must yield "unknown".
    const struct {
        uint8_t code;
        const char *name;
    } functions[] = {{1, "All"}, {4, "HSM"},    {5, "HSM Impl"}, {9, "File.Spacemgmt"},
                     {10, "FS"}, {22, "Dedup"}, {0, "unknown"},  {23, "unknown"}};
    for (auto &f : functions) {
        mxGetDisplayFunction(f.code, out);
        EXPECT_STREQ(out, f.name) << int(f.code);
    }
    // Modes 1 and 2 are the two real ones; 0 and 3 yield the question marks.
    const char *modes[] = {"????", "Include", "Exclude", "????"};
    for (uint16_t m = 0; m < 4; m++) {
        mxGetDisplayMode(m, out);
        EXPECT_STREQ(out, modes[m]);
    }
    // The order of the arguments matters: 1 with 3 matches, but 3 with 1 does not. Function 1 does
    // not match everything either, since 1 with 2 gives 0, which is why the archive exclude
    // earlier did not affect a lookup for function 1.
    EXPECT_EQ(mxIEFuncMatches(3, 2), 1);
    EXPECT_EQ(mxIEFuncMatches(3, 1), 0);
    EXPECT_EQ(mxIEFuncMatches(5, 17), 1);
    EXPECT_EQ(mxIEFuncMatches(5, 3), 0);
    for (uint32_t f : {1u, 3u, 6u, 7u, 8u})
        EXPECT_EQ(mxIEFuncMatches(1, f), 1) << f;
    EXPECT_EQ(mxIEFuncMatches(1, 2), 0);
}

} // namespace
