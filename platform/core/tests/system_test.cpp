#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "platform/library.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/resources.h"
#include "platform/single_instance.h"
#include "platform/url.h"
#include "test_util.h"
#include "testsupport/WaitFor.h"

using namespace platform;
using namespace std::chrono_literals;

namespace {

std::string Helper() {
    return ProgramFolder() + "platform_core_helper";
}

int RunHelper(const std::vector<std::string>& args) {
    std::vector<std::string> argv{Helper()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string error;
    auto child = Spawn(argv, {}, &error);
    EXPECT_TRUE(child) << error;
    if (!child) return -1;
    int st = child->Wait();
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Waits for a file written by another process (generously; returns early).
std::string WaitForFile(const std::filesystem::path& p) {
    ombrix::testsupport::WaitFor([&] { return std::filesystem::exists(p); }, 30s);
    return ReadFile(p);
}

bool ProcessGone(pid_t pid) {
    return ombrix::testsupport::WaitFor(
        [&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }, 30s);
}

}  // namespace

TEST(Paths, ProgramFolderHasTrailingSlashAndHoldsTheProgram) {
    const std::string folder = ProgramFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.front(), '/');
    EXPECT_EQ(folder.back(), '/');
    EXPECT_EQ(ProgramPath().rfind(folder, 0), 0u);
    EXPECT_TRUE(std::filesystem::exists(folder + "platform_core_system_tests"));
}

TEST(SingleInstance, SecondProcessSeesTheLockUntilReleased) {
    TempDir dir;
    const std::string name = "TARV1511 Ombrix";
    {
        SingleInstanceLock first(name, dir.path());
        ASSERT_TRUE(first.Held()) << first.Error();
        EXPECT_FALSE(first.AlreadyExisted());
        EXPECT_TRUE(std::filesystem::exists(dir / "TARV1511_Ombrix.lock"));
        EXPECT_EQ(RunHelper({"lock", dir.path().string(), name}), 3);
        // A second holder in the same process is refused too.
        SingleInstanceLock again(name, dir.path());
        EXPECT_FALSE(again.Held());
        EXPECT_TRUE(again.AlreadyExisted());
        first.Release();
        EXPECT_EQ(RunHelper({"lock", dir.path().string(), name}), 0);
    }
    // A name never leads outside the folder.
    SingleInstanceLock odd("../../x/y", dir.path());
    EXPECT_TRUE(odd.Held());
    EXPECT_TRUE(std::filesystem::exists(dir / "_.._.._x_y.lock"));
}

// Restores an environment variable when the test ends.
class EnvKeeper {
public:
    explicit EnvKeeper(const char* name) : name_(name) {
        if (const char* v = std::getenv(name)) old_ = v;
    }
    ~EnvKeeper() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Without XDG_RUNTIME_DIR another local user once made the fallback folder in the
// shared temporary folder first: the program refused it and carried on without its
// single-instance lock, so a second start ran a second program on the same database.
TEST(SingleInstance, WithoutRuntimeFolderTheLockIsInAFolderOfTheUsersOwn) {
    EnvKeeper runtime("XDG_RUNTIME_DIR"), state("XDG_STATE_HOME");
    TempDir dir;
    unsetenv("XDG_RUNTIME_DIR");
    setenv("XDG_STATE_HOME", (dir.path() / "state").c_str(), 1);

    // Another local user makes the old shared name first, where the machine allows it.
    const std::string shared = "/tmp/ombrix-" + std::to_string(getuid());
    bool madeShared = false;
    if (getuid() == 0 && !std::filesystem::exists(shared)) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Any uid other than ours is another user to the kernel.
            if (setgid(4243) != 0 || setuid(4243) != 0) _exit(1);
            _exit(mkdir(shared.c_str(), 0755) == 0 ? 0 : 2);
        }
        int st = 0;
        waitpid(child, &st, 0);
        madeShared = WIFEXITED(st) && WEXITSTATUS(st) == 0;
        EXPECT_TRUE(madeShared) << "the other user could not make " << shared;
    }

    const std::string folder = RuntimeFolder();
    EXPECT_EQ(folder, (dir.path() / "state/ombrix/run").string());
    struct stat st {};
    ASSERT_EQ(lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, getuid());
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    {
        SingleInstanceLock first("TARV1511 Ombrix");
        ASSERT_TRUE(first.Held()) << first.Error();
        SingleInstanceLock second("TARV1511 Ombrix");
        EXPECT_TRUE(second.AlreadyExisted());
    }
    if (madeShared) std::filesystem::remove(shared);

