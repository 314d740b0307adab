// Users of the plug-in in separate processes, each with its own home, runtime
// and config folders, against the local service and its data server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <pugixml.hpp>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Funbase.h"
#include "localdataserver/ServiceComponent.h"
#include "localservice/chat_relay.h"
#include "localservice/local_service.h"
#include "testsupport/WaitFor.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ombrix::testsupport::kWaitLimit;
using ombrix::testsupport::WaitFor;

// Texts cross the peer's command line as hex.
std::string Hex(const std::string& s) {
    return jx::BytesToHex(s.data(), s.size());
}

class Peer {
public:
    Peer(const std::string& number, const std::string& password, uint16_t locatorPort,
         uint16_t dataPort, const fs::path& root) {
        const fs::path home = root / ("home-" + number);
        for (const char* sub : {"", "/run", "/cfg"}) fs::create_directories(home.string() + sub);
        fs::permissions(home / "run", fs::perms::owner_all);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string v = *e;
            if (v.rfind("MORVANDEL_", 0) == 0 || v.rfind("HOME=", 0) == 0 ||
                v.rfind("XDG_", 0) == 0)
                continue;
            env.push_back(v);
        }
        env.push_back("MORVANDEL_LOCATOR1=127.0.0.1:" + std::to_string(locatorPort));
        env.push_back("MORVANDEL_APPDIR=" + home.string());
        env.push_back("HOME=" + home.string());
        env.push_back("XDG_RUNTIME_DIR=" + (home / "run").string());
        env.push_back("XDG_CONFIG_HOME=" + (home / "cfg").string());
        env.push_back("OMBRIX_CONFIG_DIR=" + (home / "cfg").string());
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string exe = PARLOVINE_PEER_EXE, num = number, pwd = password,
                    port = std::to_string(dataPort);
        char* argv[] = {exe.data(), num.data(), pwd.data(), port.data(), nullptr};
        int down[2], up[2];
        if (pipe(down) != 0 || pipe(up) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, down[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&fa, up[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&fa, down[1]);
        posix_spawn_file_actions_addclose(&fa, up[0]);
        int rc = posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&fa);
        close(down[0]);
        close(up[1]);
        in_ = down[1];
        out_ = up[0];
        if (rc != 0) throw std::runtime_error("cannot start the peer");
        reader_ = std::thread([this] { Read(); });
    }
    ~Peer() {
        Send("quit");
        close(in_);
        int status = 0;
        if (pid_ > 0) waitpid(pid_, &status, 0);
        reader_.join();
        close(out_);
    }
    // Ends the process at once, as a crash would.
    void Kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    // Freezes the process (as a stopped or swapped-out program) and lets it go on.
    void Stop() { ::kill(pid_, SIGSTOP); }
    void Resume() { ::kill(pid_, SIGCONT); }
    void Send(const std::string& line) {
        std::string t = line + "\n";
        if (write(in_, t.data(), t.size()) < 0) return;
    }
    // The first line from index `from` that starts with prefix, or "" on time-out.
    std::string Wait(const std::string& prefix, size_t* from = nullptr,
                     std::chrono::milliseconds limit = 30s) {
        std::unique_lock lock(mutex_);
        size_t start = from ? *from : 0;
        std::string found;
        cv_.wait_for(lock, limit, [&] {
            for (size_t i = start; i < lines_.size(); ++i)
                if (lines_[i].rfind(prefix, 0) == 0) {
                    found = lines_[i];
                    if (from) *from = i + 1;
                    return true;
                }
            return done_;
        });
        return found;
    }
    // The same from index `from` on, which stays where it is: lines printed by different
    // threads for one command may come in any order.
    std::string Since(const std::string& prefix, size_t from,
                      std::chrono::milliseconds limit = 30s) {
        return Wait(prefix, &from, limit);
    }
    size_t LineCount() {
        std::lock_guard lock(mutex_);
        return lines_.size();
    }
    // The last lines, for failure messages.
    std::string Tail(size_t n = 12) {
        std::lock_guard lock(mutex_);
        std::string out;
        for (size_t i = lines_.size() > n ? lines_.size() - n : 0; i < lines_.size(); ++i)
            out += lines_[i].substr(0, 120) + "\n";
        return out;
    }
    // Sends command until its answer (the line starting with `answer`) starts with want:
    // for what other threads bring about in their own time. The last answer.
    std::string AskUntil(const std::string& command, const std::string& answer,
                         const std::string& want, std::chrono::milliseconds limit = 30s) {
        std::string last;
        WaitFor(
            [&] {
                size_t from = LineCount();
                Send(command);
                last = Wait(answer, &from, 5s);
                return last.rfind(want, 0) == 0;
            },
            limit, 50ms);
        return last;
    }
    // Asks "show ID" until the answer starts with want (presence arrives on its own time).
    std::string ShowUntil(int32_t id, const std::string& want,
                          std::chrono::milliseconds limit = 30s) {
        const std::string friendId = "friend " + std::to_string(id);
        return AskUntil("show " + std::to_string(id), friendId, want, limit);
    }

private:
    void Read() {
        std::string partial;
        char buf[4096];
        for (;;) {
            ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0) break;
            partial.append(buf, static_cast<size_t>(n));
            size_t nl;
            while ((nl = partial.find('\n')) != std::string::npos) {
                std::lock_guard lock(mutex_);
                lines_.push_back(partial.substr(0, nl));
                partial.erase(0, nl + 1);
                cv_.notify_all();
            }
        }
        std::lock_guard lock(mutex_);
        done_ = true;
        cv_.notify_all();
    }

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    bool done_ = false;
};

