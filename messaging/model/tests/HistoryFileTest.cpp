// The history file's writer on its own: appends and in-place overwrites on a real file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <pugixml.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "../HistoryFile.h"
#include "foundation/Funbase.h"
#include "parlovine_model/TextUtil.h"

namespace parlovine::histfile {
namespace {

std::string FileBytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::u16string Element(const std::u16string& text) {
    return u"<Message SessionID=\"1\"><Text>" + Escape(text, false) + u"</Text></Message>";
}

class HistoryFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("parlovine-historyfile-" + std::to_string(getpid()));
        fs::remove_all(dir_);
        path_ = dir_ / "1002.xml";
    }
    void TearDown() override { fs::remove_all(dir_); }
    // The texts of the messages as a reader of the whole file sees them; fails when
    // the file is not well-formed.
    std::vector<std::string> Texts() {
        pugi::xml_document doc;
        const std::string bytes = FileBytes(path_);
        EXPECT_TRUE(doc.load_buffer(bytes.data(), bytes.size(), kParse, pugi::encoding_auto));
        std::vector<std::string> out;
        for (auto m : doc.document_element().children("Message"))
            out.push_back(m.child("Text").text().get());
        return out;
    }
    THistoryFile::LogFn log_ = [](int32_t, const std::string&) {};
    fs::path dir_, path_;
};

// Every append, whatever page boundary it crosses, leaves a file a reader takes whole.
TEST_F(HistoryFile, EachAppendLeavesAWellFormedFile) {
    auto file = THistoryFile::Get(path_);
    ASSERT_EQ(file, THistoryFile::Get(dir_ / "." / "1002.xml")) << "one writer per file";
    ASSERT_TRUE(file->CreateIfMissing(log_));
    ASSERT_TRUE(file->Ensure(log_, nullptr));
    ASSERT_EQ(file->BeginSession(1001, log_), 1);
    std::vector<std::string> want;
    for (int i = 0; i < 60; ++i) {
        const std::u16string text =
            ToText(i) + std::u16string(static_cast<size_t>(i * 97 % 900), u'x');
        ASSERT_TRUE(file->Append(Element(text), log_));
        want.push_back(jx::Utf16ToUtf8(text));
        ASSERT_EQ(Texts(), want) << "after append " << i;
    }
}

// A mark is overwritten only where it still is, and only by one of its own length.
TEST_F(HistoryFile, OverwriteOnlyWhatIsStillThere) {
    auto file = THistoryFile::Get(path_);
    ASSERT_TRUE(file->Ensure(log_, nullptr));
    ASSERT_GT(file->BeginSession(1001, log_), 0);
    const std::u16string was = Element(u"mark");
    uint64_t at = 0;
    ASSERT_TRUE(file->Append(was, log_, &at));
    ASSERT_TRUE(file->Append(Element(u"next"), log_));
    EXPECT_FALSE(file->Overwrite(at, was, Element(u"longer mark"), log_));
    EXPECT_FALSE(file->Overwrite(at + 2, was, std::u16string(was.size(), u' '), log_));
    EXPECT_TRUE(file->Overwrite(at, was, std::u16string(was.size(), u' '), log_));
    EXPECT_EQ(Texts(), std::vector<std::string>{"next"});
}

}  // namespace
}  // namespace parlovine::histfile

namespace parlovine::histfile {
namespace {

// A receipt sent on "stored" must survive a power cut: the message is told stored only
// once the disk has it, one sync serving a burst; a sync that fails is told as not stored.
TEST_F(HistoryFile, StoredIsToldOnlyOnceTheDiskHasIt) {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    int syncs = 0, result = 0;
    THistoryFile::SyncFunction() = [&](int) {
        std::unique_lock lock(mu);
        ++syncs;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        return result;
    };
    std::vector<int> told;  // 1 stored, 0 not
    {
        TChathistory h(dir_, 1002, 1001);
        ASSERT_TRUE(h.Open());
        auto tell = [&](bool ok) {
            std::lock_guard lock(mu);
            told.push_back(ok ? 1 : 0);
            cv.notify_all();
        };
        for (const char16_t* t : {u"one", u"two", u"three"})
            ASSERT_TRUE(h.AddMessage(0, 9, 0, u"Sans", t, u"b", u"a", tell));
        {
            std::unique_lock lock(mu);
            ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return syncs > 0; }));
            EXPECT_TRUE(told.empty()) << "told stored before the disk had it";
            release = true;
            cv.notify_all();
            ASSERT_TRUE(
                cv.wait_for(lock, std::chrono::seconds(30), [&] { return told.size() == 3; }));
            EXPECT_EQ(told, (std::vector<int>{1, 1, 1}));
            result = -1;  // an I/O error from now on
        }
        ASSERT_TRUE(h.AddMessage(0, 9, 0, u"Sans", u"four", u"b", u"a", tell));
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return told.size() == 4; }));
        EXPECT_EQ(told.back(), 0) << "a failed sync was told as stored";
    }
    THistoryFile::SyncFunction() = [](int fd) { return ::fdatasync(fd); };
}

}  // namespace
}  // namespace parlovine::histfile