    // A fallback folder that is not the user's own is refused: the lock says so
    // (the program then tells the user and does not start).
    if (getuid() != 0) GTEST_SKIP() << "not root: cannot give a folder to another user";
    TempDir other;
    setenv("XDG_STATE_HOME", (other.path() / "state").c_str(), 1);
    std::filesystem::create_directories(other.path() / "state/ombrix/run");
    ASSERT_EQ(chown((other.path() / "state/ombrix/run").c_str(), 4243, 4243), 0);
    EXPECT_EQ(RuntimeFolder(), "");
    SingleInstanceLock refused("TARV1511 Ombrix");
    EXPECT_FALSE(refused.Held());
    EXPECT_FALSE(refused.AlreadyExisted());
    EXPECT_NE(refused.Error().find((other.path() / "state/ombrix/run").string()), std::string::npos)
        << refused.Error();
}

TEST(Launcher, ArgumentsReachTheProgramLiterallyWithoutAShell) {
    TempDir dir;
    const auto out = dir / "out.txt";
    const std::vector<std::string> args = {"a; touch " + (dir / "semi").string(),
                                           "$(touch " + (dir / "subst").string() + ")",
                                           "`id` | cat > " + (dir / "pipe").string(), "", "*"};
    std::vector<std::string> argv{"printf", "[%s]\\n"};
    argv.insert(argv.end(), args.begin(), args.end());
    SpawnOptions opts;
    opts.outputFile = out.string();
    opts.workingDirectory = dir.path().string();
    std::string error;
    auto child = Spawn(argv, opts, &error);
    ASSERT_TRUE(child) << error;
    int st = child->Wait();
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    std::string expected;
    for (const auto& a : args) expected += "[" + a + "]\n";
    EXPECT_EQ(ReadFile(out), expected);
    for (const char* f : {"semi", "subst", "pipe"})
        EXPECT_FALSE(std::filesystem::exists(dir / f)) << f;

    // Working folder, and output appended to a private file.
    auto pwd = Spawn({"/bin/pwd"}, opts);
    ASSERT_TRUE(pwd);
    pwd->Wait();
    EXPECT_EQ(ReadFile(out), expected + dir.path().string() + "\n");
    struct stat stt {};
    stat(out.c_str(), &stt);
    EXPECT_EQ(stt.st_mode & 0777, 0600u);
}

TEST(Launcher, ChildInheritsNoDescriptorOfOurs) {
    TempDir dir;
    int fd = open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
    ASSERT_GE(fd, 0);
    ASSERT_EQ(dup2(fd, 200), 200);
    close(fd);
    SpawnOptions opts;
    opts.outputFile = (dir / "fds").string();
    auto child = Spawn({"/bin/ls", "/proc/self/fd"}, opts);
    ASSERT_TRUE(child);
    child->Wait();
    close(200);
    const std::string listing = ReadFile(dir / "fds");
    EXPECT_NE(listing.find("0\n"), std::string::npos);
    EXPECT_EQ(listing.find("200"), std::string::npos) << listing;
}