const char* kConfig =
    "[account]\nnumber = 10001\npassword = alice\nalias = alice\n"
    "[account]\nnumber = 10002\npassword = bob\nalias = bob\n"
    "[account]\nnumber = 10003\npassword = carol\nalias = <b>carol</b>\n";

class ParlovineE2E : public ::testing::Test {
protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        root_ = fs::temp_directory_path() / ("parlovine-e2e-" + std::to_string(getpid()));
        fs::create_directories(root_);
        auto parsed = localservice::ParseConfig(kConfig);
        ASSERT_TRUE(parsed.config) << parsed.error->Text();
        service_ = std::make_unique<localservice::LocalService>(*parsed.config);
        auto ds = localdataserver::FromServiceConfig(service_->Config());
        // 10001 and 10002 are friends; 10003 knows nobody.
        for (auto& a : ds.accounts) {
            if (a.number == 10001) a.friends = {{10002, 1, "Bob"}};
            if (a.number == 10002) a.friends = {{10001, 1, "Alice"}};
        }
        auto data = std::make_unique<localdataserver::DataServerComponent>(ds, 0);
        data_ = data.get();
        service_->AddComponent(std::move(data));
        localservice::InstallChatRelay(*service_);
        service_->Start("127.0.0.1");
    }
    void TearDown() override {
        service_->Stop();
        fs::remove_all(root_);
    }
    std::unique_ptr<Peer> Start(const std::string& number, const std::string& password) {
        auto p =
            std::make_unique<Peer>(number, password, service_->LocatorPort(), data_->Port(), root_);
        EXPECT_EQ(p->Wait("result login"), "result login 0");
        EXPECT_NE(p->Wait("ready"), "");
        EXPECT_NE(p->Wait("event 1"), "");
        return p;
    }
    // Alice and bob logged in, a chat open between them and one message through. Bob's
    // line controller is the real one where bobLine; resendMs shortens the resend period.
    struct Chatting {
        std::unique_ptr<Peer> alice, bob;
        std::string aliceFolder, bobFolder;
    };
    Chatting StartChatting(bool bobLine, const char* resendMs = nullptr);

    fs::path root_;
    std::unique_ptr<localservice::LocalService> service_;
    localdataserver::DataServerComponent* data_ = nullptr;
};

TEST_F(ParlovineE2E, FriendsSeeEachOthersPresence) {
    auto alice = Start("10001", "alice");
    auto bob = Start("10002", "bob");
    // Each learns the other is online (the refresh's first pass asks for a reply).
    EXPECT_EQ(alice->ShowUntil(10002, "friend 10002 1"), "friend 10002 1 Bob (Online)");
    EXPECT_EQ(bob->ShowUntil(10001, "friend 10001 1"), "friend 10001 1 Alice (Online)");
    bob->Send("state 3");
    EXPECT_EQ(alice->ShowUntil(10002, "friend 10002 3"), "friend 10002 3 Bob (Busy)");
    bob->Send("state 8");
    EXPECT_EQ(alice->ShowUntil(10002, "friend 10002 8"), "friend 10002 8 Bob (Offline)");
}

TEST_F(ParlovineE2E, FriendRequestFromAThirdAccount) {
    auto alice = Start("10001", "alice");
    auto carol = Start("10003", "carol");
    carol->Send("request 10001 hi <i>there</i>");
    EXPECT_EQ(carol->Wait("result request"), "result request 0");
    EXPECT_EQ(alice->Wait("dialog"),
              "dialog 10003 asks to add you as a friend: hi <i>there</i> plain 1");
    EXPECT_NE(alice->Wait("event 58"), "");
    EXPECT_EQ(alice->Wait("added 10003"), "added 10003 1 0");
    EXPECT_NE(carol->Wait("event 59"), "");
    EXPECT_EQ(carol->Wait("added 10001"), "added 10001 1 0");
    // The data server lists the new friendship.
    bool listed = false;
    for (auto& f : data_->Server().Account(10001).friends) listed |= f.userId == 10003;
    EXPECT_TRUE(listed);
    // The new friend's alias, markup and all, is its node's text as it is.
    EXPECT_EQ(alice->ShowUntil(10003, "friend 10003 1"), "friend 10003 1 <b>carol</b> (Online)");
}

TEST_F(ParlovineE2E, DenyOptionRefusesWithoutADialog) {
    auto alice = Start("10001", "alice");
    alice->Send("deny 1");
    EXPECT_NE(alice->Wait("ok deny"), "");
    auto carol = Start("10003", "carol");
    carol->Send("request 10001 hello");
    EXPECT_NE(alice->Wait("event 58"), "");
    EXPECT_NE(carol->Wait("event 59"), "");
    EXPECT_EQ(carol->Wait("box"), "box 10001 is already your friend.");
    EXPECT_EQ(carol->Wait("added", nullptr, 1s), "") << "a refusal adds nobody";
    EXPECT_EQ(alice->Wait("dialog", nullptr, 1s), "");
}

