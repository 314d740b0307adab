// The queue of friend requests without widgets: answers that come at once,
// twice or after the queue was cleared.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <vector>

#include "parlovine_model/FriendRequests.h"

namespace parlovine {
namespace {

TEST(FriendRequests, AnswersAtOnceTwiceOrTooLate) {
    std::vector<std::pair<int32_t, bool>> answers;
    std::map<int32_t, std::function<void(bool)>> shown;
    bool answerAtOnce = true;
    TFriendRequests requests(
        [&](int32_t asker, const std::u16string&, std::function<void(bool)> done) {
            if (answerAtOnce)
                done(asker % 2 == 0);
            else
                shown[asker] = std::move(done);
        },
        [&](int32_t asker, bool accept) { answers.emplace_back(asker, accept); });
    // Answered inside the opener: nothing stays open, the same asker may ask again.
    EXPECT_TRUE(requests.Add(10, u"a"));
    EXPECT_TRUE(requests.Add(10, u"a"));
    EXPECT_EQ(answers, (std::vector<std::pair<int32_t, bool>>{{10, true}, {10, true}}));
    EXPECT_EQ(requests.Open(), 0u);

    answers.clear();
    answerAtOnce = false;
    for (int32_t asker = 1; asker <= 5; ++asker) EXPECT_TRUE(requests.Add(asker, u"x"));
    EXPECT_FALSE(requests.Add(4, u"again")) << "one pending request per asker";
    EXPECT_EQ(shown.size(), TFriendRequests::kMaxOpen);
    EXPECT_EQ(requests.Waiting(), 2u);
    // A dialog that reports twice is answered once; its place goes to the next.
    auto done = shown[2];
    done(true);
    done(false);
    EXPECT_EQ(answers, (std::vector<std::pair<int32_t, bool>>{{2, true}}));
    EXPECT_EQ(shown.count(4), 1u);
    EXPECT_EQ(requests.Open(), TFriendRequests::kMaxOpen);
    // Cleared (logout): late answers reach nobody.
    requests.Clear();
    shown[1](true);
    EXPECT_EQ(answers.size(), 1u);
    EXPECT_EQ(requests.Open(), 0u);
    EXPECT_TRUE(requests.Add(1, u"new login"));
}

}  // namespace
}  // namespace parlovine
