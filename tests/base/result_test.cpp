// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace tonavirk {
namespace {

// Returns a Result that holds either n / 2 or a reason naming n; for example, half(7) fails with
// "7 is odd". The fail(...) value and a plain int both convert into Result<int>.
Result<int> half(int n) {
    if (n % 2) return fail(std::to_string(n) + " is odd");
    return n / 2;
}

TEST(ResultTest, AValueOrAReasonNeverBoth) {
    const auto good = half(8);
    ASSERT_TRUE(good);
    EXPECT_EQ(*good, 4);
    // Asking a success for its error is a misuse, and it throws std::logic_error.
    EXPECT_THROW((void)good.error(), std::logic_error);

    const auto bad = half(7);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "7 is odd");
    // A failure asked for its value is a programming error that names the reason.
    try {
        (void)bad.value();
        // Reached only if value() on a failure returned instead of throwing.
        FAIL() << "a failure gave a value";
    } catch (const std::logic_error& e) {
        EXPECT_NE(std::string(e.what()).find("7 is odd"), std::string::npos) << e.what();
    }
}

TEST(ResultTest, HoldsWhatCannotBeCopiedAndAStringValueApartFromItsReason) {
    Result<std::unique_ptr<int>> owned = std::make_unique<int>(3);
    // Dereferencing the moved Result moves the unique_ptr out, so a Result can hold types that
    // cannot be copied.
    std::unique_ptr<int> taken = *std::move(owned);
    EXPECT_EQ(*taken, 3);

    const Result<std::string> text = std::string("a value");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->size(), 7u);
    // A failure stays a failure even when the value type is itself a string.
    const Result<std::string> refused = fail("a reason");
    EXPECT_FALSE(refused);

    // A default-built Result<void> counts as success.
    const Result<void> done;
    EXPECT_TRUE(done);
    const Result<void> undone = fail("no");
    ASSERT_FALSE(undone);
    EXPECT_EQ(undone.error(), "no");
}

}  // namespace
}  // namespace tonavirk