// Opens a chat from alice to bob and waits until bob has joined.
void OpenChat(Peer& alice, Peer& bob) {
    EXPECT_EQ(alice.ShowUntil(10002, "friend 10002 1"), "friend 10002 1 Bob (Online)");
    alice.Send("chat 10002");
    EXPECT_NE(alice.Wait("event 49"), "");
    EXPECT_NE(bob.Wait("event 53"), "");
    EXPECT_NE(alice.Wait("event 54"), "");
}

// Asks for bob's transcript until it holds the text.
bool TranscriptHolds(Peer& bob, const std::string& text) {
    std::string last;
    const bool holds = WaitFor(
        [&] {
            size_t from = bob.LineCount();
            bob.Send("transcript 10001 x");
            last = bob.Wait("transcript", &from, 5s);
            return last.find(Hex(text)) != std::string::npos;
        },
        kWaitLimit, 50ms);
    if (holds) return true;
    ADD_FAILURE() << "transcript (hex, " << last.size() << "): " << last.substr(0, 400);
    return false;
}

ParlovineE2E::Chatting ParlovineE2E::StartChatting(bool bobLine, const char* resendMs) {
    if (resendMs) ::setenv("PARLOVINE_PEER_RESEND_MS", resendMs, 1);
    Chatting c;
    c.alice = Start("10001", "alice");
    if (bobLine) ::setenv("PARLOVINE_PEER_LINE", "1", 1);
    c.bob = Start("10002", "bob");
    ::unsetenv("PARLOVINE_PEER_LINE");
    ::unsetenv("PARLOVINE_PEER_RESEND_MS");
    c.aliceFolder = c.alice->Wait("folder ").substr(7);
    c.bobFolder = c.bob->Wait("folder ").substr(7);
    OpenChat(*c.alice, *c.bob);
    c.alice->Send("send 10002 " + Hex("before"));
    [&] { ASSERT_TRUE(TranscriptHolds(*c.bob, "before")); }();
    return c;
}

// Bob's transcript of his chat with alice (or a user's with `friendId`), as text.
std::string Transcript(Peer& bob, int32_t friendId = 10001) {
    size_t from = bob.LineCount();
    bob.Send("transcript " + std::to_string(friendId) + " x");
    const std::string line = bob.Wait("transcript", &from, 5s);
    std::string text;
    for (size_t i = 11; i + 1 < line.size(); i += 2)
        text.push_back(static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16)));
    return text;
}

std::string Join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) out += p + "\n";
    return out;
}

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

std::vector<std::string> HistoryTexts(const std::string& file) {
    pugi::xml_document doc;
    std::vector<std::string> out;
    if (!doc.load_file(file.c_str())) return {"<unreadable>"};
    for (auto m : doc.document_element().children("Message"))
        out.push_back(m.child("Text").text().get());
    return out;
}

TEST_F(ParlovineE2E, ChatTextArrivesWholeInWindowAndHistory) {
    auto alice = Start("10001", "alice");
    auto bob = Start("10002", "bob");
    const std::string folder = bob->Wait("folder ").substr(7);
    OpenChat(*alice, *bob);
    std::string text;
    while (text.size() < 4000)
        text += "Latin \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80 <b>&amp;</b> ";
    // 2000 characters: count code points.
    std::string cut;
    int chars = 0;
    for (size_t i = 0; i < text.size() && chars < 2000; ++chars) {
        size_t n = (text[i] & 0x80) == 0      ? 1
                   : (text[i] & 0xE0) == 0xC0 ? 2
                   : (text[i] & 0xF0) == 0xE0 ? 3
                                              : 4;
        cut += text.substr(i, n);
        i += n;
    }
    alice->Send("send 10002 " + Hex(cut));
    EXPECT_NE(alice->Wait("ok send"), "");
    // A text longer than one packet travels as consecutive messages: together
    // they are the text, in the history and in the window.
    const std::string file = folder + "MessageLog/10001.xml";
    std::vector<std::string> parts;
    std::string joined;
    WaitFor(
        [&] {
            parts = HistoryTexts(file);
            joined.clear();
            for (auto& p : parts) joined += p;
            return joined == cut;
        },
        kWaitLimit, 50ms);
    EXPECT_EQ(joined, cut);
    EXPECT_GE(parts.size(), 1u);
    for (auto& p : parts) EXPECT_TRUE(TranscriptHolds(*bob, p));
    EXPECT_EQ(std::system(("xmllint --noout '" + file + "'").c_str()), 0);
}

