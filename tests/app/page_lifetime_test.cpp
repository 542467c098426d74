#include "main/page_lifetime.h"

#include <gtest/gtest.h>

#include "support/fake_clock.h"

namespace tavrin::app {
namespace {

using namespace std::chrono_literals;
using platform::Duration;

class PageLifetimeTest : public ::testing::Test {
protected:
    // A hiding whose page answers at once that it has sent what it held.
    void hide() { page.on_handed_over(page.on_hide()); }

    std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
    PageLifetime page{clock};
};

TEST_F(PageLifetimeTest, ThePageIsMadeOnTheFirstShowOnly) {
    EXPECT_EQ(page.release_in(), std::nullopt);
    hide();  // a window that never showed has nothing to give back
    EXPECT_EQ(page.release_in(), std::nullopt);
    EXPECT_TRUE(page.on_show());
    hide();
    EXPECT_FALSE(page.on_show());
    EXPECT_FALSE(page.on_show());
}

TEST_F(PageLifetimeTest, TenMinutesHiddenGiveThePageBackAndTheNextShowMakesItAgain) {
    ASSERT_TRUE(page.on_show());
    clock->advance(1h);  // time shown does not count
    hide();
    EXPECT_EQ(page.release_in(), Duration(10min));
    clock->advance(10min - 1ms);
    EXPECT_EQ(page.release_in(), Duration(1ms));
    EXPECT_FALSE(page.take_release());
    clock->advance(1ms);
    EXPECT_EQ(page.release_in(), Duration::zero());
    EXPECT_TRUE(page.take_release());
    EXPECT_EQ(page.release_in(), std::nullopt);
    EXPECT_FALSE(page.take_release());
    EXPECT_TRUE(page.on_show());
}

TEST_F(PageLifetimeTest, ShowingAgainStopsTheWaitAndTheNextHideStartsItAfresh) {
    ASSERT_TRUE(page.on_show());
    hide();
    clock->advance(9min);
    EXPECT_FALSE(page.on_show());
    clock->advance(5min);
    EXPECT_EQ(page.release_in(), std::nullopt);
    EXPECT_FALSE(page.take_release());
    hide();
    clock->advance(9min);
    EXPECT_EQ(page.release_in(), Duration(1min));
    EXPECT_FALSE(page.take_release());
    clock->advance(2min);  // a late timer still releases
    EXPECT_TRUE(page.take_release());
}

TEST_F(PageLifetimeTest, AHiddenPageNeitherSleepsNorGoesBeforeItHasSentWhatItHeld) {
    EXPECT_FALSE(page.may_freeze());
    ASSERT_TRUE(page.on_show());
    EXPECT_FALSE(page.may_freeze());  // shown
    const auto first = page.on_hide();
    EXPECT_FALSE(page.may_freeze());
    clock->advance(1h);
    EXPECT_EQ(page.release_in(), std::nullopt);
    EXPECT_FALSE(page.take_release());
    page.on_handed_over(first);
    EXPECT_TRUE(page.may_freeze());
    // The hidden time counts from the hiding, not from the answer.
    EXPECT_EQ(page.release_in(), Duration::zero());
    EXPECT_TRUE(page.take_release());
    EXPECT_FALSE(page.may_freeze());  // given back
}

TEST_F(PageLifetimeTest, AnAnswerToAnEarlierHidingOrOneThatComesWhileShownCountsForNothing) {
    ASSERT_TRUE(page.on_show());
    const auto first = page.on_hide();
    EXPECT_FALSE(page.on_show());
    page.on_handed_over(first);  // shown again: the user may change more
    EXPECT_FALSE(page.may_freeze());
    const auto second = page.on_hide();
    page.on_handed_over(first);  // late, for the hiding before the last showing
    EXPECT_FALSE(page.may_freeze());
    clock->advance(kPageReleaseAfter);
    EXPECT_FALSE(page.take_release());
    page.on_handed_over(second);
    EXPECT_TRUE(page.may_freeze());
    EXPECT_TRUE(page.take_release());
}

}  // namespace
}  // namespace tavrin::app
