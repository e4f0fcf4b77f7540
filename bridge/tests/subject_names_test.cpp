// Names as subject tokens: every name makes a token NATS reads as one plain
// token, and the token gives the name back.
#include <gtest/gtest.h>

#include "SubjectNames.hpp"

namespace kelno_bridge {
namespace {

// Each case is checked both ways: the name escapes to the expected token, and decoding that token
// gives the name back exactly. Dots, wildcards, blanks, control characters and non-ASCII bytes
// become %XX in upper-case hex, and a lone "_" and the empty name get tokens of their own while
// "__" stays as it is.
TEST(SubjectNames, EscapedTokensAreSafeAndGiveTheNameBack) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"sensor1", "sensor1"},
        {"a.b", "a%2Eb"},
        {"x*y z>", "x%2Ay%20z%3E"},
        {"100%", "100%25"},
        {"_", "%5F"},
        {"__", "__"},
        {"", "%"},
        {"tab\tnew\nline", "tab%09new%0Aline"},
        {"caf\xc3\xa9", "caf%C3%A9"},
    };
    for (const auto& [name, token] : cases) {
        EXPECT_EQ(subject_token(name), token);
        std::string back;
        EXPECT_TRUE(name_of_token(token, back)) << token;
        EXPECT_EQ(back, name);
    }
    std::string name;
    // A truncated escape or one with non-hex digits must make name_of_token return false.
    for (const std::string broken : {"%2", "%zz", "a%4"}) {
        EXPECT_FALSE(name_of_token(broken, name)) << broken;
    }
}

// An empty route becomes "_" in the subject, and durable_name uses the same hex codes as tokens
// but with '=' in place of '%', keeping '-' and '_'.
TEST(SubjectNames, SubjectsFiltersAndDurableNames) {
    EXPECT_EQ(message_subject("kelno", "", false, "d"), "kelno.to._.d");
    EXPECT_EQ(message_subject("acme.kelno", "mid", true, "a.b"), "acme.kelno.to.mid.a%2Eb");
    EXPECT_EQ(node_filter("kelno", "a.b"), "kelno.to.a%2Eb.>");
    EXPECT_EQ(durable_name("mid-1_x"), "kelno_mid-1_x");
    EXPECT_EQ(durable_name("a.b/c d"), "kelno_a=2Eb=2Fc=20d");
}

}  // namespace
}  // namespace kelno_bridge