// A one-to-one window with bob, then bob invites the user into a group chat: two
// windows write bob's history, and every message of both is in it.
TEST_F(ParlovineE2E, TwoWindowsWithOneFriendKeepEveryMessage) {
    auto alice = Start("10001", "alice");
    auto bob = Start("10002", "bob");
    auto carol = Start("10003", "carol");
    const std::string folder = alice->Wait("folder ").substr(7);
    OpenChat(*alice, *bob);
    alice->Send("send 10002 " + Hex("a1"));
    ASSERT_TRUE(TranscriptHolds(*bob, "a1"));
    bob->Send("send 10001 " + Hex("b1"));
    ASSERT_NE(bob->Wait("ok send"), "");

    // A command's result and the events it causes are printed by different threads:
    // each is looked for from the moment the command went out, in any order.
    size_t from = bob->LineCount();
    bob->Send("group");
    ASSERT_EQ(bob->Since("result group", from), "result group 0") << bob->Tail();
    ASSERT_NE(bob->Since("event 49", from), "") << bob->Tail();
    from = bob->LineCount();
    bob->Send("invite 10003");
    ASSERT_NE(carol->Wait("event 53"), "");
    ASSERT_NE(bob->Since("event 54", from), "") << bob->Tail();
    size_t aliceFrom = alice->LineCount();
    from = bob->LineCount();
    bob->Send("invite 10001");
    ASSERT_NE(alice->Wait("event 53", &aliceFrom), "");
    ASSERT_NE(bob->Since("event 54", from), "") << bob->Tail();
    ASSERT_EQ(alice->AskUntil("windows", "windows", "windows 2"), "windows 2");

    alice->Send("sendgroup " + Hex("a2"));
    ASSERT_NE(alice->Wait("ok sendgroup"), "");
    bob->Send("sendraw " + Hex("b2"));
    carol->Send("send 10002 " + Hex("c1"));
    alice->Send("send 10002 " + Hex("a3"));
    bob->Send("send 10001 " + Hex("b3"));
    const std::string file = folder + "MessageLog/10002.xml";
    const std::vector<std::string> want = {"a1", "a2", "a3", "b1", "b2", "b3", "c1"};
    std::vector<std::string> got;
    WaitFor(
        [&] {
            got = HistoryTexts(file);
            std::sort(got.begin(), got.end());
            return got == want;
        },
        kWaitLimit, 50ms);
    EXPECT_EQ(got, want);
    // Both windows close with the program: nothing is lost on the way out. Each of her
    // messages is answered first: one still unanswered at the end is marked as such.
    EXPECT_EQ(alice->AskUntil("unanswered", "unanswered", "unanswered 0", 60s), "unanswered 0");
    alice.reset();
    got = HistoryTexts(file);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(std::system(("xmllint --noout '" + file + "'").c_str()), 0);
}

// Bob closed his window; alice's next message opens a new one on his side, which shows
// it once: not at the end of the grey block of recent messages and again below it.
TEST_F(ParlovineE2E, AReopenedWindowShowsANewMessageOnce) {
    auto alice = Start("10001", "alice");
    auto bob = Start("10002", "bob");
    const std::string folder = bob->Wait("folder ").substr(7);
    OpenChat(*alice, *bob);
    alice->Send("send 10002 " + Hex("earlier"));
    ASSERT_TRUE(TranscriptHolds(*bob, "earlier"));
    size_t from = alice->LineCount();
    bob->Send("close 10001");
    ASSERT_NE(bob->Wait("ok close"), "");
    ASSERT_NE(alice->Wait("event 57", &from), "") << "alice hears that bob left";
    // Her window learns it two posts after the call client reports it: she types once it
    // knows, or her message goes to the session bob has left.
    ASSERT_EQ(alice->AskUntil("others 10002", "others 10002", "others 10002 0"), "others 10002 0");
    // Bob's window thread is slow to take the invitation, so the message is received
    // before his new window is made.
    from = bob->LineCount();
    bob->Send("busy 53 500");
    ASSERT_NE(bob->Since("ok busy", from), "");
    alice->Send("send 10002 " + Hex("typed while closed"));
    ASSERT_TRUE(TranscriptHolds(*bob, "typed while closed"));
    std::this_thread::sleep_for(500ms);
    const std::string shown = Transcript(*bob);
    EXPECT_EQ(Count(shown, "typed while closed"), 1u) << shown;
    EXPECT_EQ(Count(shown, "earlier"), 1u) << "the earlier one in the grey block: " << shown;
    EXPECT_EQ(Count(Join(HistoryTexts(folder + "MessageLog/10001.xml")), "typed while closed"), 1u);
}

// The user switches the language with a chat window open: its title and menus
// switch with the rest of the program.
TEST_F(ParlovineE2E, ALanguageChangeRecaptionsAnOpenChatWindow) {
    auto alice = Start("10001", "alice");
    auto bob = Start("10002", "bob");
    OpenChat(*alice, *bob);
    size_t from = alice->LineCount();
    alice->Send("captions 10002");
    ASSERT_EQ(alice->Since("captions", from), "captions Chat with Bob|File|Edit");
    from = alice->LineCount();
    alice->Send("lang");
    ASSERT_NE(alice->Since("ok lang", from), "");
    from = alice->LineCount();
    alice->Send("captions 10002");
    EXPECT_EQ(alice->Since("captions", from),
              "captions Gespr\xC3\xA4"
              "ch mit Bob|Datei|Bearbeiten");
}

