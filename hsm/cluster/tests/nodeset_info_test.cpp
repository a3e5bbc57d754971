// The node-set file: records read from and written to VUDNodeSet documents.
#include "hsm/cluster/node_info.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

// Each test gets a directory of its own from mkdtemp, removed again in TearDown. Within a test,
// put writes the same VUDNodeSet path at every call, so a later put replaces the earlier document.
struct NodeSetFile : ::testing::Test {
    std::string dir;
    void SetUp() override {
        char tmpl[] = "/tmp/nodeset_info_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
    }
    void TearDown() override { std::system(("rm -rf " + dir).c_str()); }
    std::string put(const std::string &body) {
        std::string path = dir + "/VUDNodeSet";
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete on disk before the path goes back to the caller.
        std::ofstream(path, std::ios::trunc)
            << "<?xml version='1.0' encoding='ISO-8859-1' ?>\n<VUDNodeSet>" << body
            << "</VUDNodeSet>\n";
        return path;
    }
    std::string slurp(const std::string &path) {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

std::string node(const std::string &inner) { return "<Node>" + inner + "</Node>"; }

TEST_F(NodeSetFile, FieldsAreReadByTheirTypes) {
    std::string longName(1100, 'h');
    std::string path = put(
        node("<NodeID>1</NodeID><Hostname>first</Hostname><HostID>0x1a2b</HostID>"
             "<VudscoutPort>23151abc</VudscoutPort><VudrecallPort>abc</VudrecallPort>"
             "<Lock> 2</Lock>") +
        node("<NodeID>2</NodeID><Hostname>" + longName + "</Hostname><HostID>0x</HostID>") +
        node("<NodeID>1</NodeID><Hostname>later</Hostname>") + // the later one wins
        node("<Hostname>nonumber</Hostname>") + node("<NodeID>70000</NodeID>") +
        "<Other><Node><NodeID>9</NodeID></Node></Other>");
    NodeInformations n;
    ASSERT_EQ(0, n.ParseFile(path.c_str()));
    // Five Node elements stand directly under the root. The two with NodeID 1 share one entry, and
    // the one without a number and the one with 70000 both land on 0, since 70000 does not fit an
    // int16_t. The Node inside Other is not taken up at all.
    ASSERT_EQ(3u, n.nodes().size()); // 1, 2 and 0 (no number, out of range)
    NodeInfo *one = n.FindNodeInfo((int16_t)1);
    ASSERT_NE(nullptr, one);
    EXPECT_STREQ("later", one->Hostname);
    EXPECT_EQ(0, one->BrivanePort); // a missing element reads as 0
    NodeInfo *two = n.FindNodeInfo((int16_t)2);
    ASSERT_NE(nullptr, two);
    // The name of 1100 characters is cut to 1024, which leaves room for the terminator in a field
    // of 1025. The lookup by name below therefore has to use the cut form.
    EXPECT_EQ(std::string(1024, 'h'), two->Hostname);
    EXPECT_EQ(0u, two->HostID);
    // The entry under 0 is in the map, yet a lookup by number does not hand it out: 0 means no
    // valid node number.
    EXPECT_EQ(nullptr, n.FindNodeInfo((int16_t)0));
    EXPECT_EQ(nullptr, n.FindNodeInfo((int16_t)9));
    EXPECT_EQ(two, n.FindNodeInfo(std::string(1024, 'h').c_str()));
    EXPECT_EQ(nullptr, n.FindNodeInfo(""));

    // In the document above the later record replaced the first one with its numbers, so the
    // number formats are checked on a document of their own. 0x1a2b is read as hexadecimal (6699),
    // 23151abc keeps its leading digits, abc gives 0, and the blank before 2 is skipped.
    NodeInformations first;
    ASSERT_EQ(0, first.ParseFile(put(node("<NodeID>1</NodeID><HostID>0x1a2b</HostID>"
                                          "<VudscoutPort>23151abc</VudscoutPort>"
                                          "<VudrecallPort>abc</VudrecallPort><Lock> 2</Lock>"))
                                     .c_str()));
    NodeInfo *f = first.FindNodeInfo((int16_t)1);
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(0x1a2bu, f->HostID);
    EXPECT_EQ(23151, f->VudscoutPort);
    EXPECT_EQ(0, f->VudrecallPort);
    EXPECT_EQ(2, f->Lock);
}

// One bad record fails the whole read with -1. The prefix matters for HostID: 1a2b without it is
// an error, while a bare 0x in the test above reads as 0.
TEST_F(NodeSetFile, MalformedFilesFailTheRead) {
    struct Case {
        const char *what;
        std::string body;
    } cases[] = {
        {"a HostID without x", node("<NodeID>1</NodeID><HostID>1a2b</HostID>")},
        {"unbalanced XML", "<Node><NodeID>1</NodeID>"},
    };
    for (const Case &c : cases) {
        NodeInformations n;
        EXPECT_EQ(-1, n.ParseFile(put(c.body).c_str())) << c.what;
    }
    NodeInformations n;
    EXPECT_EQ(-1, n.ParseFile((dir + "/missing").c_str()));
}

TEST_F(NodeSetFile, WrittenFileReadsBackTheSame) {
    NodeInformations n;
    NodeInfo a;
    // Node 2 is added before node 1 so that the order in the written file shows sorting by number.
    // Its name holds characters that XML must escape, and the lock, host and port values differ
    // from those of b.
    a.NodeID = 2;
    strcpy(a.Hostname, "node<2>&");
    a.HostID = 0xdeadbeef;
    a.Lock = 1;
    a.VudwatchPort = 23157;
    NodeInfo b;
    b.NodeID = 1;
    strcpy(b.Hostname, "node1");
    ASSERT_EQ(0, n.AddNewNodeInfo(a));
    ASSERT_EQ(0, n.AddNewNodeInfo(b));
    // Same number, different name: the add is refused and the record already there keeps its name,
    // so a caller cannot change a node by adding it again.
    NodeInfo dup = a;
    strcpy(dup.Hostname, "other");
    EXPECT_EQ(-1, n.AddNewNodeInfo(dup));
    EXPECT_STREQ("node<2>&", n.FindNodeInfo((int16_t)2)->Hostname);

    std::string path = dir + "/out";
    ASSERT_TRUE(n.SaveFile(path.c_str()));
    std::string text = slurp(path);
    EXPECT_EQ(0u, text.find("<?xml version='1.0' encoding='ISO-8859-1' ?>")) << text;
    EXPECT_LT(text.find("<NodeID type=\"int\">1</NodeID>"), text.find("<NodeID type=\"int\">2<"));
    EXPECT_NE(std::string::npos, text.find("<HostID type=\"hex\">0xdeadbeef</HostID>")) << text;
    EXPECT_NE(std::string::npos, text.find("<Lock max=\"2\" min=\"0\" type=\"uint\">1</Lock>"));
    // Neither record sets BrivanePort, so 1555 is the default of a new NodeInfo. A file that lacks
    // the element reads as 0 instead, as the first test shows.
    EXPECT_NE(std::string::npos,
              text.find("<BrivanePort max=\"65535\" min=\"0\" type=\"uint\">1555</BrivanePort>"));
    EXPECT_NE(std::string::npos,
              text.find("<Hostname maxlength=\"1025\" type=\"string\">node1</Hostname>"));

    NodeInformations back;
    ASSERT_EQ(0, back.ParseFile(path.c_str()));
    ASSERT_EQ(2u, back.nodes().size());
    const NodeInfo &r = back.nodes().at(2);
    EXPECT_STREQ("node<2>&", r.Hostname);
    EXPECT_EQ(0xdeadbeefu, r.HostID);
    EXPECT_EQ(1, r.Lock);
    EXPECT_EQ(23157, r.VudwatchPort);
    EXPECT_EQ(1555, r.BrivanePort);

    EXPECT_EQ(0, back.RemoveNodeInfo(2));
    EXPECT_EQ(-1, back.RemoveNodeInfo(2));
    EXPECT_EQ(-1, back.RemoveNodeInfo(0));

    // A node set without nodes is valid: it is written as an empty root element and read back with
    // success, unlike a missing file, which gives -1.
    NodeInformations empty, emptyBack;
    ASSERT_TRUE(empty.SaveFile(path.c_str()));
    EXPECT_NE(std::string::npos, slurp(path).find("<VUDNodeSet/>")) << slurp(path);
    EXPECT_EQ(0, emptyBack.ParseFile(path.c_str()));
    EXPECT_TRUE(emptyBack.nodes().empty());
}

} // namespace