// The program sets variables for itself alone after its start (Qt's): the programs it
// starts get the environment it was started with. In a child process of its own, so
// the kept environment stays out of the other tests.
TEST(Launcher, ChildrenGetTheEnvironmentAsItWasAtTheStart) {
    TempDir dir;
    const std::string out = (dir / "env").string();
    EXPECT_EXIT(
        {
            setenv("OMBRIX_USERS_OWN", "kept", 1);
            unsetenv("QT_XCB_NO_MITSHM");
            KeepStartEnvironment();
            setenv("QT_XCB_NO_MITSHM", "1", 1);
            setenv("OMBRIX_USERS_OWN", "changed", 1);
            SpawnOptions opts;
            opts.outputFile = out;
            auto child = Spawn({"env"}, opts);  // found in PATH
            std::exit(child && child->Wait() == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    const std::string env = "\n" + ReadFile(out);
    EXPECT_NE(env.find("\nOMBRIX_USERS_OWN=kept\n"), std::string::npos) << env;
    EXPECT_EQ(env.find("QT_XCB_NO_MITSHM"), std::string::npos) << env;
    EXPECT_NE(env.find("\nPATH="), std::string::npos) << env;
}

TEST(Launcher, StopsAndReapsChildren) {
    std::string error;
    EXPECT_FALSE(Spawn({"/nonexistent/program"}, {}, &error));
    EXPECT_NE(error.find("/nonexistent/program"), std::string::npos);
    EXPECT_FALSE(Spawn({}, {}, &error));

    auto child = Spawn({"/bin/sleep", "30"});
    ASSERT_TRUE(child);
    EXPECT_TRUE(child->Running());
    EXPECT_FALSE(child->WaitFor(10ms).has_value());
    EXPECT_TRUE(child->Terminate());
    int st = child->Wait();
    EXPECT_TRUE(WIFSIGNALED(st));
    EXPECT_EQ(WTERMSIG(st), SIGTERM);
    EXPECT_FALSE(child->Running());

    // Dropping a handle of a running child kills and reaps it: no zombie stays.
    pid_t pid;
    {
        auto dropped = Spawn({"/bin/sleep", "30"});
        ASSERT_TRUE(dropped);
        pid = dropped->Pid();
    }
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));

    // A detached child runs to its end and is reaped in the background.
    auto detached = Spawn({"/bin/sleep", "0.1"});
    ASSERT_TRUE(detached);
    pid = detached->Pid();
    detached->Detach();
    EXPECT_FALSE(detached->Valid());
    EXPECT_TRUE(ProcessGone(pid));

    // Nothing left to reap: the background reaper sleeps without waking (a 200 ms poll
    // would wake it twice or more here; one stray wake-up is tolerated).
    const std::string reaper = ombrix::testsupport::ThreadNamed("reaper");
    ASSERT_FALSE(reaper.empty()) << "no reaper thread";
    const long wakeUps = ombrix::testsupport::WakeUps(reaper, 600ms);
    ASSERT_GE(wakeUps, 0);
    EXPECT_LE(wakeUps, 1);
}

TEST(UrlOpener, OnlyWebAndMailAddressesAreOpened) {
    const std::vector<std::string> refused = {
        "file:///etc/passwd",
        "FILE:/etc/passwd",
        "javascript:alert(1)",
        "JavaScript:x",
        "data:text/html,<b>x</b>",
        "ftp://example.com/",
        "http://",
        "mailto:",
        "",
        " http://example.com",
        "http://exa mple.com",
        "http://example.com/\n",
        "-http://x",
        "/usr/bin/xterm",
        "smb://host/share",
    };
    for (const auto& url : refused) {
        EXPECT_FALSE(IsOpenableUrl(url)) << url;
        std::string error;
        EXPECT_FALSE(OpenUrl(url, &error)) << url;
        EXPECT_FALSE(error.empty());
    }
    for (const char* url :
         {"http://example.com/", "HTTPS://example.com/a?b=1&c=2", "mailto:someone@example.com"}) {
        EXPECT_TRUE(IsOpenableUrl(url)) << url;
    }
}

TEST(UrlOpener, WebAddressesTravelInAPrivatePageNeverOnACommandLine) {
    TempDir dir;
    const auto out = dir / "opened";
    const auto runtime = dir / "run";
    std::filesystem::create_directories(runtime);
    const char* oldRuntime = std::getenv("XDG_RUNTIME_DIR");
    const std::string keptRuntime = oldRuntime ? oldRuntime : "";
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    SetUrlOpenerCommand({Helper(), "record", out.string()});
    const std::string url = "https://example.com/p?user_id=1&pwd=0123456789abcdef&c=`id`\"'<>";
    std::string error;
    ASSERT_TRUE(OpenUrl(url, &error)) << error;
    const std::string arg = WaitForFile(out);
    EXPECT_EQ(arg.find("pwd="), std::string::npos) << arg;
    ASSERT_EQ(arg.rfind("file://", 0), 0u) << arg;
    const std::string page = arg.substr(7, arg.size() - 8);
    EXPECT_EQ(std::filesystem::path(page).parent_path(), runtime / "ombrix-pages");
    struct stat st {};
    ASSERT_EQ(stat(page.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((runtime / "ombrix-pages").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The page forwards to the address, quoted so that it stays one attribute.
    const std::string html = ReadFile(page);
    const std::string quoted =
        "https://example.com/p?user_id=1&amp;pwd=0123456789abcdef&amp;c=`id`&quot;&#39;&lt;&gt;";
    EXPECT_NE(html.find("href=\"" + quoted + "\""), std::string::npos) << html;
    EXPECT_NE(html.find("content=\"0;url=" + quoted + "\""), std::string::npos) << html;

    // Mail addresses go to the mail program as they are.
    std::filesystem::remove(out);
    ASSERT_TRUE(OpenUrl("mailto:someone@example.com", &error)) << error;
    EXPECT_EQ(WaitForFile(out), "mailto:someone@example.com\n");

    // Once its lifetime has passed, the next open removes the page.
    SetForwardingPageLifetime(std::chrono::milliseconds(0));
    std::filesystem::remove(out);
    ASSERT_TRUE(OpenUrl("https://example.com/next", &error)) << error;
    WaitForFile(out);
    EXPECT_FALSE(std::filesystem::exists(page));
    SetForwardingPageLifetime(std::chrono::minutes(1));
    SetUrlOpenerCommand({});
    if (oldRuntime) {
        setenv("XDG_RUNTIME_DIR", keptRuntime.c_str(), 1);
    } else {
        unsetenv("XDG_RUNTIME_DIR");
    }
}

TEST(UrlOpener, AccountPagesHaveOneShape) {
    EXPECT_EQ(AccountPageUrl("www.x.invalid", 10001, "0aF&pwd=/ ", "call_fwd"),
              "https://www.x.invalid/voip/softphone/main.html?user_id=10001"
              "&pwd=0aF%26pwd%3D%2F%20&page_id=call_fwd");
}

// Every page of the service is built from the "Web Site" setting by these few
// builders; values never add parameters of their own.
TEST(UrlOpener, PagesFollowTheSiteAndEncodeTheirValues) {
    struct Case {
        std::string built, expected;
    };
    const Case cases[] = {
        {SitePage("127.0.0.1:8080", false, "/kvt_help?NullParam=Null"),
         "http://127.0.0.1:8080/kvt_help?NullParam=Null"},
        {SitePage("web.test", true, "/kvt_PasswordRemind?NullParam=Null"),
         "https://web.test/kvt_PasswordRemind?NullParam=Null"},
        // A reseller's own address stays as the OEM file wrote it.
        {SitePage("web.test", false, "http://faq.example/q"), "http://faq.example/q"},
        // No setting: the built-in host.
        {SiteBase("", false), std::string("http://") + kServiceWebHost},
        // A site on the loopback (the demo's service) is plain HTTP for every page.
        {SiteBase("127.0.0.1:8080", true), "http://127.0.0.1:8080"},
        {SiteBase("localhost", true), "http://localhost"},
        {SiteBase("[::1]:81", true), "http://[::1]:81"},
        {SiteBase("127example.test", true), "https://127example.test"},
        {UserPageUrl("web.test:81", 731, "namecardview"),
         "https://web.test:81/voip/softphone/main.html?user_id=731&page_id=namecardview"},
        {LangPartnerQuery("zh cn", "P&1"), "&lang=zh%20cn&partner=P%261"},
        {PercentEncode("a=b&c/\xC3\xA9~"), "a%3Db%26c%2F%C3%A9~"},
        {EscapeUrlText("http://w.example/a b\"<\xC3\xA9>?q=1#f"),
         "http://w.example/a%20b%22%3C%C3%A9%3E?q=1#f"},
        // What a window may show of a page that carries the key.
        {WithoutPasswordKey(AccountPageUrl("web.test", 5, "00FF", "vm_sub") + "&lang=en"),
         "https://web.test/voip/softphone/main.html?user_id=5&page_id=vm_sub&lang=en"},
        {WithoutPasswordKey("https://web.test/p?PWD=1"), "https://web.test/p"},
        {WithoutPasswordKey("https://web.test/p"), "https://web.test/p"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.built, c.expected);
}

// Without a browser the desktop's opener ends at once with a failure: that is
// told, later and off the caller's thread, and only then.
TEST(UrlOpener, AnOpenerThatFindsNoBrowserIsTold) {
    std::atomic<int> failed{0};
    SetUrlOpenerCommand({"/bin/sh", "-c", "exit 0"});
    ASSERT_TRUE(OpenUrl("mailto:a@example.com", nullptr, [&failed] { failed += 100; }));
    SetUrlOpenerCommand({"/bin/sh", "-c", "exit 3"});
    ASSERT_TRUE(OpenUrl("mailto:b@example.com", nullptr, [&failed] { ++failed; }));
    EXPECT_TRUE(ombrix::testsupport::WaitFor([&failed] { return failed.load() != 0; }));
    // Both openers have ended by now or soon; only the failing one was told.
    SetUrlOpenerCommand({"/bin/sh", "-c", "exit 4"});
    ASSERT_TRUE(OpenUrl("mailto:c@example.com", nullptr, [&failed] { ++failed; }));
    EXPECT_TRUE(ombrix::testsupport::WaitFor([&failed] { return failed.load() >= 2; }));
    EXPECT_LT(failed.load(), 100);

    // An opener that is not there at all fails at once.
    SetUrlOpenerCommand({"/nonexistent/opener"});
    std::string error;
    EXPECT_FALSE(OpenUrl("mailto:d@example.com", &error, [&failed] { failed += 1000; }));
    EXPECT_FALSE(error.empty());
    SetUrlOpenerCommand({});
}

TEST(Library, LoadsFromTheProgramFolderAndFindsSymbols) {
    Library lib;
    std::string error;
    ASSERT_TRUE(lib.OpenFromProgramFolder("libplatform_core_testlib.so", &error)) << error;
    auto fn = lib.Function<int (*)()>("ombrix_test_answer", &error);
    ASSERT_NE(fn, nullptr) << error;
    EXPECT_EQ(fn(), 42);
    EXPECT_EQ(lib.Symbol("no_such_symbol", &error), nullptr);
    EXPECT_NE(error.find("no_such_symbol"), std::string::npos);

    Library moved = std::move(lib);
    EXPECT_FALSE(lib.IsOpen());
    EXPECT_TRUE(moved.IsOpen());

    Library missing;
    EXPECT_FALSE(missing.OpenFromProgramFolder("libnot-there.so", &error));
    EXPECT_NE(error.find(ProgramFolder() + "libnot-there.so"), std::string::npos) << error;
    EXPECT_FALSE(missing.Open("libplatform_core_testlib.so", &error));  // relative: refused
    EXPECT_NE(error.find("absolute"), std::string::npos);
    EXPECT_FALSE(missing.OpenFromProgramFolder("../lib/x.so", &error));
}

TEST(Resources, ReadsNamedResourcesFromTheArchive) {
    TempDir dir;
    const auto epr = dir / "Ombrix.epr";
    const std::string lang = "[Lang]\n100=English\n";
    std::string image("\x89PNG\r\n\x1a\n\0\0\xff", 11);
    {
        int err = 0;
        zip_t* z = zip_open(epr.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
        ASSERT_NE(z, nullptr);
        zip_source_t* s1 = zip_source_buffer(z, lang.data(), lang.size(), 0);
        zip_source_t* s2 = zip_source_buffer(z, image.data(), image.size(), 0);
        zip_source_t* s3 = zip_source_buffer(z, nullptr, 0, 0);
        ASSERT_GE(zip_file_add(z, "lang/US.lang", s1, 0), 0);
        ASSERT_GE(zip_file_add(z, "images/logo.png", s2, 0), 0);
        ASSERT_GE(zip_file_add(z, "empty", s3, 0), 0);
        ASSERT_EQ(zip_close(z), 0);
    }
    ResourceModule res;
    std::string error;
    ASSERT_TRUE(res.Open(epr.string(), &error)) << error;
    EXPECT_EQ(res.Read("lang/US.lang"), std::vector<std::uint8_t>(lang.begin(), lang.end()));
    EXPECT_EQ(res.Read("images/logo.png"), std::vector<std::uint8_t>(image.begin(), image.end()));
    EXPECT_EQ(res.Read("empty"), std::vector<std::uint8_t>{});
    EXPECT_TRUE(res.Has("empty"));
    EXPECT_FALSE(res.Read("missing", &error));
    EXPECT_NE(error.find("missing"), std::string::npos);
    EXPECT_EQ(res.Names().size(), 3u);

    ResourceModule none;
    EXPECT_FALSE(none.Open((dir / "nope" / "Ombrix.epr").string(), &error));
    EXPECT_NE(error.find("Ombrix.epr"), std::string::npos);
    EXPECT_FALSE(none.IsOpen());
    EXPECT_FALSE(none.Damaged());  // missing, not damaged: "Can't find" is right
    EXPECT_FALSE(none.Read("x"));
    // A damaged module is told as damaged, not as missing.
    WriteFile(dir / "bad.epr", "not a zip archive at all");
    EXPECT_FALSE(none.Open((dir / "bad.epr").string(), &error));
    EXPECT_TRUE(none.Damaged());
    EXPECT_NE(error.find("Not a zip archive"), std::string::npos) << error;
    std::string cut = ReadFile(epr);
    WriteFile(dir / "cut.epr", cut.substr(0, cut.size() / 2));
    EXPECT_FALSE(none.Open((dir / "cut.epr").string(), &error));
    EXPECT_TRUE(none.Damaged()) << error;
    ASSERT_TRUE(none.Open(epr.string(), &error));
    EXPECT_FALSE(none.Damaged());
}