// Bob's program is stopped for 14 s while alice types three messages: the service gives
// up waiting after 5 s, so alice's window says they are not confirmed yet, never that they
// failed; once bob goes on, each arrives once and alice's window says it was confirmed.
TEST_F(ParlovineE2E, AStoppedReceiverIsNeverReportedAsFailed) {
    auto alice = Start("10001", "alice");
    auto bob = Start("10002", "bob");
    const std::string aliceFolder = alice->Wait("folder ").substr(7);
    const std::string bobFolder = bob->Wait("folder ").substr(7);
    OpenChat(*alice, *bob);
    alice->Send("send 10002 " + Hex("before"));
    ASSERT_TRUE(TranscriptHolds(*bob, "before"));
    const auto stopped = std::chrono::steady_clock::now();
    bob->Stop();
    const std::vector<std::string> typed = {"s1", "s2", "s3"};
    for (const auto& t : typed) alice->Send("send 10002 " + Hex(t));
    std::string shown;
    WaitFor(
        [&] {
            shown = Transcript(*alice, 10002);
            return Count(shown, "not been confirmed yet") >= 3;
        },
        kWaitLimit, 100ms);
    EXPECT_EQ(Count(shown, "not been confirmed yet"), 3u) << shown;
    std::this_thread::sleep_until(stopped + 14s);
    bob->Resume();
    for (const auto& t : typed) ASSERT_TRUE(TranscriptHolds(*bob, t));
    WaitFor(
        [&] {
            shown = Transcript(*alice, 10002);
            return Count(shown, "confirmed after all") >= 3;
        },
        kWaitLimit, 100ms);
    EXPECT_EQ(Count(shown, "confirmed after all"), 3u) << shown;
    EXPECT_EQ(Count(shown, "not been confirmed yet"), 0u) << shown;
    EXPECT_EQ(Count(shown, "failed"), 0u) << shown;
    const std::string received = Transcript(*bob);
    for (const auto& t : typed) EXPECT_EQ(Count(received, t), 1u) << received;
    // The session ends with nothing left to mark in alice's history.
    alice.reset();
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file((aliceFolder + "MessageLog/10002.xml").c_str()));
    for (auto m : doc.document_element().children("Message"))
        EXPECT_NE(std::string(m.attribute("Undelivered").value()), "1")
            << m.child("Text").text().get();
    const std::string history = Join(HistoryTexts(bobFolder + "MessageLog/10001.xml"));
    for (const auto& t : typed) EXPECT_EQ(Count(history, t), 1u) << history;
}

// Bob runs as the program does: events reach the plug-in on the line controller's thread,
// after the call client's callback returned. His store of alice's message never finishes
// and he is killed: alice is told it was not confirmed, never that it arrived.
TEST_F(ParlovineE2E, AReceiverKilledBeforeItsHistoryWriteNeverConfirmsTheMessage) {
    auto alice = Start("10001", "alice");
    ::setenv("PARLOVINE_PEER_LINE", "1", 1);
    auto bob = Start("10002", "bob");
    ::unsetenv("PARLOVINE_PEER_LINE");
    const std::string bobFolder = bob->Wait("folder ").substr(7);
    OpenChat(*alice, *bob);
    alice->Send("send 10002 " + Hex("stored"));
    ASSERT_TRUE(TranscriptHolds(*bob, "stored"));
    bob->Send("holdstore");
    ASSERT_NE(bob->Wait("ok holdstore"), "");
    alice->Send("send 10002 " + Hex("never stored"));
    ASSERT_NE(bob->Wait("holding"), "");
    bob->Kill();
    std::string shown;
    WaitFor(
        [&] {
            shown = Transcript(*alice, 10002);
            return Count(shown, "not been confirmed yet") >= 1;
        },
        kWaitLimit, 100ms);
    EXPECT_EQ(Count(shown, "not been confirmed yet"), 1u) << shown;
    EXPECT_EQ(Count(shown, "confirmed after all"), 0u) << shown;
    const std::string history = Join(HistoryTexts(bobFolder + "MessageLog/10001.xml"));
    EXPECT_EQ(Count(history, "stored"), 1u) << history;
    EXPECT_EQ(Count(history, "never stored"), 0u) << history;
}

