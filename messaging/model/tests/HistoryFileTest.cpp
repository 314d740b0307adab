// The history file's writer on its own: appends and in-place overwrites on a real file.
#include <gtest/gtest.h>
#include <unistd.h>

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
