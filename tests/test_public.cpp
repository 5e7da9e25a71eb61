// The public header on its own: a program that includes only ovix.h can make a configuration,
// print it as an option line and release that line with the library's own release call.
#include <gtest/gtest.h>

#include <string>

#include "ovix.h"

namespace {

TEST(PublicHeader, PrintedOptionLineIsReleasedWithOvixFree) {
    ovix_param p;
    ovix_param_default(&p);
    ASSERT_EQ(ovix_param_parse(&p, "ref", "4"), 0);
    ASSERT_EQ(ovix_param_parse(&p, "keyint", "48"), 0);
    for (int b_res = 0; b_res <= 1; b_res++) {
        char *line = ovix_param2string(&p, b_res);
        ASSERT_NE(line, nullptr);
        const std::string text = line;
        ovix_free(line);
        EXPECT_NE(text.find(" ref=4 "), std::string::npos) << text;
        EXPECT_NE(text.find("keyint=48"), std::string::npos) << text;
    }
}

}  // namespace