// Bob is killed four seconds into a burst of 500 messages from alice: each message is
// in bob's history or marked as not confirmed on alice's side, and bob has them in the
// order typed.
TEST_F(ParlovineE2E, ReceiverKilledDuringABurst) {
    auto alice = Start("10001", "alice");
    auto bob = Start("10002", "bob");
    const std::string aliceFolder = alice->Wait("folder ").substr(7);
    const std::string bobFolder = bob->Wait("folder ").substr(7);
    OpenChat(*alice, *bob);
    alice->Send("burst 10002 500 12");
    std::this_thread::sleep_for(4s);
    bob->Kill();
    ASSERT_EQ(alice->Wait("ok burst", nullptr, 120s), "ok burst 500");
    // Every message answered or marked.
    ASSERT_EQ(alice->AskUntil("pending 10002", "pending", "pending 0", 60s), "pending 0");
    // What was never confirmed is marked when alice's session ends.
    alice.reset();
    std::vector<int> received;
    for (const std::string& t : HistoryTexts(bobFolder + "MessageLog/10001.xml"))
        if (t.size() > 1 && t[0] == 'm') received.push_back(std::stoi(t.substr(1)));
    std::vector<bool> marked(500, false);
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file((aliceFolder + "MessageLog/10002.xml").c_str()));
    for (auto m : doc.document_element().children("Message")) {
        if (std::string(m.attribute("Undelivered").value()) != "1") continue;
        const std::string t = m.child("Text").text().get();
        const size_t nl = t.find('\n');
        ASSERT_NE(nl, std::string::npos) << t;
        const int i = std::stoi(t.substr(nl + 2));
        ASSERT_FALSE(marked[static_cast<size_t>(i)]) << "marked twice: " << i;
        marked[static_cast<size_t>(i)] = true;
    }
    EXPECT_TRUE(std::is_sorted(received.begin(), received.end()));
    EXPECT_EQ(std::adjacent_find(received.begin(), received.end()), received.end())
        << "received twice";
    std::vector<bool> got(500, false);
    for (int i : received) got[static_cast<size_t>(i)] = true;
    int both = 0, neither = 0, markedCount = 0;
    for (size_t i = 0; i < 500; ++i) {
        both += got[i] && marked[i];
        neither += !got[i] && !marked[i];
        markedCount += marked[i];
    }
    // Bob writes a message before he acknowledges it, so nothing is ever lost. A kill can
    // still take his last acknowledgements with it (the reset drops what the service had
    // not read yet): only those last messages may be both shown and marked. How many
    // depends on how far the service's reading lags behind bob, which load stretches.
    size_t tail = received.size();
    while (tail > 0 && marked[static_cast<size_t>(received[tail - 1])]) --tail;
    for (size_t k = 0; k < tail; ++k)
        EXPECT_FALSE(marked[static_cast<size_t>(received[k])])
            << "message " << received[k] << " was acknowledged by neither side's record";
    EXPECT_LE(both, 40) << "more than the kill's last acknowledgements went missing";
    EXPECT_EQ(neither, 0);
    EXPECT_GT(received.size(), 0u);
    EXPECT_GT(markedCount, 0) << "the kill fell after the burst";
}

TEST_F(ParlovineE2E, KilledReceiverKeepsItsHistory) {
    auto alice = Start("10001", "alice");
    auto bob = Start("10002", "bob");
    const std::string folder = bob->Wait("folder ").substr(7);
    OpenChat(*alice, *bob);
    for (const char* t : {"one", "two \x01 control", "three"}) alice->Send("send 10002 " + Hex(t));
    ASSERT_TRUE(TranscriptHolds(*bob, "three"));
    bob->Kill();
    const std::string file = folder + "MessageLog/10001.xml";
    EXPECT_EQ(HistoryTexts(file), (std::vector<std::string>{"one", "two  control", "three"}));
    EXPECT_EQ(std::system(("xmllint --noout '" + file + "'").c_str()), 0);
}

// The marks in a history as it is now (it is well-formed at every moment); SIZE_MAX when
// it cannot be read.
size_t MarksIn(const std::string& file) {
    pugi::xml_document doc;
    if (!doc.load_file(file.c_str())) return SIZE_MAX;
    size_t n = 0;
    for (auto m : doc.document_element().children("Message"))
        n += std::string(m.attribute("Undelivered").value()) == "1";
    return n;
}

// Each text exactly once in a history, and no mark left in it.
void ExpectOnceAndUnmarked(const std::string& file, const std::vector<std::string>& texts) {
    const std::vector<std::string> got = HistoryTexts(file);
    for (const auto& t : texts)
        EXPECT_EQ(std::count(got.begin(), got.end(), t), 1) << t << " in " << file;
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file(file.c_str())) << file;
    for (auto m : doc.document_element().children("Message"))
        EXPECT_NE(std::string(m.attribute("Undelivered").value()), "1")
            << file << ": " << m.child("Text").text().get();
}

// Bob's link is cut while both type: nothing gets through either way, and each side's
// window says its messages are not confirmed yet. Once the link carries again, each
// message goes again with its stamp until it is confirmed: every one ends confirmed on the
// sender's side, and is in both histories once.
TEST_F(ParlovineE2E, MessagesSentIntoACutLinkGoAgainUntilConfirmed) {
    auto [alice, bob, aliceFolder, bobFolder] = StartChatting(false, "1000");
    if (HasFatalFailure()) return;

    service_->Faults().Cut(10002, true);
    std::vector<std::string> fromAlice, fromBob;
    for (int i = 0; i < 10; ++i) {
        fromAlice.push_back("a" + std::to_string(i));
        fromBob.push_back("b" + std::to_string(i));
        alice->Send("send 10002 " + Hex(fromAlice.back()));
        bob->Send("send 10001 " + Hex(fromBob.back()));
    }
    std::string aliceShows, bobShows;
    WaitFor(
        [&] {
            aliceShows = Transcript(*alice, 10002);
            bobShows = Transcript(*bob, 10001);
            return Count(aliceShows, "not been confirmed yet") >= 10 &&
                   Count(bobShows, "not been confirmed yet") >= 10;
        },
        kWaitLimit, 200ms);
    ASSERT_EQ(Count(aliceShows, "not been confirmed yet"), 10u) << aliceShows;
    ASSERT_EQ(Count(bobShows, "not been confirmed yet"), 10u) << bobShows;

    service_->Faults().Cut(10002, false);
    WaitFor(
        [&] {
            aliceShows = Transcript(*alice, 10002);
            bobShows = Transcript(*bob, 10001);
            return Count(aliceShows, "confirmed after all") >= 10 &&
                   Count(bobShows, "confirmed after all") >= 10;
        },
        kWaitLimit, 200ms);
    EXPECT_EQ(Count(aliceShows, "confirmed after all"), 10u) << aliceShows;
    EXPECT_EQ(Count(bobShows, "confirmed after all"), 10u) << bobShows;
    EXPECT_EQ(Count(aliceShows, "not been confirmed yet"), 0u) << aliceShows;
    EXPECT_EQ(Count(bobShows, "not been confirmed yet"), 0u) << bobShows;
    for (const auto& t : fromBob) EXPECT_EQ(Count(aliceShows, t), 1u) << aliceShows;
    for (const auto& t : fromAlice) EXPECT_EQ(Count(bobShows, t), 1u) << bobShows;
    alice.reset();
    bob.reset();
    std::vector<std::string> all = fromAlice;
    all.insert(all.end(), fromBob.begin(), fromBob.end());
    ExpectOnceAndUnmarked(aliceFolder + "MessageLog/10002.xml", all);
    ExpectOnceAndUnmarked(bobFolder + "MessageLog/10001.xml", all);
}

