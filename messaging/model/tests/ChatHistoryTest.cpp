// The chat history file, re-read with pugixml and checked with xmllint.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <pugixml.hpp>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "foundation/Funbase.h"
#include "parlovine_model/ChatHistory.h"
#include "parlovine_model/MessageLogXsl.h"
#include "parlovine_model/TextUtil.h"

namespace parlovine {
namespace {

namespace fs = std::filesystem;

// The whole file as raw bytes with no newline translation, so the UTF-16 mark and units can be
// checked.
std::string ReadBytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Each test gets its own folder, named by process id under the temp folder and removed before and
// after. Histories are built with a log collector and a fixed clock, so every message carries a
// known instant.
class ParlovineHistory : public ::testing::Test {
protected:
    void SetUp() override {
        // UTC, so the local Date and Time attributes match the UTC DateTime in the checks.
        setenv("TZ", "UTC", 1);
        tzset();
        dir_ = fs::temp_directory_path() / ("parlovine-history-" + std::to_string(getpid()));
        fs::remove_all(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    // A history with the peer (1002 unless given) kept by own number 1001. It logs into logs_ and
    // stamps every message with one instant that lies 123 ms past a whole second, so the
    // milliseconds show up in DateTime.
    std::unique_ptr<TChathistory> Make(int32_t peer = 1002) {
        return std::make_unique<TChathistory>(
            dir_ / "MessageLog", peer, 1001,
            [this](int32_t level, const std::string& t) { logs_.emplace_back(level, t); },
            [] {
                return std::chrono::system_clock::time_point(
                    std::chrono::milliseconds(1700000000123));
            });
    }
    // Loads with the declaration and processing instructions kept, so the encoding and the
    // xml-stylesheet instruction can be checked; a failed parse fails the test.
    pugi::xml_document Load(const fs::path& p) {
        pugi::xml_document doc;
        EXPECT_TRUE(doc.load_file(p.c_str(),
                                  pugi::parse_default | pugi::parse_declaration | pugi::parse_pi));
        return doc;
    }
    // xmllint exits 0 only for a well-formed file; the path is single-quoted for the shell.
    bool XmlLintPasses(const fs::path& p) {
        return std::system(("xmllint --noout '" + p.string() + "' 2>/dev/null").c_str()) == 0;
    }
    // True when any collected log line starts with the prefix.
    bool Logged(const std::string& prefix) const {
        for (auto& l : logs_)
            if (l.second.rfind(prefix, 0) == 0) return true;
        return false;
    }

    fs::path dir_;
    std::vector<std::pair<int32_t, std::string>> logs_;
};

// A history creates its file with LastSessionID 0 before any session is taken; Open takes the next
// number, and the first message writes it back into the file.
TEST_F(ParlovineHistory, NewFileThenOneSessionPerWindow) {
    {
        auto h = Make();
        const fs::path file = h->FileName();
        EXPECT_EQ(file, dir_ / "MessageLog" / "1002.xml");
        EXPECT_TRUE(Logged("Messagelog file "));
        const std::string bytes = ReadBytes(file);
        ASSERT_GE(bytes.size(), 2u);
        // FF FE is the UTF-16 little-endian byte order mark.
        EXPECT_EQ(bytes.substr(0, 2), std::string("\xFF\xFE", 2)) << "UTF-16 with its mark";
        EXPECT_TRUE(XmlLintPasses(file));
        // Before Open, no session has been taken.
        EXPECT_STREQ(Load(file).document_element().attribute("LastSessionID").value(), "0");
        ASSERT_TRUE(h->Open());
        EXPECT_EQ(h->SessionId(), 1);
        // The argument order, as the checks show: colour 0x0000FF, font, text, then the To name
        // ("bob") and the From name ("me").
        ASSERT_TRUE(h->AddMessage(0, 10, 0x0000FF, u"Sans", u"hello", u"bob", u"me"));
        auto doc = Load(file);
        auto root = doc.document_element();
        EXPECT_STREQ(root.attribute("LastSessionID").value(), "1");
        EXPECT_STREQ(root.attribute("LogonName").value(), "1001");
        EXPECT_STREQ(doc.first_child().attribute("encoding").value(), "UTF-16");
        auto msg = root.child("Message");
        EXPECT_STREQ(msg.attribute("SessionID").value(), "1");
        EXPECT_STREQ(msg.attribute("Date").value(), "2023-11-14");
        // The one instant appears as Date and Time to the second, and as DateTime with
        // milliseconds and a trailing Z.
        EXPECT_STREQ(msg.attribute("Time").value(), "22:13:20");
        EXPECT_STREQ(msg.attribute("DateTime").value(), "2023-11-14T22:13:20.123Z");
        EXPECT_STREQ(msg.child("From").child("User").attribute("FriendlyName").value(), "me");
        EXPECT_STREQ(msg.child("To").child("User").attribute("FriendlyName").value(), "bob");
        // Colour 0x0000FF is written #FF0000 because the low byte comes first; see ColourText
        // below.
        EXPECT_STREQ(msg.child("Text").attribute("Style").value(),
                     "font-family:'Sans'; color:#FF0000;");
        EXPECT_STREQ(msg.child("Text").text().get(), "hello");
        EXPECT_TRUE(XmlLintPasses(file));
    }
    // A new history on the same file, opened after the first is gone, takes session 2 and appends
    // after session 1's message.
    auto second = Make();
    ASSERT_TRUE(second->Open());
    second->AddMessage(0, 10, 0, u"Sans", u"again", u"me", u"bob");
    auto doc = Load(second->FileName());
    std::vector<std::string> sessions;
    for (auto m : doc.document_element().children("Message"))
        sessions.push_back(m.attribute("SessionID").value());
    EXPECT_EQ(sessions, (std::vector<std::string>{"1", "2"}));
    // The stylesheet instruction is still in the file after the rewrite.
    EXPECT_NE(doc.child("xml-stylesheet"), nullptr);
}

// Each AddMessage must leave the file complete on disk. Markup characters and characters outside
// the BMP survive a re-read, while characters that XML cannot hold do not.
TEST_F(ParlovineHistory, EveryMessageIsOnDiskAtOnceAndTextsRoundTrip) {
    auto h = Make();
    ASSERT_TRUE(h->Open());
    std::u16string mixed;
    for (int i = 0; i < 250; ++i) mixed += u"Aé中文\U0001F600\U00020000<&>\"";
    // U+0001 and U+0008 are dropped, and of U+FFFF and the lone surrogate D800 a single U+FFFD is
    // left, as the expected text shows; tab and newline stay.
    mixed +=
        u"\u0001ctl\u0008\uFFFF\xD800"
        u"end\tTab\nLine";
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(h->AddMessage(0, 9, 0, u"Noto", mixed, u"b", u"<a>"));
    // Read while the writer still lives, as after a crash.
    const fs::path file = h->FileName();
    // Checked while h still lives, so nothing may depend on the destructor.
    ASSERT_TRUE(XmlLintPasses(file));
    auto doc = Load(file);
    int count = 0;
    std::u16string expect;
    for (int i = 0; i < 250; ++i) expect += u"Aé中文\U0001F600\U00020000<&>\"";
    expect += u"ctl\uFFFDend\tTab\nLine";
    for (auto m : doc.document_element().children("Message")) {
        ++count;
        // pugixml returns UTF-8, which is converted back to UTF-16 to compare unit for unit.
        EXPECT_EQ(jx::Utf8ToUtf16(m.child("Text").text().get()), expect);
        EXPECT_STREQ(m.child("From").child("User").attribute("FriendlyName").value(), "<a>");
    }
    EXPECT_EQ(count, 3);
    // No .tmp file is left behind, and the file is readable and writable by its owner only.
    EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

// A file that does not parse, or that parses with a root other than Log, is renamed aside
// unchanged in the same folder and a fresh file is started; SetAside names the kept copy.
TEST_F(ParlovineHistory, DamagedFilesAreSetAsideAndANewOneStarted) {
    fs::create_directories(dir_ / "MessageLog");
    struct Case {
        const char* content;
        const char* log;
    } cases[] = {
        {"<?xml version=\"1.0\"?><Log LastSessionID=\"2\"><Message>", "Open Messagelog file "},
        {"<?xml version=\"1.0\"?><Other/>", "Invalid Messagelog file "},
        {"\x01\x02 not xml at all", "Open Messagelog file "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        // Cleared so that each case's log line is checked on its own.
        logs_.clear();
        const fs::path file = dir_ / "MessageLog" / "1003.xml";
        std::ofstream(file, std::ios::binary) << c.content;
        auto h = Make(1003);
        ASSERT_TRUE(h->Open());
        EXPECT_TRUE(Logged(c.log));
        ASSERT_FALSE(h->SetAside().empty());
        EXPECT_EQ(ReadBytes(h->SetAside()), c.content) << "kept as it was, never deleted";
        EXPECT_EQ(h->SetAside().parent_path(), file.parent_path());
        EXPECT_TRUE(h->AddMessage(0, 9, 0, u"Sans", u"kept", u"b", u"a"));
        EXPECT_TRUE(XmlLintPasses(file));
        // The fresh file holds only the new message.
        EXPECT_EQ(TChathistory::ReadLast(file, 5).size(), 1u);
        // Only the history that found the damage reports it.
        auto again = Make(1003);
        ASSERT_TRUE(again->Open());
        // This second history found the file sound, so it sets nothing aside.
        EXPECT_TRUE(again->SetAside().empty());
        // The kept copy is removed before the next case writes its damaged file.
        fs::remove(h->SetAside());
    }
}

// An older file declared encoding "unicode", with CRLF lines and a LastSessionID that is not a
// number, still opens. The next message rewrites the declaration to UTF-16 and keeps the old
// message.
TEST_F(ParlovineHistory, FilesDeclaredUnicodeStillOpen) {
    fs::create_directories(dir_ / "MessageLog");
    const std::u16string old =
        u"\uFEFF<?xml version=\"1.0\" encoding=\"unicode\"?>\r\n"
        u"<?xml-stylesheet type='text/xsl' href='MessageLog.xsl'?>\r\n"
        u"<Log FirstSessionID=\"1\" LastSessionID=\"x7\">\r\n"
        u"<Message SessionID=\"1\"><Text Style=\"\">old</Text></Message></Log>\r\n";
    std::string bytes;
    // Written little-endian with the mark first, the same way the history writes its own files.
    for (char16_t c : old) {
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>(c >> 8));
    }
    std::ofstream(dir_ / "MessageLog" / "1004.xml", std::ios::binary) << bytes;
    auto h = Make(1004);
    ASSERT_TRUE(h->Open());
    EXPECT_EQ(h->SessionId(), 1) << "a non-numeric last session counts as 0";
    ASSERT_TRUE(h->AddMessage(0, 9, 0, u"Sans", u"new \U0001F600", u"b", u"a"));
    EXPECT_TRUE(XmlLintPasses(h->FileName()));
    auto doc = Load(h->FileName());
    EXPECT_STREQ(doc.first_child().attribute("encoding").value(), "UTF-16");
    // Both the old message and the new one are present.
    EXPECT_EQ(std::distance(doc.document_element().children("Message").begin(),
                            doc.document_element().children("Message").end()),
              2);
}

// Two windows with the same friend (a one-to-one chat and a group chat) write one file:
// every message of both is in it, each under its own session.
TEST_F(ParlovineHistory, TwoWindowsWithOneFriendShareTheFile) {
    // Both histories open before either writes, yet the second still gets session 2.
    auto first = Make();
    auto second = Make();
    ASSERT_TRUE(first->Open());
    ASSERT_TRUE(second->Open());
    EXPECT_EQ(first->SessionId(), 1);
    EXPECT_EQ(second->SessionId(), 2);
    ASSERT_TRUE(first->AddMessage(0, 9, 0, u"Sans", u"one", u"bob", u"me"));
    ASSERT_TRUE(second->AddMessage(0, 9, 0, u"Sans", u"two", u"bob", u"me"));
    ASSERT_TRUE(first->AddMessage(0, 9, 0, u"Sans", u"three", u"me", u"bob"));
    ASSERT_TRUE(second->AddMessage(0, 9, 0, u"Sans", u"four", u"me", u"bob"));
    first.reset();
    second.reset();
    const fs::path file = dir_ / "MessageLog" / "1002.xml";
    ASSERT_TRUE(XmlLintPasses(file));
    auto doc = Load(file);
    std::vector<std::string> got;
    for (auto m : doc.document_element().children("Message"))
        got.push_back(std::string(m.attribute("SessionID").value()) + ":" +
                      m.child("Text").text().get());
    // Messages appear in write order, interleaved, each tagged with its own window's session.
    EXPECT_EQ(got, (std::vector<std::string>{"1:one", "2:two", "1:three", "2:four"}));
    // LastSessionID holds the higher of the two sessions.
    EXPECT_STREQ(doc.document_element().attribute("LastSessionID").value(), "2");
}

// Session numbers that need more digits than the file has room for, an older file written
// whole, and the last messages read back from the tail.
TEST_F(ParlovineHistory, SessionNumbersGrowAndTheTailReadsBack) {
    // The file ends at session 8; sessions 9 to 12 follow, and the step from 9 to 10 needs a
    // second digit in LastSessionID.
    fs::create_directories(dir_ / "MessageLog");
    std::u16string old =
        u"\uFEFF<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
        u"<?xml-stylesheet type='text/xsl' href='MessageLog.xsl'?>\n"
        u"<Log FirstSessionID=\"1\" LastSessionID=\"8\" LogonName=\"1001\">\n";
    // Three old messages under session 8, with the texts "old 0" to "old 2".
    for (int i = 0; i < 3; ++i)
        old +=
            u"  <Message SessionID=\"8\" DateTime=\"x\"><From><User FriendlyName=\"a\"/></From>"
            u"<To><User FriendlyName=\"b\"/></To><Text Style=\"\">old " +
            ToText(i) + u"</Text></Message>\n";
    old += u"</Log>\n";
    std::string bytes;
    for (char16_t c : old) {
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>(c >> 8));
    }
    std::ofstream(dir_ / "MessageLog" / "1005.xml", std::ios::binary) << bytes;
    // Each pass is a new window: Open takes the next session, writes one message, and the history
    // is dropped at the end of the pass.
    for (int expected = 9; expected <= 12; ++expected) {
        auto h = Make(1005);
        ASSERT_TRUE(h->Open());
        EXPECT_EQ(h->SessionId(), expected);
        ASSERT_TRUE(h->AddMessage(0, 9, 0, u"Sans", u"s" + ToText(expected), u"b", u"a"));
        ASSERT_TRUE(XmlLintPasses(h->FileName()));
        EXPECT_STREQ(Load(h->FileName()).document_element().attribute("LastSessionID").value(),
                     std::to_string(expected).c_str());
    }
    // ReadLast gives the newest 5, oldest first: the last old message and the four new ones.
    auto last = TChathistory::ReadLast(dir_ / "MessageLog" / "1005.xml", 5);
    std::vector<std::u16string> texts;
    for (const auto& e : last) texts.push_back(e.Text);
    EXPECT_EQ(texts, (std::vector<std::u16string>{u"old 2", u"s9", u"s10", u"s11", u"s12"}));
    // From is read from the sender's FriendlyName, "a" in the old messages.
    EXPECT_EQ(last[0].From, u"a");
    // Bounded: a small window of the tail holds only the newest.
    EXPECT_LE(TChathistory::ReadLast(dir_ / "MessageLog" / "1005.xml", 5, 600).size(), 2u);
}

// A peer's font name never becomes CSS: only a quoted name of safe characters is
// written, and the shipped stylesheet drops a style of any other shape (older files).
TEST_F(ParlovineHistory, FontNamesStayFontNamesThroughTheStylesheet) {
    // As the cases show, a name with spaces or CJK characters is quoted, while a name with ';',
    // '(' or a quote, or an empty one, leaves font-family empty; the colour is always written.
    struct Case {
        std::u16string font;
        std::string style;
    } cases[] = {
        {u"Noto Sans", "font-family:'Noto Sans'; color:#FF0000;"},
        {u"宋体", "font-family:'宋体'; color:#FF0000;"},
        {u"x; background-image:url(http://t.invalid/p.png)", "font-family:; color:#FF0000;"},
        {u"a'b", "font-family:; color:#FF0000;"},
        {u"", "font-family:; color:#FF0000;"},
    };
    for (const Case& c : cases) EXPECT_EQ(TChathistory::StyleText(c.font, 0x0000FF), c.style);

    auto h = Make();
    ASSERT_TRUE(h->Open());
    ASSERT_TRUE(h->AddMessage(0, 9, 0x0000FF, u"Noto Sans", u"fine", u"b", u"a"));
    // The name from cases[2] is refused as CSS, but its message text is still stored.
    ASSERT_TRUE(h->AddMessage(0, 9, 0x0000FF, cases[2].font, u"evil", u"b", u"a"));
    ASSERT_TRUE(h->AddMessage(0, 9, 0, u"Sans", u"line one\nline <two>", u"b", u"a"));
    h.reset();
    // An older file with the style as a peer once sent it.
    const fs::path legacy = dir_ / "MessageLog" / "legacy.xml";
    std::ofstream(legacy) << "<?xml version=\"1.0\"?><Log><Message SessionID=\"1\">"
                             "<Text Style=\"font-family:x; background-image:url(http://t.invalid/"
                             "p.png); color:#000000;\">old</Text></Message></Log>";
    // The stylesheet at OMBRIX_MESSAGELOGXSL is copied beside the histories, so the href
    // 'MessageLog.xsl' in each file resolves.
    fs::copy_file(OMBRIX_MESSAGELOGXSL, dir_ / "MessageLog" / "MessageLog.xsl");
    // Runs xsltproc with the stylesheet over one history and returns the HTML it wrote; a nonzero
    // exit fails the check.
    auto transform = [&](const fs::path& xml) {
        const fs::path out = dir_ / "out.html";
        const std::string cmd = "xsltproc '" + (dir_ / "MessageLog" / "MessageLog.xsl").string() +
                                "' '" + xml.string() + "' > '" + out.string() + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        return ReadBytes(out);
    };
    const std::string page = transform(dir_ / "MessageLog" / "1002.xml");
    EXPECT_NE(page.find("font-family:'Noto Sans'; color:#FF0000;"), std::string::npos) << page;
    EXPECT_NE(page.find("evil"), std::string::npos);
    // No "url(" anywhere in the page, so the refused name never reached the CSS.
    EXPECT_EQ(page.find("url("), std::string::npos) << page;
    // A typed line break stays one; what is around it stays text.
    EXPECT_NE(page.find("line one<br>line &lt;two&gt;"), std::string::npos) << page;
    const std::string old = transform(legacy);
    EXPECT_NE(old.find("old"), std::string::npos);
    // The old file's style is dropped, so its "url(" never reaches the page, though its text does.
    EXPECT_EQ(old.find("url("), std::string::npos) << old;
}

// Damaged ends that a crash or a power loss leaves: mended in place, every message
// before the damage stays, and what was dropped is kept beside the file.
TEST_F(ParlovineHistory, DamagedEndsAreMendedAndTheDroppedPartKeptBeside) {
    // Each case writes three messages, damages the end of the file as a crash could, then opens
    // the file again and writes one more message.
    const fs::path file = dir_ / "MessageLog" / "1002.xml";
    // Bytes to UTF-16 units, little-endian; the mark becomes the first unit, and the bytes helper
    // below writes it back.
    auto units = [](const std::string& bytes) {
        std::u16string u;
        for (size_t i = 0; i + 1 < bytes.size(); i += 2)
            u.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) |
                                              (static_cast<uint8_t>(bytes[i + 1]) << 8)));
        return u;
    };
    auto bytes = [](const std::u16string& u) {
        std::string b;
        for (char16_t c : u) {
            b.push_back(static_cast<char>(c & 0xFF));
            b.push_back(static_cast<char>(c >> 8));
        }
        return b;
    };
    struct Case {
        const char* what;
        std::function<void(std::u16string&)> damage;
    } cases[] = {
        // A later page reached the disk before the earlier one with the last message's text.
        {"zeros before the last closing tag",
         [](std::u16string& f) {
             // Zeros replace the five units of "third".
             const size_t text = f.rfind(u"third");
             ASSERT_NE(text, std::u16string::npos);
             std::fill(f.begin() + static_cast<long>(text), f.begin() + static_cast<long>(text + 5),
                       u'\0');
         }},
        // Killed inside an append: the new message waits inside the instruction.
        {"killed inside an append",
         [](std::u16string& f) {
             const size_t close = f.rfind(u"</Log>");
             ASSERT_NE(close, std::u16string::npos);
             // Whether "fourth" survives is not checked; only first, second and after are.
             f = f.substr(0, close) +
                 u"</Log><?p <Message SessionID=\"1\"><Text>fourth</Text></Message>\r\n</Log>" +
                 u"<?c?>\r\n";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh folder for each case, so the damaged-end copies of one case are not counted in
        // the next.
        fs::remove_all(dir_);
        {
            auto h = Make();
            ASSERT_TRUE(h->Open());
            for (const char16_t* t : {u"first", u"second", u"third"})
                ASSERT_TRUE(h->AddMessage(0, 9, 0, u"Sans", t, u"b", u"a"));
        }
        std::u16string content = units(ReadBytes(file));
        c.damage(content);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes(content);

        auto h = Make();
        ASSERT_TRUE(h->Open());
        ASSERT_TRUE(h->AddMessage(0, 9, 0, u"Sans", u"after", u"b", u"a"));
        EXPECT_TRUE(XmlLintPasses(file));
        std::vector<std::u16string> texts;
        for (const auto& e : TChathistory::ReadLast(file, 10)) texts.push_back(e.Text);
        // At least first, second and after; what lay in the damaged part may be lost.
        ASSERT_GE(texts.size(), 3u);
        EXPECT_EQ(texts.front(), u"first");
        EXPECT_EQ(texts[1], u"second");
        EXPECT_EQ(texts.back(), u"after");
        int kept = 0;
        // Exactly one copy named 1002.xml.damaged-end-... lies beside the history, and it must
        // hold a <Message from the dropped part.
        for (const auto& e : fs::directory_iterator(file.parent_path()))
            if (e.path().filename().string().rfind("1002.xml.damaged-end-", 0) == 0) {
                ++kept;
                EXPECT_NE(units(ReadBytes(e.path())).find(u"<Message"), std::u16string::npos);
            }
        EXPECT_EQ(kept, 1) << "the dropped part is not kept beside the file";
    }
}

// A writer killed at any moment, again and again during a burst, leaves a well-formed
// file holding every message it had written (it acknowledges each one on a pipe).
TEST_F(ParlovineHistory, KilledWriterLeavesAWellFormedFileWithEveryMessage) {
    // Each of 30 rounds forks a child that appends to the same file without end, writing each
    // index to a pipe once AddMessage returns; the parent kills the child at a random moment.
    const fs::path file = dir_ / "MessageLog" / "1002.xml";
    // A fixed seed, so a failing round can be repeated.
    std::mt19937 rng(24);
    std::vector<std::pair<int, int32_t>> written;  // round, last acknowledged message
    for (int round = 0; round < 30; ++round) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child leaves only through _exit, which runs no destructors or atexit handlers; codes
        // 2 to 4 tell which step failed.
        if (pid == 0) {
            ::close(fds[0]);
            TChathistory h(dir_ / "MessageLog", 1002, 1001);
            if (!h.Open()) ::_exit(2);
            // Lengths that make the writes cross page boundaries at changing places.
            const std::u16string filler(700, u'\u4e2d');
            for (int32_t i = 0;; ++i) {
                const std::u16string text = ToText(round) + u"-" + ToText(i) + u" " +
                                            filler.substr(0, static_cast<size_t>(i * 131) % 700);
                if (!h.AddMessage(0, 9, 0, u"Sans", text, u"b", u"a")) ::_exit(3);
                if (::write(fds[1], &i, sizeof i) != sizeof i) ::_exit(4);
            }
        }
        ::close(fds[1]);
        // The parent waits for 1 to 40 acknowledgements, then sleeps up to 3 ms more, so the kill
        // lands at a changing point that is often in the middle of a write.
        const int target = std::uniform_int_distribution<int>(1, 40)(rng);
        int32_t n = -1, last = -1;
        while (last + 1 < target && ::read(fds[0], &n, sizeof n) == sizeof n) last = n;
        std::this_thread::sleep_for(
            std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(rng)));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        while (::read(fds[0], &n, sizeof n) == sizeof n) last = n;
        ::close(fds[0]);
        // The child must have died from the signal; an _exit code means it failed earlier.
        ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << " status " << status;
        written.emplace_back(round, last);
        // The file must be well-formed after every kill, before the next round opens it.
        ASSERT_TRUE(XmlLintPasses(file)) << "round " << round;
    }
    std::set<std::string> texts;
    const auto doc = Load(file);
    for (auto m : doc.document_element().children("Message")) {
        const std::string t = m.child("Text").text().get();
        // The text up to the first space is "round-index".
        texts.insert(t.substr(0, t.find(' ')));
    }
    // Every acknowledged message of every round must be in the final file.
    for (const auto& [round, last] : written)
        for (int32_t i = 0; i <= last; ++i)
            ASSERT_TRUE(texts.count(std::to_string(round) + "-" + std::to_string(i)))
                << round << "-" << i;
}

// The low three bytes are written in reverse order, so 0x123456 gives 563412. Values with the top
// bit set are not read as bytes: the two shown give black and white.
TEST(ParlovineHistoryColour, RgbDigits) {
    EXPECT_EQ(TChathistory::ColourText(0x0000FF), "FF0000");
    EXPECT_EQ(TChathistory::ColourText(0x123456), "563412");
    EXPECT_EQ(TChathistory::ColourText(static_cast<int32_t>(0x80000008)), "000000");
    EXPECT_EQ(TChathistory::ColourText(static_cast<int32_t>(0x80000005)), "FFFFFF");
}

}  // namespace
}  // namespace parlovine

