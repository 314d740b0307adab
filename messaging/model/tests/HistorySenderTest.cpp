// Messages read back from a history whose names changed since they were written.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "parlovine_model/ChatHistory.h"
#include "parlovine_model/HistorySender.h"
#include "testsupport/TempDir.h"

namespace parlovine {
namespace {

// The three user numbers; the history below is written to a file named after the peer, 1002.xml.
constexpr int32_t kOwn = 1001, kPeer = 1002, kCarol = 1003;

// The names shown now: the own user "me", the peer "Bob", a friend "Carol".
THistoryNames NamesNow() {
    // Static, so the captureless lambdas below can reach it and each call to NamesNow sees the
    // same map.
    static const std::map<int32_t, std::u16string> names = {
        {kOwn, u"me"}, {kPeer, u"Bob"}, {kCarol, u"Carol"}};
    THistoryNames n;
    // at() throws std::out_of_range for any number other than these three, which fails the test.
    n.NameOf = [](int32_t number) { return names.at(number); };
    // The own user is skipped, so a name never maps back to kOwn: "me" gives 0, "Bob" gives 1002,
    // "Bobby" gives 0.
    n.NumberOf = [](const std::u16string& name) {
        for (const auto& [number, shown] : names)
            if (number != kOwn && shown == name) return number;
        return int32_t{0};
    };
    return n;
}

// Each case pairs a stored From/To with the user the entry should be counted as sent by; 0 means
// neither name could be placed.
TEST(HistorySender, TheSenderOfAMessageWrittenUnderOtherNames) {
    struct Case {
        const char* what;
        THistoryEntry entry;
        int32_t sender;
    };
    // Every entry carries the same text, so only the names and the mark flag differ between cases.
    auto entry = [](std::u16string from, std::u16string to, bool mark = false) {
        THistoryEntry e;
        e.From = std::move(from);
        e.To = std::move(to);
        e.Text = u"hello";
        e.Undelivered = mark;
        return e;
    };
    const std::vector<Case> cases = {
        {"sent under today's names", entry(u"me", u"Bob"), kOwn},
        {"received under today's names", entry(u"Bob", u"me"), kPeer},
        {"sent before the profile came", entry(u"1001", u"1002"), kOwn},
        {"received before the friend data came", entry(u"1002", u"1001"), kPeer},
        {"received before a rename", entry(u"Bobby", u"me"), kPeer},
        {"sent under an old own name", entry(u"alice", u"Bob"), kOwn},
        {"a mark, whatever its names", entry(u"someone", u"else", true), kOwn},
        {"a group member's, a friend", entry(u"Carol", u"me"), kCarol},
        {"a group member's, no friend", entry(u"1003", u"me"), kCarol},
        {"nothing known of either name", entry(u"x", u"y"), 0},
    };
    // The own and peer numbers are fixed; only today's names change the lookup.
    for (const Case& c : cases)
        EXPECT_EQ(HistorySender(c.entry, kOwn, kPeer, NamesNow()), c.sender) << c.what;
}

// Marks read back: each takes the place of the one message it repeats, also when the
// names changed between the two writes, and never the peer's message of the same text
// or an earlier one of the user's.
TEST(HistorySender, AMarkTakesThePlaceOfTheOneMessageItRepeats) {
    // Fields are in the order AddMessage and AddMark take them: text, then recipient, then sender.
    struct Written {
        const char16_t *text, *to, *from;
        bool mark;
    };
    struct Case {
        const char* what;
        std::vector<Written> history;
        std::vector<std::u16string> shown;
    };
    // In the first case the mark replaces the last own "ok" and leaves the peer's "ok" and the
    // earlier own one, so four writes show as three lines.
    const std::vector<Case> cases = {
        {"typed before the names came, marked after",
         {{u"ok", u"1002", u"1001", false},
          {u"ok", u"1001", u"1002", false},
          {u"ok", u"1002", u"1001", false},
          {u"ok", u"Bob", u"me", true}},
         {u"1001: ok", u"1002: ok", u"me: Not confirmed.\nok"}},
        {"the same text twice, the second marked",
         {{u"hi", u"Bob", u"me", false},
          {u"hi", u"Bob", u"me", false},
          {u"hi", u"Bob", u"me", true}},
         {u"me: hi", u"me: Not confirmed.\nhi"}},
        {"the peer's message after a rename, the mark under the old names",
         {{u"yes", u"Bob", u"me", false},
          {u"yes", u"me", u"Robert", false},
          {u"yes", u"Bob", u"me", true}},
         {u"Robert: yes", u"me: Not confirmed.\nyes"}},
    };
    for (const Case& c : cases) {
        // A fresh directory per case, so no case reads another's history.
        ombrix::testsupport::TempDir dir("parlovine-sender");
        const std::filesystem::path folder = std::filesystem::path(dir.str()) / "MessageLog";
        std::filesystem::create_directories(folder);
        {
            TChathistory h(folder, kPeer, kOwn);
            ASSERT_TRUE(h.Open());
            for (const Written& w : c.history) {
                if (w.mark)
                    ASSERT_TRUE(h.AddMark(0, u"Sans", u"Not confirmed.", w.text, w.to, w.from));
                else
                    ASSERT_TRUE(h.AddMessage(0, 9, 0, u"Sans", w.text, w.to, w.from));
            }
        }
        std::vector<std::u16string> shown;
        // 20 is more than any case writes, so every surviving entry comes back.
        for (const auto& e : TChathistory::ReadLast(folder / "1002.xml", 20))
            shown.push_back(e.From + u": " + e.Text);
        EXPECT_EQ(shown, c.shown) << c.what;
    }
}

}  // namespace
}  // namespace parlovine