// Bob's program is stopped past the service's keep-alive time while alice types: the
// service drops his link, and what he had not read is his only when he goes on. Once he
// is logged in again, each of alice's messages ends confirmed: stored once by bob (one
// that he had stored already is confirmed again), never marked in either history.
TEST_F(ParlovineE2E, AReceiverStoppedPastTheKeepAliveGetsEveryMessageOnce) {
    auto [alice, bob, aliceFolder, bobFolder] = StartChatting(true, "1000");
    if (HasFatalFailure()) return;

    const auto stopped = std::chrono::steady_clock::now();
    size_t bobFrom = bob->LineCount();
    bob->Stop();
    std::vector<std::string> typed;
    for (int i = 0; i < 5; ++i) {
        typed.push_back("s" + std::to_string(i));
        alice->Send("send 10002 " + Hex(typed.back()));
    }
    // The service gives up on the silent link (its keep-alive time, shortened).
    std::this_thread::sleep_until(stopped + 2s);
    service_->DropLinkOf(10002);
    std::this_thread::sleep_until(stopped + 7s);
    bob->Resume();
    // Bob's program finds its link closed and logs in again.
    ASSERT_NE(bob->Wait("event 3", &bobFrom), "") << bob->Tail();
    bob->Send("relogin");
    ASSERT_EQ(bob->Wait("result login", &bobFrom), "result login 0") << bob->Tail();
    ASSERT_NE(bob->Wait("event 1", &bobFrom), "") << bob->Tail();
    // Each typed message is said to be confirmed after all (the one that opened the chat
    // may be too, on a machine so busy that its answer took longer than the time-out).
    std::string shown;
    const auto confirmedLate = [&] {
        size_t n = 0;
        for (const auto& t : typed) n += Count(shown, "confirmed after all:\n" + t + "\n") == 1;
        return n;
    };
    WaitFor(
        [&] {
            shown = Transcript(*alice, 10002) + "\n";
            return confirmedLate() == typed.size() && Count(shown, "not been confirmed yet") == 0;
        },
        kWaitLimit, 200ms);
    EXPECT_EQ(confirmedLate(), typed.size()) << shown;
    EXPECT_EQ(Count(shown, "not been confirmed yet"), 0u) << shown;
    EXPECT_EQ(Count(shown, "failed"), 0u) << shown;
    alice.reset();
    bob.reset();
    ExpectOnceAndUnmarked(aliceFolder + "MessageLog/10002.xml", typed);
    ExpectOnceAndUnmarked(bobFolder + "MessageLog/10001.xml", typed);
}

// Alice's program ends while her messages wait for their confirmations: bob stored them,
// but her link was cut before his answers came. She starts it again: the new run finds
// what waited in her history and sends it again with its stamps once bob is online; he
// knows each one, shows it no second time and confirms it again. Every message is once in
// each history, with no mark left.
TEST_F(ParlovineE2E, WhatWaitedWhenTheSenderQuitGoesAgainAfterItsRestart) {
    auto [alice, bob, aliceFolder, bobFolder] = StartChatting(true, "1000");
    if (HasFatalFailure()) return;

    // Bob reads nothing for a moment, so that his answers come after alice's link is cut.
    bob->Stop();
    std::vector<std::string> typed;
    size_t aliceFrom = alice->LineCount();
    for (int i = 0; i < 5; ++i) {
        typed.push_back("restart " + std::to_string(i));
        alice->Send("send 10002 " + Hex(typed.back()));
        ASSERT_EQ(alice->Wait("ok send", &aliceFrom), "ok send");
    }
    std::this_thread::sleep_for(500ms);  // the service passes them on to bob's link
    service_->Faults().Cut(10001, true);
    bob->Resume();
    ASSERT_TRUE(TranscriptHolds(*bob, typed.back()));
    alice.reset();
    service_->Faults().Cut(10001, false);
    const std::string aliceFile = aliceFolder + "MessageLog/10002.xml";
    ASSERT_EQ(MarksIn(aliceFile), typed.size());

    alice = Start("10001", "alice");
    // What waited is read back from the history and goes once bob is seen online: its
    // marks give way.
    size_t marks = 0;
    WaitFor([&] { return (marks = MarksIn(aliceFile)) == 0; }, kWaitLimit, 200ms);
    EXPECT_EQ(marks, 0u);
    EXPECT_EQ(alice->AskUntil("outbox", "outbox", "outbox 0", kWaitLimit), "outbox 0");
    const std::string shown = Transcript(*bob, 10001);
    for (const auto& t : typed) EXPECT_EQ(Count(shown, t), 1u) << shown;
    alice.reset();
    bob.reset();
    ExpectOnceAndUnmarked(aliceFolder + "MessageLog/10002.xml", typed);
    ExpectOnceAndUnmarked(bobFolder + "MessageLog/10001.xml", typed);
}

