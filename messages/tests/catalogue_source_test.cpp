// The catalogue source is edited by many hands and merged line by line:
// every message number stands once, in ascending order.
#include "testing/build_paths.h"
#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

TEST(CatalogueSource, EachNumberOnceInAscendingOrder) {
    std::ifstream in(vudtest::sourcePath("/messages/catalog/vudclient.msg").c_str());
    ASSERT_TRUE(in.good());
    std::string line;
    long previous = -1;
    int lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        if (line.empty() || !isdigit(static_cast<unsigned char>(line[0])))
            continue;
        long number = std::stol(line);
        EXPECT_GT(number, previous) << "line " << lineNo << ": " << line;
        previous = number;
    }
    EXPECT_GT(previous, 0);
}

} // namespace
