/*
 * Tests TCallHistroyDB and TCallHistroyCtrl against a real history file in a temporary folder. The
 * fixture writes lines the way the store saves them: UTF-16LE with a BOM, and CRLF after each
 * line. The file tests check byte-for-byte rewrites, escaping of separators inside values, the
 * decode rules, bad lines that are skipped but kept, other input encodings, creation of a missing
 * file with owner-only permissions, and refusal to write a path that can't be read. FakeView then
 * records the nodes the controller puts into the tree, so the remaining tests can check one record
 * per number, the display limit and the popup actions gated by OnAsk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "history/CallHistroy.h"
#include "testsupport/TempDir.h"
#include "textfiles/TextFiles.h"

namespace ombrix {
namespace {

namespace fs = std::filesystem;

// Raw bytes with no decoding, so expectations can compare the exact file content, BOM included.
std::string ReadAll(const std::string& path) {
    std::string bytes;
    ReadFileBytes(path, bytes);
    return bytes;
}

// Stored lines: nine KEY=value items, each closed by ~~~. The third line's name holds an '=' to
// show a value may contain one.
const char* const kLine1 =
    "GUID={11111111-2222-3333-4444-555555555555}~~~NAME=Alice~~~NUMBER=8613812345678~~~"
    "NUMBERTYPE=1~~~CALLTYPE=3~~~CALLTIME=2026-01-02 03:04:05~~~STARTTIME=2026-01-02 03:04:10~~~"
    "STOPTIME=2026-01-02 03:05:00~~~CHECKED=FALSE~~~";
const char* const kLine2 =
    "GUID={AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}~~~NAME=~~~NUMBER=15111234~~~NUMBERTYPE=0~~~"
    "CALLTYPE=2~~~CALLTIME=2026-01-01 23:59:59~~~STARTTIME=2026-01-01 23:59:59~~~"
    "STOPTIME=2026-01-01 23:59:59~~~CHECKED=FALSE~~~";
const char* const kLine3 =
    "GUID={99999999-8888-7777-6666-555555555555}~~~NAME=Bob=Builder~~~NUMBER=555~~~"
    "NUMBERTYPE=0~~~CALLTYPE=1~~~CALLTIME=2025-12-31 10:00:00~~~STARTTIME=2025-12-31 10:00:01~~~"
    "STOPTIME=2025-12-31 10:00:02~~~CHECKED=FALSE~~~";

class CallHistoryFile : public ::testing::Test {
protected:
    // Each test gets its own fresh folder, so files never carry over between tests.
    void SetUp() override {
        const std::string tmpl = ombrix::testsupport::MakeTempFolder("history");
        folder_ = std::string(tmpl) + "/";
        path_ = folder_ + "CallHistroy.dat";
    }
    // Removes the whole folder, including a directory a test may have created at the file's path.
    void TearDown() override { fs::remove_all(folder_); }
    void WriteLines(const std::vector<std::string>& lines) {
        std::string text;
        // CRLF follows every line, the last one included, matching what the store writes.
        for (const auto& l : lines) text += l + "\r\n";
        // Written in the same encoding the store uses when it saves, so a rewrite can be compared
        // byte for byte with this file.
        std::ofstream(path_, std::ios::binary) << EncodeUtf16LeWithBom(text);
    }
    HistoryLogFn Logger() {
        // Keeps only the text of each log entry; the level is ignored.
        return [this](std::uint8_t, const std::string& text) { log_.push_back(text); };
    }
    std::string folder_, path_;
    std::vector<std::string> log_;
};

TEST_F(CallHistoryFile, ReadsAndRewritesByteForByte) {
    WriteLines({kLine1, kLine2, kLine3});
    const std::string original = ReadAll(path_);
    TCallHistroyDB db(path_, Logger());
    ASSERT_TRUE(db.Usable());
    const auto records = db.LoadRecords(10);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].guid, "{11111111-2222-3333-4444-555555555555}");
    EXPECT_EQ(records[0].name, "Alice");
    EXPECT_EQ(records[0].number, "8613812345678");
    EXPECT_EQ(records[0].numberType, 1);
    EXPECT_EQ(records[0].callType, 3);
    EXPECT_EQ(records[0].callTime, (DateTime{2026, 1, 2, 3, 4, 5}));
    EXPECT_EQ(records[0].stopTime, (DateTime{2026, 1, 2, 3, 5, 0}));
    EXPECT_FALSE(records[0].checked);
    EXPECT_EQ(records[2].name, "Bob=Builder");  // '=' in a value decodes
    // Re-encoding each decoded record gives back its stored line exactly, so these plain values
    // pass through the encoder unescaped.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(EncodeRecord(records[i]), db.Lines()[i]);

    // Deleting a record that isn't there changes nothing; deleting one rewrites
    // exactly the other lines.
    EXPECT_FALSE(db.DeleteByGUID("{00000000-0000-0000-0000-000000000000}"));
    // A delete that finds nothing leaves the file bytes as they were.
    EXPECT_EQ(ReadAll(path_), original);
    ASSERT_TRUE(db.DeleteByGUID(records[1].guid));
    std::string text;
    for (const char* l : {kLine1, kLine3}) text += std::string(l) + "\r\n";
    // The rewrite keeps the order of the remaining lines and the same BOM and CRLF format.
    EXPECT_EQ(ReadAll(path_), EncodeUtf16LeWithBom(text));
}

TEST_F(CallHistoryFile, ValuesHoldingSeparatorsSurvive) {
    // Names that hold the ~~~ separator, an '=' beside it, a line break, a '%' sequence that could
    // pass for an escape, a single '~' and nothing at all.
    const std::vector<std::string> names = {"a~~~b",   "x=y~~~z=", "two\r\nlines",
                                            "100%7E~", "~",        ""};
    {
        TCallHistroyDB db(path_, Logger());
        for (const std::string& n : names) {
            TCallMaster r;
            r.name = n;
            r.number = "1~~~2";
            r.callType = 1;
            r.callTime = r.startTime = r.stopTime = DateTime{2026, 2, 3, 4, 5, 6};
            // Each Insert saves at once, so the file is complete when the loop ends.
            ASSERT_TRUE(db.Insert(r));
        }
    }
    TCallHistroyDB db(path_, Logger());
    const auto records = db.LoadRecords(100);
    ASSERT_EQ(records.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Insert puts each record first, so index i holds names[size-1-i]; with six names,
        // records[0] is the empty name inserted last.
        EXPECT_EQ(records[i].name, names[names.size() - 1 - i]);  // newest first
        EXPECT_EQ(records[i].number, "1~~~2");
    }
    // An empty log means no line was skipped while reading.
    EXPECT_TRUE(log_.empty());
    // Plain values are written as they are.
    EXPECT_EQ(EncodeRecord(TCallMaster{"{G}", "Ann", "123", 1, 2, {}, {}, {}, false}),
              "GUID={G}~~~NAME=Ann~~~NUMBER=123~~~NUMBERTYPE=1~~~CALLTYPE=2~~~"
              "CALLTIME=1899-12-30 00:00:00~~~STARTTIME=1899-12-30 00:00:00~~~"
              "STOPTIME=1899-12-30 00:00:00~~~CHECKED=FALSE~~~");
}

TEST_F(CallHistoryFile, DecodeRules) {
    EXPECT_THROW(DecodeRecord("NAME=a"), HistoryDecodeError);         // no ~~~
    EXPECT_THROW(DecodeRecord("NAME~~~x=1~~~"), HistoryDecodeError);  // '=' after ~~~
    EXPECT_THROW(DecodeRecord("orphan~~~NUMBER=7~~~"), HistoryDecodeError);
    EXPECT_THROW(DecodeRecord("CALLTIME=~~~"), DateConvertError);  // empty date
    // Unknown keys, and a last value without a key, are skipped.
    TCallMaster r = DecodeRecord("COLOR=red~~~NUMBER=7~~~CHECKED=TRUE~~~orphan~~~");
    EXPECT_EQ(r.number, "7");
    EXPECT_TRUE(r.checked);
    // A non-numeric NUMBERTYPE and an empty CALLTYPE don't throw; the call type comes out 0.
    EXPECT_EQ(DecodeRecord("NUMBERTYPE=x~~~CALLTYPE=~~~").callType, 0);
    // Values of old files with a '%' that is not one of ours stay as they are.
    EXPECT_EQ(DecodeRecord("NAME=50%off %41~~~").name, "50%off %41");
}

TEST_F(CallHistoryFile, BadLinesAreSkippedAndKept) {
    WriteLines(
        {kLine1, "garbage without separators", "NAME=x~~~CALLTIME=2026-02-30 00:00:00~~~", kLine2});
    TCallHistroyDB db(path_, Logger());
    const auto records = db.LoadRecords(10);
    // Only the two good lines decode; records[1] is kLine2, which came after the bad ones.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].number, "15111234");
    ASSERT_EQ(log_.size(), 2u);
    EXPECT_NE(log_[0].find("line 2 skipped: Decode RecordStr error!"), std::string::npos)
        << log_[0];
    EXPECT_NE(log_[1].find("line 3 skipped"), std::string::npos) << log_[1];
    // A rewrite keeps the lines it could not read.
    TCallMaster r;
    r.number = "42";
    ASSERT_TRUE(db.Insert(r));
    TCallHistroyDB reread(path_, Logger());
    // Four old lines plus the new one; the new record goes first, so the unreadable line moves
    // from index 1 to index 2.
    ASSERT_EQ(reread.Lines().size(), 5u);
    EXPECT_EQ(reread.Lines()[2], "garbage without separators");
}

TEST_F(CallHistoryFile, OtherEncodingsAreReadAndRewrittenAsUtf16) {
    // UTF-8 with a BOM instead of UTF-16.
    std::ofstream(path_, std::ios::binary) << "\xEF\xBB\xBF" << kLine1 << "\r\n";
    TCallHistroyDB db(path_, Logger());
    ASSERT_EQ(db.LoadRecords(5).size(), 1u);
    ASSERT_TRUE(db.Clear());
    // After Clear the file is only the UTF-16LE BOM, so a rewrite uses that encoding whatever the
    // file was read in.
    EXPECT_EQ(ReadAll(path_), "\xFF\xFE");
}

TEST_F(CallHistoryFile, MissingFileIsCreatedEmpty) {
    TCallHistroyDB db(path_, Logger());
    EXPECT_TRUE(db.Usable());
    // A newly created file holds only the BOM.
    EXPECT_EQ(ReadAll(path_), "\xFF\xFE");
    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    // Only the owner may read and write the history file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CallHistoryFile, UnreadableFileIsNeverOverwritten) {
    fs::create_directory(path_);  // exists, but can't be read as a file
    TCallHistroyDB db(path_, Logger());
    EXPECT_FALSE(db.Usable());
    ASSERT_EQ(log_.size(), 1u);
    EXPECT_NE(log_[0].find("left as it is"), std::string::npos);
    TCallMaster r;
    r.number = "1";
    // On an unusable store, both Insert and Clear fail instead of writing.
    EXPECT_FALSE(db.Insert(r));
    EXPECT_FALSE(db.Clear());
    EXPECT_TRUE(fs::is_directory(path_));
}

// ---- the tree's logic ------------------------------------------------------

class FakeView : public ICallHistoryView {
public:
    void ClearNodes() override { nodes.clear(); }
    void InsertFirst(const TCallMaster& r, const std::string& text, int picture) override {
        // New records appear at the top of the tree, as InsertFirst asks.
        nodes.insert(nodes.begin(), {r.guid, text, picture});
    }
    void Append(const TCallMaster& r, const std::string& text, int picture) override {
        nodes.push_back({r.guid, text, picture});
    }
    // The controller trims the tree from the bottom when it grows past the limit.
    void DeleteLast() override { nodes.pop_back(); }
    void DeleteNode(const std::string& guid) override {
        // Removes every node with that GUID.
        std::erase_if(nodes, [&](const Node& n) { return n.guid == guid; });
    }
    struct Node {
        std::string guid, text;
        int picture;
    };
    std::vector<Node> nodes;
};

TEST_F(CallHistoryFile, SameNumberKeepsOnlyTheNewestRecord) {
    FakeView view;
    TCallHistroyCtrl ctrl(view, path_, 1000, Logger());
    // Builds the tree from the empty file before any call is added.
    ctrl.Reload(false);
    const DateTime t{2026, 4, 5, 6, 7, 8};
    ctrl.AddCall("1000", "Ann", "111", 5, kCallOutgoing, t, t, t);
    ctrl.AddCall("1000", "", "222", 0, kCallMissed, t, t, t);
    // Same number as the first call: the earlier record is replaced, so the file and tree keep one
    // entry for "111" with this call's data.
    ctrl.AddCall("1000", "Ann B", "111", 0, kCallAnswered, t, t, t);
    // Only the call to "222" was missed.
    EXPECT_EQ(ctrl.MissedCount(), 1);

    TCallHistroyDB db(path_, Logger());
    const auto records = db.LoadRecords(10);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].number, "111");
    EXPECT_EQ(records[0].name, "Ann B");
    EXPECT_EQ(records[0].numberType, 0);
    EXPECT_EQ(records[0].callType, kCallAnswered);
    ASSERT_EQ(view.nodes.size(), 2u);
    // A node shows "name (number)" when there is a name and the number alone otherwise; answered
    // calls get picture 2 and missed calls picture 1.
    EXPECT_EQ(view.nodes[0].text, "Ann B (111)");
    EXPECT_EQ(view.nodes[0].picture, 2);
    EXPECT_EQ(view.nodes[1].text, "222");
    EXPECT_EQ(view.nodes[1].picture, 1);
    ctrl.Reload(false);
    // After a Reload the missed count is back to 0.
    EXPECT_EQ(ctrl.MissedCount(), 0);
}

TEST_F(CallHistoryFile, TreeShowsTheNewestUpToTheLimit) {
    FakeView view;
    TCallHistroyCtrl ctrl(view, path_, 1000, Logger());
    ctrl.SetLimit(15);
    const DateTime t{2026, 4, 5, 6, 7, 8};
    // Thirty different numbers, 100 to 129, each added at the top; the tree keeps the newest 15
    // (129 down to 115), while the file keeps all 30.
    for (int i = 0; i < 30; ++i) ctrl.AddCall("", "", std::to_string(100 + i), 0, 1, t, t, t);
    ASSERT_EQ(view.nodes.size(), 15u);
    EXPECT_EQ(view.nodes.front().text, "129");
    EXPECT_EQ(view.nodes.back().text, "115");
    EXPECT_EQ(TCallHistroyDB(path_, Logger()).Lines().size(), 30u);

    FakeView fresh;
    // A new controller on the same file shows the newest 15 records after Reload.
    TCallHistroyCtrl later(fresh, path_, 1000, Logger());
    later.SetLimit(15);
    later.Reload(false);
    ASSERT_EQ(fresh.nodes.size(), 15u);
    EXPECT_EQ(fresh.nodes.front().text, "129");
    later.Reload(false);  // built once per login
    std::vector<std::string> numbers{"stale"};
    // GetNumbers replaces the vector's content ("stale" is gone) with the shown numbers, newest
    // first.
    later.GetNumbers(numbers);
    ASSERT_EQ(numbers.size(), 15u);
    EXPECT_EQ(numbers.front(), "129");
}

TEST_F(CallHistoryFile, MenuActions) {
    FakeView view;
    TCallHistroyCtrl ctrl(view, path_, 1000, Logger());
    const DateTime t{2026, 4, 5, 6, 7, 8};
    ctrl.AddCall("", "Ann", "111", 1, 1, t, t, t);
    ctrl.AddCall("", "", "222", 0, 2, t, t, t);
    // The later call to "222" is at index 0, so index 1 is the record of "111".
    const std::string guid111 = ctrl.Shown()[1].guid;

    std::string called, deleted, contact;
    bool cleared = false;
    ctrl.OnCall = [&](std::int32_t id, const std::string& name, const std::string& number) {
        called = std::to_string(id) + "|" + name + "|" + number;
    };
    ctrl.OnRecordDeleted = [&](const std::string& n) { deleted = n; };
    ctrl.OnAddContact = [&](const std::string& n) { contact = n; };
    ctrl.OnCleared = [&] { cleared = true; };

    ctrl.CallRecord(guid111);
    EXPECT_EQ(called, "0|Ann|111");
    ctrl.AddContactFor(guid111);
    EXPECT_EQ(contact, "111");
    // Nobody to ask: nothing is deleted.
    ctrl.DeleteRecord(guid111);
    ctrl.ClearAll();
    EXPECT_EQ(view.nodes.size(), 2u);

    std::vector<std::string> asked;
    bool answer = false;
    ctrl.OnAsk = [&](const std::string& q) {
        asked.push_back(q);
        return answer;
    };
    ctrl.DeleteRecord(guid111);
    EXPECT_EQ(asked, std::vector<std::string>{"Delete this call record?"});
    // Answering No leaves both the tree and the callbacks untouched.
    EXPECT_EQ(view.nodes.size(), 2u);
    EXPECT_TRUE(deleted.empty());
    answer = true;
    ctrl.DeleteRecord(guid111);
    EXPECT_EQ(deleted, "111");
    EXPECT_EQ(view.nodes.size(), 1u);
    // A fresh store reading the file sees one line, so the delete was saved at once.
    EXPECT_EQ(TCallHistroyDB(path_, Logger()).Lines().size(), 1u);  // saved at once
    ctrl.ClearAll();
    EXPECT_EQ(asked.back(), "Clear the whole call history?");
    EXPECT_TRUE(cleared);
    EXPECT_TRUE(view.nodes.empty());
    // Clearing leaves the file holding only the BOM.
    EXPECT_EQ(ReadAll(path_), "\xFF\xFE");
}

}  // namespace
}  // namespace ombrix