// With the real timers (the service's keep-alive time, the program's resend period), run
// by hand with PARLOVINE_REAL_TIMINGS=1: a 35 s cut of bob's link with 50 messages each
// way, and bob stopped 90 s and logging in again 30 s after he finds his link dropped. Each
// prints how long after both were online again every message was confirmed.
bool RealTimings() {
    return std::getenv("PARLOVINE_REAL_TIMINGS") != nullptr;
}

double SecondsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

TEST_F(ParlovineE2E, RealTimingsCutOf35Seconds) {
    if (!RealTimings()) GTEST_SKIP() << "set PARLOVINE_REAL_TIMINGS=1";
    auto [alice, bob, aliceFolder, bobFolder] = StartChatting(false);
    if (HasFatalFailure()) return;
    service_->Faults().Cut(10002, true);
    const auto cut = std::chrono::steady_clock::now();
    std::vector<std::string> fromAlice, fromBob;
    for (int i = 0; i < 50; ++i) {
        fromAlice.push_back("alice " + std::to_string(i));
        fromBob.push_back("bob " + std::to_string(i));
        alice->Send("send 10002 " + Hex(fromAlice.back()));
        bob->Send("send 10001 " + Hex(fromBob.back()));
        std::this_thread::sleep_for(300ms);
    }
    std::this_thread::sleep_until(cut + 35s);
    service_->Faults().Cut(10002, false);
    const auto online = std::chrono::steady_clock::now();
    std::string aliceShows, bobShows;
    double aliceAt = -1, bobAt = -1;
    WaitFor(
        [&] {
            aliceShows = Transcript(*alice, 10002);
            bobShows = Transcript(*bob, 10001);
            if (aliceAt < 0 && Count(aliceShows, "confirmed after all") >= 50)
                aliceAt = SecondsSince(online);
            if (bobAt < 0 && Count(bobShows, "confirmed after all") >= 50)
                bobAt = SecondsSince(online);
            return aliceAt >= 0 && bobAt >= 0;
        },
        180s, 500ms);
    std::printf(
        "cut 35 s: alice's 50 confirmed %.1f s, bob's 50 confirmed %.1f s after the link "
        "came back\n",
        aliceAt, bobAt);
    EXPECT_EQ(Count(aliceShows, "not been confirmed yet"), 0u);
    EXPECT_EQ(Count(bobShows, "not been confirmed yet"), 0u);
    alice.reset();
    bob.reset();
    std::vector<std::string> all = fromAlice;
    all.insert(all.end(), fromBob.begin(), fromBob.end());
    ExpectOnceAndUnmarked(aliceFolder + "MessageLog/10002.xml", all);
    ExpectOnceAndUnmarked(bobFolder + "MessageLog/10001.xml", all);
}

TEST_F(ParlovineE2E, RealTimingsReceiverStopped90Seconds) {
    if (!RealTimings()) GTEST_SKIP() << "set PARLOVINE_REAL_TIMINGS=1";
    auto [alice, bob, aliceFolder, bobFolder] = StartChatting(true);
    if (HasFatalFailure()) return;
    size_t bobFrom = bob->LineCount();
    const auto stopped = std::chrono::steady_clock::now();
    bob->Stop();
    std::vector<std::string> typed;
    for (int i = 0; i < 5; ++i) {
        typed.push_back("frozen " + std::to_string(i));
        alice->Send("send 10002 " + Hex(typed.back()));
        std::this_thread::sleep_for(2s);
    }
    std::this_thread::sleep_until(stopped + 90s);
    bob->Resume();
    ASSERT_NE(bob->Wait("event 3", &bobFrom, 60s), "") << bob->Tail();
    std::this_thread::sleep_for(30s);
    bob->Send("relogin");
    ASSERT_EQ(bob->Wait("result login", &bobFrom), "result login 0") << bob->Tail();
    ASSERT_NE(bob->Wait("event 1", &bobFrom), "") << bob->Tail();
    const auto online = std::chrono::steady_clock::now();
    std::string shown;
    double at = -1;
    WaitFor(
        [&] {
            shown = Transcript(*alice, 10002);
            if (Count(shown, "confirmed after all") >= typed.size()) at = SecondsSince(online);
            return at >= 0;
        },
        180s, 500ms);
    std::printf("stopped 90 s: alice's 5 confirmed %.1f s after bob logged in again\n", at);
    EXPECT_EQ(Count(shown, "not been confirmed yet"), 0u) << shown;
    alice.reset();
    bob.reset();
    ExpectOnceAndUnmarked(aliceFolder + "MessageLog/10002.xml", typed);
    ExpectOnceAndUnmarked(bobFolder + "MessageLog/10001.xml", typed);
}

}  // namespace