namespace parlovine::histfile {
namespace {

// Damage far from the end (a page of zeros a power loss left 1 MB before it, garbage,
// zeros from an odd byte): the next opening for writing finds it, keeps it beside the
// file and blanks it; every other message stays, and what is appended is readable.
TEST_F(HistoryFile, DamageAnywhereIsSetAsideWhenTheFileIsOpened) {
    struct Case {
        const char* what;
        uint64_t fromEnd;
        std::string bytes;
    } cases[] = {
        {"a page of zeros 1 MB before the end", 1024 * 1024, std::string(4096, '\0')},
        {"zeros from an odd byte", 700 * 1024 + 1, std::string(301, '\0')},
        // Markup where text belongs (as UTF-16): no reader takes it.
        {"garbage", 1500 * 1024, std::string("<\0<\0&\0\x01\0", 8)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir_);
        const std::u16string filler(1000, u'm');
        {
            TChathistory h(dir_, 1002, 1001);
            ASSERT_TRUE(h.Open());
            for (int i = 0; i < 1200; ++i)
                ASSERT_TRUE(h.AddMessage(0, 9, 0, u"Sans", ToText(i) + u" " + filler, u"b", u"a"));
        }
        const auto size = fs::file_size(path_);
        ASSERT_GT(size, c.fromEnd + 64 * 1024);
        {
            std::fstream f(path_, std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(static_cast<std::streamoff>(size - c.fromEnd));
            f.write(c.bytes.data(), static_cast<std::streamsize>(c.bytes.size()));
        }
        std::vector<std::string> logs;
        TChathistory h(dir_, 1002, 1001, [&](int32_t, const std::string& l) { logs.push_back(l); });
        ASSERT_TRUE(h.Open());
        ASSERT_TRUE(h.AddMessage(0, 9, 0, u"Sans", u"after", u"b", u"a"));
        const auto texts = Texts();  // the whole file parses again
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts.back(), "after");
        // Only the messages the damage touched are gone from the file.
        EXPECT_GE(texts.size(), 1200u - 1 - c.bytes.size() / 2000);
        EXPECT_LT(texts.size(), 1201u);
        for (size_t i = 1; i + 1 < texts.size(); ++i)
            EXPECT_EQ(texts[i].substr(texts[i].find(' ') + 1), jx::Utf16ToUtf8(filler));
        int kept = 0;
        for (const auto& e : fs::directory_iterator(dir_))
            if (e.path().filename().string().rfind("1002.xml.damaged-part-", 0) == 0) {
                ++kept;
                const std::string aside = FileBytes(e.path());
                EXPECT_NE(aside.find(c.bytes), std::string::npos)
                    << "the damage is not what was kept";
            }
        EXPECT_EQ(kept, 1);
        // A second opening finds nothing more to do.
        TChathistory again(dir_, 1002, 1001);
        ASSERT_TRUE(again.Open());
        int asides = 0;
        for (const auto& e : fs::directory_iterator(dir_))
            asides += e.path().filename().string().find("damaged") != std::string::npos;
        EXPECT_EQ(asides, 1);
    }
}

}  // namespace
}  // namespace parlovine::histfile