namespace parlovine {
namespace {

// Skips the first two bytes, the mark, then reads little-endian units.
std::u16string ReadUtf16(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string b = ss.str();
    std::u16string out;
    for (size_t i = 2; i + 1 < b.size(); i += 2)
        out.push_back(static_cast<char16_t>(static_cast<uint8_t>(b[i]) |
                                            (static_cast<uint8_t>(b[i + 1]) << 8)));
    return out;
}

// UpdateMessageLogXsl makes the folder and the stylesheet with header 4200 from `lang` and the
// others "H" + id. PrepareMessageLogXsl then rewrites the headers, escaped, and with a read-only
// stylesheet it leaves the result waiting as .update until the next update.
TEST(ParlovineStylesheet, HeadersFollowTheLanguage) {
    namespace fs = std::filesystem;
    const fs::path dir =
        fs::temp_directory_path() / ("parlovine-xsl-" + std::to_string(::getpid())) / "MessageLog";
    fs::remove_all(dir.parent_path());
    std::ifstream in(OMBRIX_MESSAGELOGXSL, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string resource = ss.str();
    std::u16string lang = u"Datum";
    // Only id 4200 follows `lang`, so a language change shows in the Date header alone.
    TextFn text = [&](int32_t id) { return id == 4200 ? lang : u"H" + ToText(id); };

    UpdateMessageLogXsl(dir, resource, text);
    const fs::path xsl = dir / "MessageLog.xsl";
    ASSERT_TRUE(fs::exists(xsl));
    std::u16string content = ReadUtf16(xsl);
    EXPECT_NE(content.find(u"<xsl:variable name='ColumnHeader_Date'>Datum</xsl:variable>"),
              std::u16string::npos);
    EXPECT_NE(content.find(u"<xsl:variable name='ColumnHeader_Message'>H4204</xsl:variable>"),
              std::u16string::npos);
    EXPECT_EQ(std::system(("xmllint --noout '" + xsl.string() + "'").c_str()), 0);

    // A language change rewrites the headers, escaped.
    lang = u"Date & <heure>";
    ASSERT_TRUE(PrepareMessageLogXsl(dir, resource, text));
    content = ReadUtf16(xsl);
    EXPECT_NE(content.find(u">Date &amp; &lt;heure&gt;</xsl:variable>"), std::u16string::npos);
    EXPECT_EQ(std::system(("xmllint --noout '" + xsl.string() + "'").c_str()), 0);

    // A stylesheet that cannot be replaced waits as an update for the next login.
    if (::geteuid() != 0) {
        // With the stylesheet read-only the replace fails, yet Prepare returns true because the
        // update file was written.
        fs::permissions(xsl, fs::perms::owner_read);
        lang = u"Tag";
        ASSERT_TRUE(PrepareMessageLogXsl(dir, resource, text));
        EXPECT_TRUE(fs::exists(dir / "MessageLog.xsl.update"));
        fs::permissions(xsl, fs::perms::owner_read | fs::perms::owner_write);
        // With write access back, the waiting update replaces the stylesheet and its file is
        // removed.
        UpdateMessageLogXsl(dir, resource, text);
        EXPECT_FALSE(fs::exists(dir / "MessageLog.xsl.update"));
        EXPECT_NE(ReadUtf16(xsl).find(u">Tag</xsl:variable>"), std::u16string::npos);
    }
    fs::remove_all(dir.parent_path());
}

}  // namespace
}  // namespace parlovine
