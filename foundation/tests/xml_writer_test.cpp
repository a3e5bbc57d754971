/*
 * Tests the bytes that cXML_Utility writes and how SaveToFile treats the file system. Documents
 * are built in memory and saved to a string, a stream or a file; the result is compared with exact
 * text, or parsed again and saved a second time, where equal bytes stand for equal trees. The
 * fixture gives each file test an empty directory, so listing it afterwards also shows whether a
 * save left a temporary file. buildSample and expectSampleValues belong together: a value changed
 * in one has to be changed in the other.
 */
#include "foundation/xml_utility.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using Tolbe::cXML_Utility;

namespace {

// The output starts with this line whatever declaration was parsed. The encoding it names has one
// byte per character, so a byte such as 0xe9 can be written as it is.
const std::string kDeclLine = "<?xml version='1.0' encoding='ISO-8859-1' ?>\n";

std::string saved(cXML_Utility &doc) {
    std::string out;
    doc.SaveToString(out);
    return out;
}

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> listDir(const std::string &dir) {
    std::vector<std::string> names;
    // A directory that cannot be opened gives an empty list. Names starting with a dot are
    // included, so a hidden temporary file would show up too. The order is that of readdir, so a
    // caller expecting several names must sort them.
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

class XmlWriter : public ::testing::Test {
protected:
    void SetUp() override {
        // This has to be a writable array, because mkdtemp replaces the X characters in place.
        char dirTemplate[] = "/tmp/xml_writer_test.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dirTemplate));
        dir_ = dirTemplate;
    }
    void TearDown() override {
        for (const std::string &name : listDir(dir_)) {
            std::string path = dir_ + "/" + name;
            // rmdir fails on a plain file, which is then unlinked. Subdirectories are removed only
            // when empty, so a test must not leave files inside one.
            if (rmdir(path.c_str()) != 0)
                unlink(path.c_str());
        }
        rmdir(dir_.c_str());
    }
    std::string dir_;
};

TEST(XmlWriterForm, ExactBytes) {
    struct Case {
        const char *what;
        std::function<void(cXML_Utility &)> build;
        std::string body; // what follows the declaration line
    };
    // Each build starts with the cursor on a childless root r. The two escaping cases differ on
    // purpose in the form they expect: ">" becomes a reference in text but stays in an attribute
    // value, and an apostrophe stays in both.
    const Case cases[] = {
        {"bare root", [](cXML_Utility &) {}, "<r/>\n"},
        {"attribute and child",
         [](cXML_Utility &d) {
             d.SaveNodeAttribute("k", "v");
             d.SaveNodeData("c", "t & u");
         },
         "<r k=\"v\">\n<c>t &amp; u</c>\n</r>\n"},
        {"attributes by name",
         [](cXML_Utility &d) {
             d.SaveNodeAttribute("b", "2");
             d.SaveNodeAttribute("a", "1");
         },
         "<r a=\"1\" b=\"2\"/>\n"},
        {"children by name, equal names as added",
         [](cXML_Utility &d) {
             d.SaveNodeData("b", "1");
             d.SaveNodeData("a", "2");
             d.SaveNodeData("b", "3");
         },
         "<r>\n<a>2</a>\n<b>1</b>\n<b>3</b>\n</r>\n"},
        {"text of a node with children is not written",
         [](cXML_Utility &d) {
             d.SaveNodeData("c", "x");
             d.SaveDataToNode("hidden");
         },
         "<r>\n<c>x</c>\n</r>\n"},
        {"nested empty element",
         [](cXML_Utility &d) {
             // The cursor is left on b, two levels down, when the document is saved. The output
             // still starts at r.
             d.CreateAndActivateNewElement("a");
             d.CreateAndActivateNewElement("b");
         },
         "<r>\n<a>\n<b/>\n</a>\n</r>\n"},
        {"text escaping", [](cXML_Utility &d) { d.SaveDataToNode("a&b<c>d\"e'f\xe9"); },
         "<r>a&amp;b&lt;c&gt;d&quot;e'f\xe9</r>\n"},
        // Attribute values are escaped so that they read back.
        {"attribute escaping", [](cXML_Utility &d) { d.SaveNodeAttribute("v", "a\"b&c<d>e'"); },
         "<r v=\"a&quot;b&amp;c&lt;d>e'\"/>\n"},
    };
    for (const Case &c : cases) {
        cXML_Utility doc(1);
        ASSERT_TRUE(doc.CreateDocument("r"));
        c.build(doc);
        EXPECT_EQ(kDeclLine + c.body, saved(doc)) << c.what;
        std::ostringstream os;
        doc.SaveToStream(os);
        EXPECT_EQ(kDeclLine + c.body, os.str()) << c.what;
    }
}

// A configuration-like document with values at the edges of what the
// format carries.
void buildSample(cXML_Utility &doc) {
    // A failing ASSERT leaves only this function, which must return void for it to compile; the
    // calling test goes on.
    ASSERT_TRUE(doc.CreateDocument("HsmFsConfig"));
    doc.SaveNodeAttribute("version", "2");
    doc.SaveNodeAttribute("quoted", "say \"hi\" & <go>");
    doc.CreateAndActivateNewElement("Quota");
    doc.SaveNodeAttribute("type", "int");
    Tolbe::SaveDataToNode(doc, -1);
    doc.DeactivateNode();
    doc.CreateAndActivateNewElement("Stanza");
    doc.SaveNodeAttribute("type", "string");
    doc.SaveDataToNode("srv & <backup> \"a\" it's");
    doc.DeactivateNode();
    doc.CreateAndActivateNewElement("Nodes");
    // The names are not in sorted order, so a writer or reader that sorted equal-named children by
    // text would be noticed.
    for (const char *n : {"n2", "n1", "n3"})
        doc.SaveNodeData("Node", n);
    doc.CreateAndActivateNewElement("Empty");
    // The first return leaves Empty and the second leaves Nodes. Without both, Path would not
    // become a child of the root.
    doc.DeactivateNode();
    doc.DeactivateNode();
    doc.CreateAndActivateNewElement("Path");
    doc.SaveNodeAttribute("name", "/srv/hsmvol1/.Tarnwell/dir with blanks");
    doc.SaveDataToNode("fs1/sub dir/file.xml");
    doc.DeactivateNode();
}

// Expects the cursor on the root and leaves it on Empty, so it can run only once on a holder
// unless the cursor is moved back.
void expectSampleValues(cXML_Utility &doc) {
    std::string s;
    EXPECT_TRUE(doc.ReadNodeAttribute("quoted", s, ""));
    EXPECT_EQ("say \"hi\" & <go>", s);
    EXPECT_TRUE(doc.ReadNodeDataFrom("Stanza", s, ""));
    EXPECT_EQ("srv & <backup> \"a\" it's", s);
    int quota = 0;
    EXPECT_TRUE(Tolbe::ReadNodeData(doc, "Quota", quota, 0));
    EXPECT_EQ(-1, quota);
    EXPECT_TRUE(doc.ReadNodeDataFrom("Path", s, ""));
    EXPECT_EQ("fs1/sub dir/file.xml", s);
    ASSERT_TRUE(doc.ActivateNode("Path"));
    EXPECT_TRUE(doc.ReadNodeAttribute("name", s, ""));
    EXPECT_EQ("/srv/hsmvol1/.Tarnwell/dir with blanks", s);
    // ActivateNode searches only the children of the current node, so the cursor must go back to
    // the root before Nodes can be found.
    ASSERT_TRUE(doc.DeactivateNode());
    ASSERT_TRUE(doc.ActivateNode("Nodes"));
    std::vector<std::string> nodes;
    for (Tolbe::cXMLiterator it(doc, "Node"); !it.end(); ++it) {
        cXML_Utility v = *it;
        v.ReadNodeData(s, "");
        nodes.push_back(s);
    }
    EXPECT_EQ((std::vector<std::string>{"n2", "n1", "n3"}), nodes);
    EXPECT_TRUE(doc.ActivateNode("Empty"));
}

TEST_F(XmlWriter, WhatIsWrittenReadsBackAsTheSameTree) {
    cXML_Utility doc(1);
    buildSample(doc);
    const std::string text = saved(doc);

    std::string path = dir_ + "/hsmfsconfig.xml";
    ASSERT_TRUE(doc.SaveToFile(path, 0));
    EXPECT_EQ(text, readFile(path));

    // Read back from the string and from the file: writing the result again
    // gives the same bytes, so the trees are the same.
    cXML_Utility fromString(0), fromFile(0);
    ASSERT_TRUE(fromString.ParseString(text));
    ASSERT_TRUE(fromFile.Parse(path));
    EXPECT_EQ(text, saved(fromString));
    EXPECT_EQ(text, saved(fromFile));
    expectSampleValues(fromString);
    expectSampleValues(fromFile);
}

// A standard XML parser accepts the output and sees the same values.
// Element texts that begin with a character the reader would not take as
// the start of a value (an absolute path, a blank, "=", an apostrophe ...)
// read back as they were stored.
TEST(XmlWriterText, AwkwardFirstCharactersReadBack) {
    // Written raw, some of these would change or fail in the reader: it skips leading blanks, and
    // takes a text that starts with a quote as a quoted value, so "'quoted'" would lose its
    // quotes. "&amp" without a semicolon is plain text here, and its "&" must be escaped.
    const std::vector<std::string> texts = {
        "/srv/hsmvol1/dir", " leading blank", "=x", "?q",    "!bang",
        "'quoted'",      "*star",          "+1", "\tTab", "[x]",
        "&amp",          "<tag>"};
    for (const std::string &text : texts) {
        cXML_Utility doc(1);
        ASSERT_TRUE(doc.CreateDocument("Root"));
        doc.SaveNodeData("Value", text);
        const std::string written = saved(doc);
        cXML_Utility back(0);
        ASSERT_TRUE(back.ParseString(written)) << written;
        std::string s;
        EXPECT_TRUE(back.ReadNodeDataFrom("Value", s, "")) << written;
        EXPECT_EQ(text, s) << written;
        EXPECT_EQ(written, saved(back));
    }
    // Texts that begin well are written as they are.
    cXML_Utility doc(1);
    ASSERT_TRUE(doc.CreateDocument("Root"));
    doc.SaveNodeData("Value", "fs1/dir");
    EXPECT_NE(std::string::npos, saved(doc).find("<Value>fs1/dir</Value>"));
}

// Every byte a value read by the reader can hold (all but the zero byte), at
// the start, inside and at the end of element text and attribute values,
// reads back as it was from a saved string and from a saved file.
TEST_F(XmlWriter, EveryByteTheReaderGivesReadsBackFromStringAndFile) {
    const std::string path = dir_ + "/bytes.xml";
    for (int byte = 1; byte < 256; ++byte) {
        const std::string c(1, static_cast<char>(byte));
        // Four positions for each of 255 bytes make 1020 documents. The last value doubles the
        // byte and ends in CR LF, which matters for the file: the reader drops raw line ends
        // there, so "one\ntwo" would come back as "onetwo".
        for (const std::string &value : {c, "a" + c + "b", "ab" + c, c + c + "\r\n"}) {
            cXML_Utility doc(1);
            ASSERT_TRUE(doc.CreateDocument("Root"));
            doc.SaveNodeAttribute("v", value);
            doc.SaveNodeData("Value", value);
            const std::string written = saved(doc);
            ASSERT_TRUE(doc.SaveToFile(path));

            cXML_Utility fromString(0), fromFile(0);
            ASSERT_NO_THROW(fromString.ParseString(written)) << "byte " << byte << ": " << written;
            ASSERT_NO_THROW(fromFile.Parse(path)) << "byte " << byte << ": " << written;
            for (cXML_Utility *back : {&fromString, &fromFile}) {
                std::string attribute, text;
                EXPECT_TRUE(back->ReadNodeAttribute("v", attribute, ""));
                EXPECT_TRUE(back->ReadNodeDataFrom("Value", text, ""));
                EXPECT_EQ(value, attribute) << "byte " << byte << ": " << written;
                EXPECT_EQ(value, text) << "byte " << byte << ": " << written;
                // Saving the parsed document again must give the same bytes, so the choice of what
                // to escape depends only on the value.
                EXPECT_EQ(written, saved(*back)) << "byte " << byte;
            }
        }
    }
}

TEST(XmlWriterForm, LineEndsAreWrittenAsReferences) {
    cXML_Utility doc(1);
    ASSERT_TRUE(doc.CreateDocument("r"));
    doc.SaveNodeAttribute("v", "a\nb\r");
    doc.SaveNodeData("c", "x\r\ny");
    EXPECT_EQ(kDeclLine + "<r v=\"a&#10;b&#13;\">\n<c>x&#13;&#10;y</c>\n</r>\n", saved(doc));
}

TEST_F(XmlWriter, OutputIsWellFormedXml) {
    cXML_Utility doc(1);
    buildSample(doc);
    std::string path = dir_ + "/sample.xml";
    ASSERT_TRUE(doc.SaveToFile(path));

    if (system("python3 -c 'import xml.dom.minidom' >/dev/null 2>&1") == 0) {
        // The shell sees the script in single quotes, so the script itself uses only double
        // quotes. The path is passed unquoted, which works because the fixture's directory name
        // has no blanks. Error output joins the normal output and so appears in the failure
        // message.
        std::string command = "python3 -c 'import sys, xml.dom.minidom as m; d = "
                              "m.parse(sys.argv[1]).documentElement; "
                              "sys.stdout.write(d.getAttribute(\"quoted\") + \"|\" + "
                              "d.getElementsByTagName(\"Stanza\")[0].firstChild.data)' " +
                              path + " 2>&1";
        FILE *p = popen(command.c_str(), "r");
        ASSERT_NE(nullptr, p);
        std::string out;
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        EXPECT_EQ(0, pclose(p)) << out;
        EXPECT_EQ("say \"hi\" & <go>|srv & <backup> \"a\" it's", out);
    } else if (system("command -v xmllint >/dev/null 2>&1") == 0) {
        // This branch checks only that the file is well formed; the values are compared only in
        // the python3 branch.
        EXPECT_EQ(0, system(("xmllint --noout " + path).c_str()));
    } else {
        GTEST_SKIP() << "neither python3 with xml.dom.minidom nor xmllint is installed";
    }
}

TEST_F(XmlWriter, SaveToFileReplacesTheFileWhole) {
    std::string path = dir_ + "/config.xml";
    {
        std::ofstream old(path);
        // The old content has 66 bytes and the new document 50, so writing over the start without
        // truncating would leave a visible tail. The enclosing block closes the stream, and so
        // flushes it, before the save.
        old << "old content that is longer than the new document will be ........\n";
    }
    ASSERT_EQ(0, chmod(path.c_str(), 0640));

    cXML_Utility doc(1);
    ASSERT_TRUE(doc.CreateDocument("r"));
    ASSERT_TRUE(doc.SaveToFile(path));
    EXPECT_EQ(kDeclLine + "<r/>\n", readFile(path));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777) << "the replaced file keeps its mode";
    EXPECT_EQ(std::vector<std::string>{"config.xml"}, listDir(dir_)) << "no temporary left";

    // A new file gets the mode an ordinary create gives under the umask.
    mode_t oldMask = umask(027);
    std::string fresh = dir_ + "/fresh.xml";
    bool ok = doc.SaveToFile(fresh);
    // The umask belongs to the whole process, so it is restored before the ASSERT, which would
    // leave the test on failure.
    umask(oldMask);
    ASSERT_TRUE(ok);
    ASSERT_EQ(0, stat(fresh.c_str(), &st));
    // An ordinary create asks for 0666, and the umask 027 takes away group write and all rights of
    // others, which leaves 0640.
    EXPECT_EQ(0640u, st.st_mode & 07777);
}

TEST_F(XmlWriter, AFailedSaveIsReportedAndLeavesNothingBehind) {
    cXML_Utility doc(1);
    ASSERT_TRUE(doc.CreateDocument("r"));
    std::string plain = dir_ + "/plain";
    std::ofstream(plain) << "x";
    std::string busy = dir_ + "/adir";
    ASSERT_EQ(0, mkdir(busy.c_str(), 0755));

    struct Case {
        std::string path;
        int error;
    };
    // The three paths fail for different reasons: a missing parent directory, a plain file used as
    // a directory, and a target that is itself a directory.
    for (const Case &c : {Case{dir_ + "/no/such/dir.xml", ENOENT}, Case{plain + "/x.xml", ENOTDIR},
                          Case{busy, EISDIR}}) {
        // Cleared before each save so that a code left by the previous case cannot satisfy the
        // check.
        errno = 0;
        EXPECT_FALSE(doc.SaveToFile(c.path)) << c.path;
        EXPECT_EQ(c.error, errno) << c.path;
    }
    std::vector<std::string> names = listDir(dir_);
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{"adir", "plain"}), names);
    EXPECT_EQ("x", readFile(plain));
}

} // namespace
