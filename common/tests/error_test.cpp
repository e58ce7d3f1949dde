/*
 * Checks how errors gather context on their way up through callers. read_port makes the innermost
 * error and gives it a kind, and probe wraps it twice, so one failure carries three messages. The
 * same chain run with true shows that a success passes through unchanged.
 */
#include "kiv/common/error.hpp"

#include <gtest/gtest.h>

namespace kiv {
namespace {

inline constexpr ErrorKind other_kind{"other"};

Result<int> read_port(bool reachable) {
    if (!reachable) return fail("could not reach the hub at lab-pc:7400: connection refused", unreachable_kind);
    return 7400;
}

Result<int> probe(bool reachable) {
    return read_port(reachable).context("TLS handshake with the hub failed").context(
        "the hub's certificate does not match the lab it claims");
}

TEST(Error, FullTextJoinsOutermostFirst) {
    auto result = probe(false);
    ASSERT_FALSE(result);
    // Each context call wraps what is already there, so the last one added comes first in the
    // text.
    EXPECT_EQ(result.error().full_text(),
              "the hub's certificate does not match the lab it claims: TLS handshake with the hub failed: "
              "could not reach the hub at lab-pc:7400: connection refused");
    EXPECT_EQ(result.error().outer_message(), "the hub's certificate does not match the lab it claims");
    EXPECT_EQ(result.error().root_message(), "could not reach the hub at lab-pc:7400: connection refused");
}

TEST(Error, KindIsFoundUnderContexts) {
    auto result = probe(false);
    ASSERT_FALSE(result);
    EXPECT_TRUE(is_unreachable(result.error()));
    EXPECT_FALSE(result.error().has_kind(other_kind));

    // Neither layer was given a kind, so wrapping alone must not make an error count as
    // unreachable.
    Error middle = Error("inner").context("middle");
    Error kinded = Error("outer", other_kind);
    EXPECT_FALSE(is_unreachable(middle));
    EXPECT_TRUE(kinded.has_kind(other_kind));
    EXPECT_TRUE(kinded.context("wrapped").has_kind(other_kind));
}

TEST(Error, ContextLeavesValuesAlone) {
    auto result = probe(true);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, 7400);

    Status done = ok();
    EXPECT_TRUE(std::move(done).context("unused"));
}

TEST(Error, SingleMessageHasNoSeparator) {
    EXPECT_EQ(Error("pairing code did not match").full_text(), "pairing code did not match");
    // An empty message still counts as a layer, so its separator stays.
    EXPECT_EQ(Error("").context("outer").full_text(), "outer: ");
}

}  // namespace
}  // namespace kiv
