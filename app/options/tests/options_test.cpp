/*
 * Exercises TimOptions against a registry store kept in a fresh temporary folder, with the desktop
 * homes pointed inside that folder so no real user file is touched. Each test builds the
 * environment through the fixture's Env and Make at the moment of use. Changing programPath_ or
 * devices_ before Make, or devices_ afterwards, changes what the options see. Objects are made in
 * inner blocks and dropped before a second one loads, and values are checked both through the
 * object and straight in the store or on disk. The last test checks that FromSystem counts a
 * configured sound system's devices.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "ScratchUserData.h"
#include "appdb/UserData.h"
#include "options/AppOptions.h"
#include "platform/sound/Sound.h"
#include "testsupport/TempDir.h"
#include "textfiles/TextFiles.h"

namespace ombrix {
namespace {

namespace fs = std::filesystem;
using platform::RegRoot;

// Ignores ReadFileBytes's result; the tests compare the whole text, so a failed read shows up as a
// mismatch.
std::string ReadAll(const std::string& path) {
    std::string bytes;
    ReadFileBytes(path, bytes);
    return bytes;
}

class Options : public ::testing::Test {
protected:
    // Each test has its own folder and store file, so no value leaks from one test to the next.
    void SetUp() override {
        const std::string tmpl = ombrix::testsupport::MakeTempFolder("options");
        dir_ = tmpl;
        registry_ = std::make_unique<platform::RegistryStore>(dir_ + "/reg");
        ASSERT_TRUE(registry_->Load());
    }
    void TearDown() override { fs::remove_all(dir_); }

    // configHome and dataHome live under the test folder. The locale is zh_CN.UTF-8, so a load
    // with no stored UILanguage gives 0x0804. The counters capture this and read devices_ on each
    // call.
    OptionsEnvironment Env() {
        OptionsEnvironment env;
        env.registry = registry_.get();
        env.programPath = programPath_;
        env.configHome = dir_ + "/config";
        env.dataHome = dir_ + "/data";
        env.languageEnv = "zh_CN.UTF-8";
        env.waveOutCount = [this] { return devices_; };
        env.waveInCount = [this] { return devices_; };
        return env;
    }
    // The log method drops the level and keeps each text in log_, which the tests check for exact
    // counts.
    std::unique_ptr<TimOptions> Make(std::unique_ptr<appdb::TUserData> userData = nullptr) {
        return std::make_unique<TimOptions>(
            Env(), std::move(userData),
            [this](std::uint8_t, const std::string& t) { log_.push_back(t); });
    }
    std::optional<std::uint32_t> Dword(const char* key, const char* name) {
        return registry_->ReadDword(RegRoot::CurrentUser, key, name);
    }
    std::optional<std::string> Str(const char* key, const char* name) {
        return registry_->ReadString(RegRoot::CurrentUser, key, name);
    }

    std::string dir_;
    // Copied into the environment at each Make, so a test changes it before making the object it
    // affects.
    std::string programPath_ = "/opt/ombrix/bin/ombrix";
    int devices_ = 2;
    std::unique_ptr<platform::RegistryStore> registry_;
    std::vector<std::string> log_;
};

// A load on an empty store: every field takes its default, and the only value written is NuvPath,
// from link-handler registration.
TEST_F(Options, DefaultsWhereValuesAreMissing) {
    auto o = Make();
    o->Load();
    EXPECT_FALSE(o->VADEnabled);
    EXPECT_EQ(o->VADLevel, 2);
    EXPECT_TRUE(o->AECEnabled);
    EXPECT_TRUE(o->NoiseSupressEnabled);
    EXPECT_EQ(o->SelectedVoiceCodecs, 14);
    EXPECT_EQ(o->PackageTime, 50);
    EXPECT_EQ(o->ServerAddress, kBuiltInServerHost);
    EXPECT_EQ(o->DataServerPort, 7);
    EXPECT_EQ(o->OnLineTTL, 30);
    EXPECT_EQ(o->PlaybackDevice, -1);
    EXPECT_EQ(o->SpeakerVolume, 50);
    EXPECT_EQ(o->AnswerMode, 1);
    EXPECT_TRUE(o->StayOnTop);
    EXPECT_TRUE(o->AutoRun);
    EXPECT_TRUE(o->StartupHide);
    EXPECT_FALSE(o->NotifyNewConntact);  // read, then set to false
    EXPECT_EQ(o->UILanguage, 0x0804);    // from the locale
    EXPECT_EQ(o->UILanguageFile, "US.lang");
    EXPECT_TRUE(o->NewInstall);
    EXPECT_EQ(o->MainUIWidth, -1);
    EXPECT_EQ(o->DefaultLine, "NUV");
    EXPECT_EQ(o->LastUser, 0);
    EXPECT_EQ(o->Account.VMPasswd, kBuiltInVoicemailPassword);
    EXPECT_TRUE(o->Account.VMAutoLogin);
    // Keys made on the way; nothing but NuvPath written by a load.
    EXPECT_TRUE(registry_->KeyExists(RegRoot::CurrentUser, kUsersKey));
    EXPECT_TRUE(registry_->KeyExists(RegRoot::CurrentUser, kGatewayKey));
    EXPECT_EQ(Str(kOptionsKey, "NuvPath"), programPath_);
    EXPECT_EQ(registry_->ValueNames(RegRoot::CurrentUser, kOptionsKey),
              std::vector<std::string>{"NuvPath"});
    // No log line means no missing value was treated as wrong-typed.
    EXPECT_TRUE(log_.empty());
}

TEST_F(Options, RoundTripWithExactNamesAndTypes) {
    {
        // The object is dropped at the end of the block; Save has already written the store file
        // by then.
        auto o = Make();
        o->Load();
        o->VADEnabled = true;
        o->SetVADLevel(3);
        o->SetPackageTime(20);
        // Takes effect because the proxy is still off; SetUseProxy comes later.
        o->SetServerPort(5060);
        o->PlaybackDevice = 1;
        o->SetMicrophoneVolume(70);
        o->KeypadMapped = true;
        o->AnswerMode = 0;
        o->AutoRun = false;
        // Only "English.lang" is kept.
        o->SetLanguageFile("/usr/share/ombrix/English.lang");
        o->MainUITop = 10, o->MainUILeft = 20, o->MainUIWidth = 300, o->MainUIHeight = 400;
        o->SetUseProxy(true);
        o->ProxyAddress = "proxy.example";
        o->ProxyPort = 8080;
        o->STunnelClientAddress = "127.0.0.1";
        o->STunnelClientPort = 4443;
        o->DefaultLine = "PSTN";
        o->Save();
    }
    // Each name must be stored as a DWORD with this value. Record Device 0xFFFFFFFF is the default
    // -1, UILanguage comes from the locale, and New Install is 0 because Save clears it.
    struct DwordCase {
        const char* name;
        std::uint32_t value;
    } dwords[] = {
        {"VAD Enabled", 1},
        {"VAD Level", 3},
        {"AEC Enabled", 1},
        {"AGC Enabled", 0},
        {"NoiseSupress Enabled", 1},
        {"Selected Voice Codecs", 14},
        {"Package Time", 20},
        {"Server Port", 5060},
        {"OnLine TTL", 30},
        {"Playback Device", 1},
        {"Record Device", 0xFFFFFFFF},
        {"Microphone Volume", 70},
        {"Speaker Volume", 50},
        {"Keypad Mapped", 1},
        {"Answer Mode", 0},
        {"Stay On Top", 1},
        {"Hangup Auto Hide", 1},
        {"AutoRUN", 0},
        {"StartupHide", 1},
        {"NotifyNewConntact", 0},
        {"UILanguage", 0x0804},
        {"New Install", 0},
        {"MainUI Top", 10},
        {"MainUI Left", 20},
        {"MainUI Width", 300},
        {"MainUI Height", 400},
        {"Use Proxy", 1},
        {"Proxy Port", 8080},
        {"Use STunnel", 0},
        {"Use Local STunnelClient", 0},
        {"STunnelClient Port", 4443},
    };
    for (const auto& c : dwords) EXPECT_EQ(Dword(kOptionsKey, c.name), c.value) << c.name;
    EXPECT_EQ(Str(kOptionsKey, "UILanguageFile"), "English.lang");
    EXPECT_EQ(Str(kOptionsKey, "Proxy Address"), "proxy.example");
    EXPECT_EQ(Str(kOptionsKey, "STunnelClient Address"), "127.0.0.1");
    EXPECT_EQ(Str(kGatewayKey, "Default Line"), "PSTN");
    // Read-only values are never written.
    EXPECT_FALSE(registry_->ValueExists(RegRoot::CurrentUser, kOptionsKey, "Server Address"));
    EXPECT_FALSE(registry_->ValueExists(RegRoot::CurrentUser, kOptionsKey, "DataServer Port"));
    EXPECT_FALSE(registry_->ValueExists(RegRoot::CurrentUser, kOptionsKey, "VoiceMail Password"));
    // Not logged in: no last user.
    EXPECT_FALSE(registry_->ValueExists(RegRoot::CurrentUser, kUsersKey, "Last User"));

    // Survives a reload from disk.
    registry_ = std::make_unique<platform::RegistryStore>(dir_ + "/reg");
    // A new store over the same file, so the checks below see only what reached disk.
    ASSERT_TRUE(registry_->Load());
    auto o = Make();
    o->Load();
    EXPECT_TRUE(o->VADEnabled);
    EXPECT_EQ(o->VADLevel, 3);
    EXPECT_EQ(o->PackageTime, 20);
    EXPECT_EQ(o->ServerPort, 5060);
    EXPECT_EQ(o->MicrophoneVolume, 70);
    EXPECT_EQ(o->AnswerMode, 0);
    EXPECT_FALSE(o->AutoRun);
    EXPECT_FALSE(o->NewInstall);
    EXPECT_EQ(o->UILanguageFile, "English.lang");
    EXPECT_EQ(o->MainUIHeight, 400);
    EXPECT_EQ(o->ProxyAddress, "proxy.example");
    EXPECT_EQ(o->DefaultLine, "PSTN");
    // "proxy.example" is 13 characters, over the 5 needed, so the proxy's address and port win.
    EXPECT_EQ(o->GetServerAddress(), "proxy.example");
    EXPECT_EQ(o->GetServerPort(), 8080);
}

TEST_F(Options, StoredValuesAreBoundedAsTheRulesSay) {
    auto& reg = *registry_;
    // Values are seeded straight into the store before the first load, one of them with the wrong
    // type.
    reg.WriteDword(RegRoot::CurrentUser, kOptionsKey, "Selected Voice Codecs", 1);
    reg.WriteDword(RegRoot::CurrentUser, kOptionsKey, "Speaker Volume", 150);
    reg.WriteDword(RegRoot::CurrentUser, kOptionsKey, "Microphone Volume", 101);
    reg.WriteDword(RegRoot::CurrentUser, kOptionsKey, "Record Device", 3);
    reg.WriteDword(RegRoot::CurrentUser, kOptionsKey, "Use Proxy", 1);
    reg.WriteString(RegRoot::CurrentUser, kOptionsKey, "Proxy Address", "a.bc");
    reg.WriteDword(RegRoot::CurrentUser, kOptionsKey, "Proxy Port", 8080);
    reg.WriteString(RegRoot::CurrentUser, kOptionsKey, "Server Address", "sip.example");
    reg.WriteDword(RegRoot::CurrentUser, kOptionsKey, "Server Port", 5000);
    reg.WriteString(RegRoot::CurrentUser, kOptionsKey, "Package Time", "fifty");  // wrong type
    auto o = Make();
    o->Load();
    // The stored 1 is overridden by the fixed mask, 150 and 101 are capped to 100, and the string
    // Package Time falls back to 50.
    EXPECT_EQ(o->SelectedVoiceCodecs, 14);
    EXPECT_EQ(o->SpeakerVolume, 100);
    EXPECT_EQ(o->MicrophoneVolume, 100);
    EXPECT_EQ(o->PackageTime, 50);
    // Exactly one log line: only the wrong-typed value is logged, not the capped ones.
    ASSERT_EQ(log_.size(), 1u);
    EXPECT_NE(log_[0].find("\"Package Time\" is not a number"), std::string::npos) << log_[0];
    // A proxy address of 5 characters or fewer is not used.
    EXPECT_EQ(o->GetServerAddress(), "sip.example");
    EXPECT_EQ(o->GetServerPort(), 5000);
    o->SetServerAddress("other.example");  // ignored while the proxy is on
    EXPECT_EQ(o->ServerAddress, "sip.example");
    // Record Device 3 is kept only once there are more than 3 devices.
    devices_ = 2;
    EXPECT_EQ(o->GetRecordDevice(), -1);
    devices_ = 4;
    EXPECT_EQ(o->GetRecordDevice(), 3);
    o->SetSpeakerVolume(250);
    EXPECT_EQ(o->SpeakerVolume, 100);
    // Save writes back the bounded values, so the store now holds 14 and 50 in place of 1 and the
    // string.
    o->Save();
    EXPECT_EQ(Dword(kOptionsKey, "Selected Voice Codecs"), 14u);
    EXPECT_EQ(Dword(kOptionsKey, "New Install"), 0u);
    EXPECT_EQ(Dword(kOptionsKey, "Package Time"), 50u);
}

TEST_F(Options, VoicemailPasswordIsASetting) {
    registry_->WriteString(RegRoot::CurrentUser, kOptionsKey, "VoiceMail Password", "12345");
    auto o = Make();
    o->Load();
    // The setting reaches the account through LoadUsers, which copies VoicemailPassword in.
    EXPECT_EQ(o->Account.VMPasswd, "12345");
}

TEST_F(Options, WebSiteIsASettingThatOnlyTakesAHost) {
    {
        auto o = Make();
        o->Load();
        // With no stored value the built-in host is used.
        EXPECT_EQ(o->WebSite, platform::kServiceWebHost);
    }
    // Each value is loaded by a fresh object. '/' and '?' are not host characters, nor is '@';
    // "https" leaves "//web.example.org" as a port; "web..example" has an empty label; ports 0 and
    // 99999 are outside 1 to 65535; and an empty value is no host.
    struct Case {
        const char* value;
        const char* used;
    } cases[] = {
        {"web.example.org", "web.example.org"},
        {"127.0.0.1:8443", "127.0.0.1:8443"},
        {"evil.example/path?x=", platform::kServiceWebHost},
        {"user@evil.example", platform::kServiceWebHost},
        {"https://web.example.org", platform::kServiceWebHost},
        {"web..example", platform::kServiceWebHost},
        {"web.example:0", platform::kServiceWebHost},
        {"web.example:99999", platform::kServiceWebHost},
        {"", platform::kServiceWebHost},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        registry_->WriteString(RegRoot::CurrentUser, kOptionsKey, "Web Site", c.value);
        auto o = Make();
        o->Load();
        EXPECT_EQ(o->WebSite, c.used);
    }
}

TEST_F(Options, LinkHandlers) {
    const char* nuvcall = "nuvcall\\shell\\open\\command";
    {
        auto o = Make();
        o->Load();
    }
    // No callto handler existed, so none is made.
    EXPECT_FALSE(registry_->KeyExists(RegRoot::ClassesRoot, "callto"));
    EXPECT_EQ(registry_->ReadString(RegRoot::ClassesRoot, "nuvcall", ""), "URL: NuvCall Protocol");
    EXPECT_EQ(registry_->ReadString(RegRoot::ClassesRoot, "nuvcall", "URL Protocol"), "");
    EXPECT_EQ(registry_->ReadString(RegRoot::ClassesRoot, "nuvcall\\DefaultIcon", ""),
              programPath_);
    EXPECT_EQ(registry_->ReadString(RegRoot::ClassesRoot, "nuvcall\\shell", ""), "open");
    EXPECT_EQ(registry_->ReadString(RegRoot::ClassesRoot, "nuvcall\\shell\\open", ""), "open");
    // The command is the program path followed by a quoted %1.
    EXPECT_EQ(registry_->ReadString(RegRoot::ClassesRoot, nuvcall, ""), programPath_ + " \"%1\"");
    const std::string entry = ReadAll(dir_ + "/data/applications/ombrix-url-handler.desktop");
    // Exec holds the path quoted by DesktopExecQuote; this path has no characters to escape.
    EXPECT_NE(entry.find("Exec=\"/opt/ombrix/bin/ombrix\" %u\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("MimeType=x-scheme-handler/nuvcall;\n"), std::string::npos) << entry;
    // The list did not exist, so it is made holding only the new section.
    EXPECT_EQ(ReadAll(dir_ + "/config/mimeapps.list"),
              "[Default Applications]\nx-scheme-handler/nuvcall=ombrix-url-handler.desktop\n");

    // The program moved, and another program handles callto links: both
    // commands follow the program; the nuvcall keys are not made again.
    registry_->WriteString(RegRoot::ClassesRoot, "nuvcall", "", "changed by hand");
    // A callto handler now exists, so the next load takes it over both in the store and in the
    // desktop files.
    registry_->WriteString(RegRoot::ClassesRoot, "callto\\shell\\open\\command", "", "other %1");
    fs::create_directories(dir_ + "/config");
    // The list has another section before ours, a callto line for another program, and our nuvcall
    // line already present.
    std::ofstream(dir_ + "/config/mimeapps.list")
        << "[Added Associations]\ntext/plain=editor.desktop\n[Default Applications]\n"
           "x-scheme-handler/callto=other.desktop\nx-scheme-handler/"
           "nuvcall=ombrix-url-handler.desktop\n";
    programPath_ = "/home/u/new place/ombrix";
    {
        auto o = Make();
        o->Load();
    }
    // The nuvcall key is not rewritten because its command key already exists.
    EXPECT_EQ(registry_->ReadString(RegRoot::ClassesRoot, "nuvcall", ""), "changed by hand");
    EXPECT_EQ(registry_->ReadString(RegRoot::ClassesRoot, nuvcall, ""), programPath_ + " \"%1\"");
    EXPECT_EQ(registry_->ReadString(RegRoot::ClassesRoot, "callto\\shell\\open\\command", ""),
              programPath_ + " \"%1\"");
    EXPECT_EQ(Str(kOptionsKey, "NuvPath"), programPath_);
    // The other section is kept, the callto line now names our entry, and the nuvcall line is
    // unchanged.
    EXPECT_EQ(ReadAll(dir_ + "/config/mimeapps.list"),
              "[Added Associations]\ntext/plain=editor.desktop\n[Default Applications]\n"
              "x-scheme-handler/callto=ombrix-url-handler.desktop\n"
              "x-scheme-handler/nuvcall=ombrix-url-handler.desktop\n");
    EXPECT_NE(ReadAll(dir_ + "/data/applications/ombrix-url-handler.desktop")
                  .find("MimeType=x-scheme-handler/nuvcall;x-scheme-handler/callto;\n"),
              std::string::npos);
}

TEST_F(Options, TheDefaultApplicationsListIsFollowedKeptInItsModeOrLeftAlone) {
    fs::create_directories(dir_ + "/config");
    fs::create_directories(dir_ + "/dotfiles");
    const std::string real = dir_ + "/dotfiles/mimeapps.list";
    const std::string kept = "[Default Applications]\ntext/html=browser.desktop\n";
    std::ofstream(real) << kept;
    // Mode 0640, to check that the rewrite keeps it rather than taking 0644 or the umask.
    fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // The configured list is a link into dotfiles, so the write must go to the real file.
    fs::create_symlink(real, dir_ + "/config/mimeapps.list");
    // What writes cut short by a kill left behind; the next start removes it.
    std::ofstream(dir_ + "/dotfiles/mimeapps.list.tmp424242") << "half";
    fs::create_directories(dir_ + "/data/applications");
    std::ofstream(dir_ + "/data/applications/ombrix-url-handler.desktop.tmp7") << "half";
    {
        auto o = Make();
        o->Load();
    }
    // The link survives, and the line is appended to the real file's section.
    EXPECT_TRUE(fs::is_symlink(dir_ + "/config/mimeapps.list"));
    EXPECT_FALSE(fs::exists(dir_ + "/dotfiles/mimeapps.list.tmp424242"));
    EXPECT_FALSE(fs::exists(dir_ + "/data/applications/ombrix-url-handler.desktop.tmp7"));
    EXPECT_EQ(ReadAll(real), kept + "x-scheme-handler/nuvcall=ombrix-url-handler.desktop\n");
    EXPECT_EQ(fs::status(real).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    // A list that cannot be read (here a socket, which not even root can open
    // as a file) is never replaced.
    const std::string list = dir_ + "/config/mimeapps.list";
    fs::remove(list);
    // Binding makes a socket file at the list path; the load must leave it in place.
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(list.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, list.c_str(), list.size() + 1);
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    {
        auto o = Make();
        o->Load();
    }
    // Closed only after the load, so the socket is there while the options run.
    close(sock);
    EXPECT_TRUE(fs::is_socket(list));
}

// A link to a list that is not there yet (a dotfiles folder not filled in, or
// not even made) stays a link: the list is made where it leads, or nothing is written.
TEST_F(Options, ADanglingLinkToTheListIsNeverReplaced) {
    fs::create_directories(dir_ + "/config");
    fs::create_directories(dir_ + "/dotfiles");
    const std::string list = dir_ + "/config/mimeapps.list";
    // A relative link whose target is missing but whose folder exists: the list is made at the
    // target.
    fs::create_symlink("../dotfiles/mimeapps.list", list);
    {
        auto o = Make();
        o->Load();
    }
    EXPECT_TRUE(fs::is_symlink(list));
    EXPECT_EQ(ReadAll(dir_ + "/dotfiles/mimeapps.list"),
              "[Default Applications]\nx-scheme-handler/nuvcall=ombrix-url-handler.desktop\n");

    fs::remove(list);
    // An absolute link into a folder that does not exist: nothing is written, and the folder is
    // not made.
    fs::create_symlink(dir_ + "/not-yet/mimeapps.list", list);
    {
        auto o = Make();
        o->Load();
    }
    EXPECT_TRUE(fs::is_symlink(list));
    EXPECT_EQ(fs::read_symlink(list), dir_ + "/not-yet/mimeapps.list");
    EXPECT_FALSE(fs::exists(dir_ + "/not-yet"));
}

TEST_F(Options, StartWithSystem) {
    // A path with a space, quotes, '$', a backslash and '%' exercises each escape.
    programPath_ = "/opt/a \"b\"/$x\\ombrix%";
    auto o = Make();
    o->Load();
    o->Save();
    const char* run = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
    // The Run value quotes the raw path without escapes.
    EXPECT_EQ(Str(run, "Ombrix"), "\"" + programPath_ + "\"");
    const std::string autostart = dir_ + "/config/autostart/ombrix.desktop";
    // The expected text is the two-pass quoting: each escaping backslash from the first pass and
    // each original backslash are doubled again, and '%' becomes '%%'.
    EXPECT_NE(ReadAll(autostart).find("Exec=\"/opt/a \\\\\"b\\\\\"/\\\\$x\\\\\\\\ombrix%%\"\n"),
              std::string::npos)
        << ReadAll(autostart);
    // Turning AutoRun off and saving removes both the Run value and the autostart file.
    o->AutoRun = false;
    o->Save();
    EXPECT_FALSE(registry_->ValueExists(RegRoot::CurrentUser, run, "Ombrix"));
    EXPECT_FALSE(fs::exists(autostart));
}

TEST_F(Options, LastUsersAccount) {
    // Each call makes a new user data over the same scratch folder, so a second object sees what
    // the first one saved.
    auto userData = [this] {
        return std::make_unique<appdb::TUserData>(
            ombrix::testsupport::ScratchUserData(dir_, nullptr), nullptr);
    };
    {
        auto o = Make(userData());
        o->Load();
        // The database is made at login; the options only read and save the account.
        ASSERT_TRUE(o->UserData()->OpenUserDatabase(1234567, "", true, false));
        o->Account.Number = 1234567;
        o->Account.Alias = u"Ann";
        // Without LoggedIn, Save would store neither Last User nor the account.
        o->Account.LoggedIn = true;
        o->Save();
    }
    EXPECT_EQ(Dword(kUsersKey, "Last User"), 1234567u);
    auto o = Make(userData());
    o->Load();
    EXPECT_EQ(o->LastUser, 1234567);
    EXPECT_EQ(o->Account.Number, 1234567);
    EXPECT_EQ(o->Account.Alias, u"Ann");
    EXPECT_EQ(o->Account.VMPasswd, kBuiltInVoicemailPassword);

    // A last user whose database is gone: nothing is made, the start goes on.
    registry_->WriteDword(RegRoot::CurrentUser, kUsersKey, "Last User", 7654321);
    // The open for a missing database fails, so the account stays as cleared, with number 0.
    auto fresh = Make(userData());
    fresh->Load();
    EXPECT_EQ(fresh->Account.Number, 0);
    EXPECT_FALSE(fs::exists(dir_ + "/home/.tarv1511/ombrix/7654321"));
}

}  // namespace
}  // namespace ombrix

namespace ombrix {
namespace {

TEST(OptionsEnvironment, CountsTheSoundSystemsDevices) {
    // Three input files and one output file, so capture should count 3 and playback 1.
    platform::sound::WavSoundConfig wav;
    for (const char* in : {"/tmp/in0.wav", "/tmp/in1.wav", "/tmp/in2.wav"}) {
        platform::sound::WavDeviceSpec spec;
        spec.path = in;
        wav.inputs.push_back(spec);
    }
    platform::sound::WavDeviceSpec out;
    out.path = "/tmp/out0.wav";
    wav.outputs.push_back(out);
    platform::sound::setSoundSystem(platform::sound::makeWavSoundSystem(wav));
    // The store is never loaded; FromSystem only keeps its address.
    platform::RegistryStore registry("/nonexistent-ombrix-test");
    OptionsEnvironment env = OptionsEnvironment::FromSystem(registry);
    EXPECT_EQ(env.waveInCount(), 3);
    EXPECT_EQ(env.waveOutCount(), 1);
    // Clears the process-wide sound system so other tests do not see it.
    platform::sound::setSoundSystem(nullptr);
}

}  // namespace
}  // namespace ombrix
