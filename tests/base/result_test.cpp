/*
 * Tests Error: join puts the texts together with a separator, and a sentinel is recognised by
 * identity through copies, wrapping and Status, but never by matching text.
 */
#include "base/result.h"

#include <gtest/gtest.h>

namespace trevanik {
namespace {

TEST(Error, JoinTellsEachFailureInOrder) {
    struct Case {
        const char* name;
        std::vector<Error> errors;
        const char* separator;
        const char* want;
    };
    // An empty error still counts as an attempt, so the third case ends with the separator
    // followed by nothing.
    const Case cases[] = {
        {"none", {}, "\n\n", ""},
        {"one", {Error("a failed")}, "\n\n", "a failed"},
        {"blank line between attempts",
         {Error::wrap("video/VP8", Error("peer gone")), Error("no codec"), Error("")},
         "\n\n",
         "video/VP8: peer gone\n\nno codec\n\n"},
        {"other separator", {Error("x"), Error("y")}, "; ", "x; y"},
    };
    for (const auto& c : cases) {
        // The case name is streamed into the failure message, so a mismatch says which case
        // failed.
        EXPECT_EQ(Error::join(c.errors, c.separator).text(), c.want) << c.name;
    }
}

TEST(Error, SentinelIsKnownByIdentityThroughWrapping) {
    const Error eof = Error::sentinel("EOF");
    const Error copy = eof;
    EXPECT_EQ(eof.text(), "EOF");
    EXPECT_TRUE(copy.is(eof));
    EXPECT_TRUE(Error::wrap("read", Error::wrap("frame", eof)).is(eof));
    EXPECT_TRUE(Status(copy).error().is(eof));

    EXPECT_FALSE(Error("EOF").is(eof)) << "the same text is another error";
    EXPECT_FALSE(Error::sentinel("EOF").is(eof)) << "each sentinel is its own";
    EXPECT_FALSE(eof.is(Error("EOF"))) << "a plain error is no sentinel";
    // Join builds a new error from the texts alone, so the identity of any sentinel inside it is
    // lost.
    EXPECT_FALSE(Error::join({eof}, "\n").is(eof)) << "a joined error keeps only the texts";
}

}  // namespace
}  // namespace trevanik