namespace parlovine::histfile {
namespace {

// A mark whose new words do not fit its place is blanked and written anew: never two
// marks for one message, and the message itself reads back once.
TEST_F(HistoryFile, AMarkTooShortForItsNewWordsIsReplacedNotStacked) {
    TChathistory h(dir_, 1002, 1001);
    ASSERT_TRUE(h.Open());
    ASSERT_TRUE(h.AddMessage(0, 9, 0, u"Sans", u"hello", u"bob", u"me"));
    auto mark = h.AddMark(0, u"Sans", u"Not confirmed.", u"hello", u"bob", u"me");
    ASSERT_TRUE(h.AddMessage(0, 9, 0, u"Sans", u"later", u"bob", u"me"));
    ASSERT_TRUE(h.ReplaceMark(mark, u"The user is offline; the message will be delivered later."));
    std::vector<std::u16string> texts;
    for (const auto& e : TChathistory::ReadLast(path_, 10)) texts.push_back(e.Text);
    EXPECT_EQ(texts,
              (std::vector<std::u16string>{
                  u"later", u"The user is offline; the message will be delivered later.\nhello"}));
    EXPECT_EQ(Texts().size(), 3u) << "the old mark is still there";
    // And again, now in place.
    ASSERT_TRUE(h.ReplaceMark(mark, u"The message failed."));
    EXPECT_EQ(Texts().size(), 3u);
    EXPECT_EQ(Texts().back(), "The message failed.\nhello");
}

}  // namespace
}  // namespace parlovine::histfile

namespace parlovine::histfile {
namespace {

// A message's answer comes while its window's history is still being opened (checked
// whole on a worker): the mark it wrote meanwhile gives way all the same, and none is
// left behind once the file is open.
TEST_F(HistoryFile, AMarkGivesWayWhileTheFileIsStillOpening) {
    {
        TChathistory h(dir_, 1002, 1001);
        ASSERT_TRUE(h.Open());
        const std::u16string filler(1000, u'm');
        for (int i = 0; i < 1200; ++i)
            ASSERT_TRUE(h.AddMessage(0, 9, 0, u"Sans", ToText(i) + u" " + filler, u"b", u"a"));
    }
    TChathistory h(dir_, 1002, 1001);
    std::mutex mu;
    std::condition_variable cv;
    bool opened = false;
    h.OpenSoon([&] {
        std::lock_guard lock(mu);
        opened = true;
        cv.notify_all();
    });
    ASSERT_TRUE(h.AddMessage(0, 9, 0, u"Sans", u"confirmed late", u"bob", u"me"));
    auto confirmed = h.AddMark(0, u"Sans", u"Not confirmed.", u"confirmed late", u"bob", u"me");
    ASSERT_TRUE(h.AddMessage(0, 9, 0, u"Sans", u"refused late", u"bob", u"me"));
    auto refused = h.AddMark(0, u"Sans", u"Not confirmed.", u"refused late", u"bob", u"me");
    ASSERT_FALSE(h.Usable()) << "the file opened before the answers came";
    EXPECT_TRUE(h.ReplaceMark(confirmed, u""));
    EXPECT_TRUE(h.ReplaceMark(refused, u"The message failed."));
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return opened; }));
    }
    const std::vector<std::string> texts = Texts();
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(texts.end() - 3, texts.end()),
              (std::vector<std::string>{"confirmed late", "refused late",
                                        "The message failed.\nrefused late"}));
    // Written now, it still gives way in place.
    EXPECT_TRUE(h.ReplaceMark(refused, u""));
    EXPECT_EQ(Texts().back(), "refused late");
}

// What a whole-file check leaves alone: elements of another name a rewritten file kept,
// instructions, comments and blanks between messages.
TEST_F(HistoryFile, ASoundFileIsLeftByteForByte) {
    fs::create_directories(dir_);
    const std::u16string text =
        u"\uFEFF<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n"
        u"<Log FirstSessionID=\"1\" LastSessionID=\"1\"                >\r\n" +
        Element(u"one") + u"\r\n<Note kind=\"a &gt; b\">kept</Note>\r\n<!-- a comment -->" +
        u"<?pi x?>\r\n<Empty/>" + Element(u"two") + u"\r\n</Log>\r\n";
    std::ofstream(path_, std::ios::binary) << Bytes(text);
    const std::string before = FileBytes(path_);
    auto file = THistoryFile::Get(path_);
    ASSERT_TRUE(file->Ensure(log_, nullptr));
    EXPECT_EQ(FileBytes(path_), before);
    for (const auto& e : fs::directory_iterator(dir_))
        EXPECT_EQ(e.path().filename().string().find("damaged"), std::string::npos) << e.path();
}

}  // namespace
}  // namespace parlovine::histfile
