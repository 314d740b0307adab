/*
 * Loads and saves the program's options as typed values in a registry store, and mirrors some of
 * them into desktop files. Load and Save each run inside one registry batch and walk the same
 * groups in turn (media, miscellaneous, users, proxy, gateway), with a Reader or Writer bound to
 * one key doing each typed read or write. A missing or mistyped value falls back to its default,
 * and a failed write is logged. Load also points the nuvcall and callto link handlers at this
 * program, and Save keeps the Run value and the autostart entry in step with AutoRun. The desktop
 * side writes a handler entry, adds it to the user's default-applications list, and writes or
 * removes the autostart entry, logging failures instead of stopping.
 */
#include "options/AppOptions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "appdb/UserData.h"
#include "platform/paths.h"
#include "platform/sound/Sound.h"
#include "textfiles/TextFiles.h"

namespace ombrix {

using platform::RegRoot;

namespace {

// Returns the variable's value, or fallback when it is unset or set to an empty string, so HOME=""
// counts as no HOME.
std::string EnvOr(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

// With no usable HOME the home is "/", which makes the XDG defaults "//.config" and
// "//.local/share".
std::string HomeDir() {
    return EnvOr("HOME", "/");
}

// A host name or IPv4 address with an optional port: nothing that could add a
// user, a path or a query to the addresses built on it.
bool IsWebSiteHost(const std::string& site) {
    std::string host = site;
    auto colon = site.find(':');
    if (colon != std::string::npos) {
        std::string port = site.substr(colon + 1);
        if (port.empty() || port.size() > 5 ||
            !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            std::stoi(port) < 1 || std::stoi(port) > 65535)
            return false;
        host = site.substr(0, colon);
    }
    // The loop below runs one step past the end so the last label is checked like the others.
    if (host.empty() || host.size() > 253) return false;
    size_t label = 0;
    for (size_t i = 0; i <= host.size(); ++i) {
        if (i == host.size() || host[i] == '.') {
            // An empty label (a leading, trailing or doubled dot, as in "web..example") or one
            // over 63 characters rejects the host.
            if (label == 0 || label > 63) return false;
            label = 0;
            continue;
        }
        char c = host[i];
        // Only letters, digits and hyphens pass, and a hyphen may not start a label; '@', '/', '?'
        // and '_' all fail. An IPv4 address passes because its labels are digits.
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  (c == '-' && label > 0);
        if (!ok) return false;
        ++label;
    }
    return true;
}

}  // namespace

// The count lambdas ask the sound system for its devices each time they are called, so the counts
// follow devices added or removed after this returns.
OptionsEnvironment OptionsEnvironment::FromSystem(platform::RegistryStore& registry) {
    OptionsEnvironment env;
    env.registry = &registry;
    env.programPath = platform::ProgramPath();
    env.configHome = EnvOr("XDG_CONFIG_HOME", HomeDir() + "/.config");
    env.dataHome = EnvOr("XDG_DATA_HOME", HomeDir() + "/.local/share");
    // The first non-empty one of LC_ALL, LC_MESSAGES and LANG wins; with none set the locale is
    // empty and LanguageIdFromLocale gives 0x0409.
    env.languageEnv = EnvOr("LC_ALL", EnvOr("LC_MESSAGES", EnvOr("LANG", "")));
    env.waveOutCount = [] {
        return static_cast<int>(
            platform::sound::soundSystem()->devices(platform::sound::Direction::Playback).size());
    };
    env.waveInCount = [] {
        return static_cast<int>(
            platform::sound::soundSystem()->devices(platform::sound::Direction::Capture).size());
    };
    return env;
}

std::uint16_t LanguageIdFromLocale(const std::string& locale) {
    // Order matters because the first matching prefix wins: each region-specific entry comes
    // before its bare language. So "pt_BR.UTF-8" gives 0x0416, while "pt_PT" falls to "pt" and
    // gives 0x0816.
    static const std::pair<const char*, std::uint16_t> kIds[] = {
        {"zh_CN", 0x0804}, {"zh_TW", 0x0404}, {"zh_HK", 0x0C04}, {"zh", 0x0804},
        {"en_GB", 0x0809}, {"en", 0x0409},    {"ja", 0x0411},    {"ko", 0x0412},
        {"de", 0x0407},    {"fr", 0x040C},    {"es", 0x0C0A},    {"it", 0x0410},
        {"pt_BR", 0x0416}, {"pt", 0x0816},    {"ru", 0x0419},    {"nl", 0x0413},
    };
    for (const auto& [prefix, id] : kIds) {
        if (locale.starts_with(prefix)) return id;
    }
    // Reached for an empty locale, "C", "POSIX" or any language not listed.
    return 0x0409;
}

// Escapes in two passes. For /opt/a "b"/$x\ombrix% the first pass gives "/opt/a
// \"b\"/\$x\\ombrix%%" and the second doubles every backslash in that, giving "/opt/a
// \\"b\\"/\\$x\\\\ombrix%%", which is what the autostart test expects.
std::string DesktopExecQuote(const std::string& path) {
    std::string quoted = "\"";
    for (char c : path) {
        // Inside the quotes these four need a backslash; '%' is a field code.
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        // A literal '%' is doubled to '%%' so it is not read as a field code such as %u.
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    // The key's value is itself a string with backslash escapes.
    std::string out;
    // Every backslash, including those added above, is doubled; quote characters are left as they
    // are.
    for (char c : quoted) {
        if (c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// Reads of one key: the stored value when it exists with the right type, else
// the default (a value of another type is logged, not fatal).
class TimOptions::Reader {
public:
    // Making the key up front means a load leaves every key it read from in the store even when it
    // holds no values, as the defaults test checks for Users and DoubleLineGW.
    Reader(TimOptions& owner, std::string key) : o_(owner), key_(std::move(key)) {
        o_.env_.registry->CreateKey(RegRoot::CurrentUser, key_);
    }
    // Any non-zero DWORD reads as true.
    bool Bool(const char* name, bool def) {
        auto v = Dword(name);
        return v ? *v != 0 : def;
    }
    // The DWORD is reinterpreted as signed, so a stored 0xFFFFFFFF comes back as -1; this is how
    // negative values such as the device index -1 survive a round trip.
    int Int(const char* name, int def) {
        auto v = Dword(name);
        return v ? static_cast<int>(*v) : def;
    }
    // A missing value returns def silently; a value of another type returns def and logs at level
    // 1.
    std::string Str(const char* name, const std::string& def) {
        auto v = o_.env_.registry->ReadValue(RegRoot::CurrentUser, key_, name);
        if (!v) return def;
        if (v->type != platform::RegType::String) {
            o_.LogFmt(1, std::string("Option \"") + name + "\" is not a string, default used");
            return def;
        }
        return v->text;
    }

private:
    // Shared by Bool and Int, so both log a wrong-typed value the same way.
    std::optional<std::uint32_t> Dword(const char* name) {
        auto v = o_.env_.registry->ReadValue(RegRoot::CurrentUser, key_, name);
        if (!v) return std::nullopt;
        if (v->type != platform::RegType::Dword) {
            o_.LogFmt(1, std::string("Option \"") + name + "\" is not a number, default used");
            return std::nullopt;
        }
        return v->dword;
    }
    TimOptions& o_;
    std::string key_;
};

// Writes one key's values. A failed write is logged at level 0 with the store's error text, and
// the remaining writes still run. Failures are not returned: Save learns of them from the store's
// SaveError.
class TimOptions::Writer {
public:
    Writer(TimOptions& owner, std::string key) : o_(owner), key_(std::move(key)) {}
    void Bool(const char* name, bool v) {
        Check(name, Reg().WriteDword(RegRoot::CurrentUser, key_, name, v ? 1 : 0, &error_));
    }
    void Int(const char* name, int v) {
        // A negative int is stored as its two's-complement DWORD (-1 as 0xFFFFFFFF), which
        // Reader::Int turns back into -1.
        Check(name, Reg().WriteDword(RegRoot::CurrentUser, key_, name,
                                     static_cast<std::uint32_t>(v), &error_));
    }
    void Str(const char* name, const std::string& v) {
        Check(name, Reg().WriteString(RegRoot::CurrentUser, key_, name, v, &error_));
    }

private:
    platform::RegistryStore& Reg() { return *o_.env_.registry; }
    // error_ is reused by every write of this Writer, so it only means something right after a
    // failed write.
    void Check(const char* name, bool ok) {
        if (!ok) o_.LogFmt(0, std::string("Option \"") + name + "\" not saved: " + error_);
    }
    TimOptions& o_;
    std::string key_;
    std::string error_;
};

TimOptions::TimOptions(OptionsEnvironment env, std::unique_ptr<appdb::TUserData> userData,
                       jx::TLogMethod log)
    : jx::TJxObject(std::move(log)), env_(std::move(env)), userData_(std::move(userData)) {
    // Reseeds the C library's generator from the current second on each construction.
    std::srand(static_cast<unsigned>(std::time(nullptr)));
}

TimOptions::~TimOptions() = default;

void TimOptions::Load() {
    // As in Save, the registry file is written when the batch ends; here that stores the values
    // RegisterCallto and RegisterNuvcall write.
    platform::RegistryStore::Batch batch(*env_.registry);
    // Set before LoadMisc, which uses it as the default for a missing "UILanguage" value; a stored
    // value overrides the locale.
    UILanguage = LanguageIdFromLocale(env_.languageEnv);
    Reader base(*this, kOptionsKey);
    // LoadMedia runs before LoadUsers because LoadUsers copies VoicemailPassword into the account.
    LoadMedia(base);
    LoadMisc(base);
    LoadUsers();
    LoadProxy(base);
    LoadGateway();
    // These two write even on a load, so the handlers follow the program each time it starts from
    // a new place.
    RegisterCallto();
    RegisterNuvcall();
}

bool TimOptions::Save(SaveProblem* problem) {
    bool accountStored = true;
    {
        // The block closes the batch before SaveError is read below; checking inside it would miss
        // an error from writing the file.
        platform::RegistryStore::Batch batch(*env_.registry);
        Writer base(*this, kOptionsKey);
        SaveMedia(base);
        SaveMisc(base);
        // The result is kept but the remaining groups still save, so a failed account write does
        // not lose the other options.
        accountStored = SaveUsers();
        SaveProxy(base);
        SaveGateway();
    }  // the registry file is written as the batch ends
    SaveProblem found;
    // A store error is reported in preference to an account error when both happen.
    if (std::string why = env_.registry->SaveError(); !why.empty()) {
        found = {env_.registry->FilePath().string(), why};
    } else if (!accountStored) {
        // The file named is the database for the current account number.
        found = {userData_->DatabaseFile(Account.Number),
                 "the account could not be written; the log has the reason"};
    } else {
        return true;
    }
    LogFmt(0, "Options not saved in " + found.file + ": " + found.why);
    // problem may be null; the failure is logged either way.
    if (problem) *problem = std::move(found);
    return false;
}

void TimOptions::LoadMedia(Reader& r) {
    VADEnabled = r.Bool("VAD Enabled", false);
    VADLevel = r.Int("VAD Level", 2);
    AECEnabled = r.Bool("AEC Enabled", true);
    AGCEnabled = r.Bool("AGC Enabled", false);
    NoiseSupressEnabled = r.Bool("NoiseSupress Enabled", true);
    // The stored mask is still read, so a wrong-typed value is logged, but the next line always
    // leaves 14.
    SelectedVoiceCodecs = r.Int("Selected Voice Codecs", 14);
    SelectedVoiceCodecs = 14;  // the mask is fixed
    PackageTime = r.Int("Package Time", 50);
    // ServerAddress, DataServerPort, VoicemailPassword and WebSite are read here, but SaveMedia
    // writes none of them, so they can only be changed in the store itself.
    ServerAddress = r.Str("Server Address", kBuiltInServerHost);
    DataServerPort = r.Int("DataServer Port", 7);
    ServerPort = r.Int("Server Port", 0);
    OnLineTTL = r.Int("OnLine TTL", 30);
    PlaybackDevice = r.Int("Playback Device", -1);
    RecordDevice = r.Int("Record Device", -1);
    // Only the top is capped: 150 becomes 100, while a negative stored volume is kept.
    MicrophoneVolume = std::min(r.Int("Microphone Volume", 50), 100);
    SpeakerVolume = std::min(r.Int("Speaker Volume", 50), 100);
    VoicemailPassword = r.Str("VoiceMail Password", kBuiltInVoicemailPassword);
    WebSite = r.Str("Web Site", platform::kServiceWebHost);
    // An invalid host is logged at level 1 and replaced; the replacement is not written back.
    if (!IsWebSiteHost(WebSite)) {
        LogFmt(1,
               "Web Site '" + WebSite + "' is not a host name, using " + platform::kServiceWebHost);
        WebSite = platform::kServiceWebHost;
    }
}

void TimOptions::SaveMedia(Writer& w) {
    w.Bool("VAD Enabled", VADEnabled);
    w.Int("VAD Level", VADLevel);
    w.Bool("AEC Enabled", AECEnabled);
    w.Bool("AGC Enabled", AGCEnabled);
    w.Bool("NoiseSupress Enabled", NoiseSupressEnabled);
    w.Int("Selected Voice Codecs", SelectedVoiceCodecs);
    w.Int("Package Time", PackageTime);
    w.Int("Server Port", ServerPort);
    w.Int("OnLine TTL", OnLineTTL);
    w.Int("Playback Device", PlaybackDevice);
    w.Int("Record Device", RecordDevice);
    w.Int("Microphone Volume", MicrophoneVolume);
    w.Int("Speaker Volume", SpeakerVolume);
}

void TimOptions::LoadMisc(Reader& r) {
    KeypadMapped = r.Bool("Keypad Mapped", false);
    AnswerMode = r.Int("Answer Mode", 1);
    StayOnTop = r.Bool("Stay On Top", true);
    HangupAutoHide = r.Bool("Hangup Auto Hide", true);
    AutoRun = r.Bool("AutoRUN", true);
    StartupHide = r.Bool("StartupHide", true);
    NotifyNewConntact = r.Bool("NotifyNewConntact", true);
    // Whatever is stored, the option ends false after a load, and SaveMisc then writes 0.
    NotifyNewConntact = false;
    UILanguage = r.Int("UILanguage", UILanguage);
    UILanguageFile = r.Str("UILanguageFile", "US.lang");
    NewInstall = r.Bool("New Install", true);
    MainUITop = r.Int("MainUI Top", -1);
    MainUILeft = r.Int("MainUI Left", -1);
    MainUIWidth = r.Int("MainUI Width", -1);
    MainUIHeight = r.Int("MainUI Height", -1);
}

void TimOptions::SaveMisc(Writer& w) {
    w.Bool("Keypad Mapped", KeypadMapped);
    w.Int("Answer Mode", AnswerMode);
    w.Bool("Stay On Top", StayOnTop);
    w.Bool("Hangup Auto Hide", HangupAutoHide);
    w.Bool("AutoRUN", AutoRun);
    w.Bool("StartupHide", StartupHide);
    w.Bool("NotifyNewConntact", NotifyNewConntact);
    w.Int("UILanguage", UILanguage);
    w.Str("UILanguageFile", UILanguageFile);
    w.Int("MainUI Top", MainUITop);
    w.Int("MainUI Left", MainUILeft);
    w.Int("MainUI Width", MainUIWidth);
    w.Int("MainUI Height", MainUIHeight);
    // After any save the install no longer counts as new, whatever the field held.
    NewInstall = false;
    w.Bool("New Install", NewInstall);

    // A second Writer, on the Run key. The value holds the program path in double quotes; when
    // AutoRun is off the value is deleted rather than set to an empty string.
    Writer run(*this, kRunKey);
    if (AutoRun) {
        run.Str("Ombrix", "\"" + env_.programPath + "\"");
    } else {
        env_.registry->DeleteValue(RegRoot::CurrentUser, kRunKey, "Ombrix");
    }
    // Keeps the autostart desktop entry in step with the Run value just written or deleted.
    MirrorAutostart();
}

void TimOptions::LoadUsers() {
    Reader users(*this, kUsersKey);
    LastUser = users.Int("Last User", 0);
    // The account is cleared and given the voicemail settings before the early return, so it
    // carries them even with no last user or no user data.
    Account.Clear();
    Account.VMPasswd = VoicemailPassword;
    Account.VMAutoLogin = true;
    if (LastUser == 0 || !userData_) return;
    try {
        // When the open fails, the account stays as cleared above.
        if (userData_->OpenUserDatabase(LastUser, "", false, false)) {
            userData_->LoadAccount(LastUser, Account);
        }
    } catch (const std::exception& e) {
        LogFmt(0, std::string("Load last user's account fail, ") + e.what());
    }
}

bool TimOptions::SaveUsers() {
    // Nothing is stored unless logged in, and that counts as success; Last User is left in the
    // store as it was.
    if (!Account.LoggedIn) return true;
    // Last User follows the account number and is written before the account, so it is stored even
    // if SaveAccount fails.
    LastUser = Account.Number;
    Writer users(*this, kUsersKey);
    users.Int("Last User", LastUser);
    if (!userData_) return true;
    try {
        // A database the start refused was told of then; it is not a failed save.
        return userData_->SaveAccount(Account) || !userData_->Connection().isOpen();
    } catch (const std::exception& e) {
        LogFmt(0, std::string("Save account fail, ") + e.what());
        return false;
    }
}

void TimOptions::LoadProxy(Reader& r) {
    UseProxy = r.Bool("Use Proxy", false);
    ProxyAddress = r.Str("Proxy Address", "");
    ProxyPort = r.Int("Proxy Port", 0);
    UseSTunnel = r.Bool("Use STunnel", false);
    UseLocalSTunnelClient = r.Bool("Use Local STunnelClient", false);
    STunnelClientAddress = r.Str("STunnelClient Address", "");
    STunnelClientPort = r.Int("STunnelClient Port", 0);
}

void TimOptions::SaveProxy(Writer& w) {
    w.Bool("Use Proxy", UseProxy);
    w.Str("Proxy Address", ProxyAddress);
    w.Int("Proxy Port", ProxyPort);
    w.Bool("Use STunnel", UseSTunnel);
    w.Bool("Use Local STunnelClient", UseLocalSTunnelClient);
    w.Str("STunnelClient Address", STunnelClientAddress);
    w.Int("STunnelClient Port", STunnelClientPort);
}

void TimOptions::LoadGateway() {
    Reader gw(*this, kGatewayKey);
    DefaultLine = gw.Str("Default Line", "NUV");
}

void TimOptions::SaveGateway() {
    Writer gw(*this, kGatewayKey);
    gw.Str("Default Line", DefaultLine);
}

// Yields, for example, /opt/ombrix/bin/ombrix "%1"; only the %1 is quoted.
std::string TimOptions::CommandLine() const {
    return env_.programPath + " \"%1\"";
}

void TimOptions::RegisterCallto() {
    auto& reg = *env_.registry;
    // NuvPath is written on every load, which is why a load always leaves it in the options key.
    reg.WriteString(RegRoot::CurrentUser, kOptionsKey, "NuvPath", env_.programPath);
    // Only an existing handler is taken over; none is ever made.
    if (reg.KeyExists(RegRoot::ClassesRoot, "callto\\shell\\open\\command")) {
        reg.WriteString(RegRoot::ClassesRoot, "callto\\shell\\open\\command", "", CommandLine());
    }
}

void TimOptions::RegisterNuvcall() {
    auto& reg = *env_.registry;
    reg.WriteString(RegRoot::CurrentUser, kOptionsKey, "NuvPath", env_.programPath);
    const char* command = "nuvcall\\shell\\open\\command";
    // The protocol keys are made only when the command key is missing, so later edits to them are
    // kept. The command itself is rewritten below on every load so it follows the program path.
    if (!reg.KeyExists(RegRoot::ClassesRoot, command)) {
        reg.WriteString(RegRoot::ClassesRoot, "nuvcall", "", "URL: NuvCall Protocol");
        reg.WriteString(RegRoot::ClassesRoot, "nuvcall", "URL Protocol", "");
        reg.WriteString(RegRoot::ClassesRoot, "nuvcall\\DefaultIcon", "", env_.programPath);
        reg.WriteString(RegRoot::ClassesRoot, "nuvcall\\shell", "", "open");
        reg.WriteString(RegRoot::ClassesRoot, "nuvcall\\shell\\open", "", "open");
        reg.CreateKey(RegRoot::ClassesRoot, command);
    }
    reg.WriteString(RegRoot::ClassesRoot, command, "", CommandLine());
    // callto is mirrored to the desktop only when a callto handler key exists, the same rule
    // RegisterCallto uses.
    MirrorLinkHandlers(reg.KeyExists(RegRoot::ClassesRoot, "callto\\shell\\open\\command"));
}

// The desktop learns of the link handlers through a desktop entry and the
// user's default-application list; errors here never stop the start.
void TimOptions::MirrorLinkHandlers(bool callto) {
    // Nothing is written when either home is empty.
    if (env_.dataHome.empty() || env_.configHome.empty()) return;
    namespace fs = std::filesystem;
    std::error_code ec;
    const std::string appDir = env_.dataHome + "/applications";
    // Errors go to ec and are ignored; a folder that could not be made shows up as a failed write
    // below.
    fs::create_directories(appDir, ec);
    const char* entryName = "ombrix-url-handler.desktop";
    std::string entry = "[Desktop Entry]\nType=Application\nName=Ombrix\nNoDisplay=true\nExec=" +
                        DesktopExecQuote(env_.programPath) +
                        " %u\nMimeType=x-scheme-handler/nuvcall;" +
                        (callto ? "x-scheme-handler/callto;" : "") + "\n";
    std::string error;
    // Leftovers from a write cut short are cleared before the entry is written again.
    RemoveUnfinishedWrites(appDir + "/" + entryName);
    if (!WriteFileAtomic(appDir + "/" + entryName, entry, 0644, &error)) {
        LogFmt(1, "Link handler entry not written: " + error);
        return;
    }

    // Add our schemes to [Default Applications], keeping every other line. A
    // link is followed (the list may live elsewhere), and a list that cannot be
    // read is left alone: writing ours would lose the user's other defaults.
    // A link is never replaced: a link whose target is not there yet is written
    // through (the target made) when the target's folder exists, else left alone.
    std::string listPath = env_.configHome + "/mimeapps.list";
    fs::path target = listPath;
    // Follows chains of links, giving up after 40 hops or on a read error. A relative target is
    // taken from the link's own folder, so ../dotfiles/mimeapps.list read from
    // config/mimeapps.list means config/../dotfiles/mimeapps.list.
    for (int hops = 0; fs::is_symlink(target, ec); ++hops) {
        fs::path next = fs::read_symlink(target, ec);
        if (ec || hops == 40) {
            LogFmt(1, "Default applications not updated: cannot follow the link " + listPath);
            return;
        }
        target = next.is_absolute() ? next : target.parent_path() / next;
    }
    // Only when a link was followed. lexically_normal turns config/../dotfiles/mimeapps.list into
    // dotfiles/mimeapps.list; if that folder is missing nothing is written, so the link is never
    // replaced by a file.
    if (target != fs::path(listPath)) {
        target = target.lexically_normal();
        if (!fs::is_directory(target.parent_path(), ec)) {
            LogFmt(1, "Default applications not updated: the link " + listPath + " leads to " +
                          target.string() +
                          ", whose folder does not exist; the link is left as it is");
            return;
        }
        listPath = target.string();
    }
    RemoveUnfinishedWrites(listPath);
    unsigned mode = 0644;
    std::string bytes;
    // An existing list keeps its permission bits and must be read in full. ENOENT means a new list
    // that starts empty with mode 0644, and any other stat error stops. A socket passes stat but
    // fails the read, so it is left alone.
    if (struct stat st{}; ::stat(listPath.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
        if (!ReadFileBytes(listPath, bytes, &error)) {
            LogFmt(1, "Default applications not updated: cannot read " + listPath + ": " + error);
            return;
        }
    } else if (errno != ENOENT) {
        LogFmt(1, "Default applications not updated: cannot reach " + listPath);
        return;
    }
    std::vector<std::string> lines = SplitLines(bytes);
    std::vector<std::string> schemes = {"x-scheme-handler/nuvcall"};
    if (callto) schemes.push_back("x-scheme-handler/callto");
    // The section header must match a whole line exactly; when no line does, one is appended at
    // the end and the schemes go under it.
    auto section = std::find(lines.begin(), lines.end(), "[Default Applications]");
    if (section == lines.end()) {
        lines.push_back("[Default Applications]");
        // push_back may reallocate, so the iterator is taken again rather than kept.
        section = lines.end() - 1;
    }
    // The section is tracked by index, since inserting into the vector would invalidate iterators.
    // end stops at the next line starting with '[' or at the end of the list.
    std::size_t at = static_cast<std::size_t>(section - lines.begin()) + 1;
    std::size_t end = at;
    while (end < lines.size() && !lines[end].starts_with("[")) ++end;
    bool changed = false;
    for (const std::string& scheme : schemes) {
        const std::string line = scheme + "=" + entryName;
        // Each pass rebuilds first and last from the indices, because an insert in the previous
        // pass moved the lines.
        auto first = lines.begin() + static_cast<std::ptrdiff_t>(at);
        auto last = lines.begin() + static_cast<std::ptrdiff_t>(end);
        auto it = std::find_if(first, last,
                               [&](const std::string& l) { return l.starts_with(scheme + "="); });
        // A missing scheme is added at the section's end. An existing nuvcall line is kept
        // whatever it points to, while an existing callto line pointing elsewhere, such as
        // callto=other.desktop, is replaced.
        if (it == last) {
            lines.insert(last, line);
            ++end;
            changed = true;
        } else if (scheme.ends_with("callto") && *it != line) {
            *it = line;  // an existing callto handler is taken over
            changed = true;
        }
    }
    // Nothing is written when every scheme was already in place, so a list that needs no change is
    // not touched.
    if (!changed) return;
    // Needed when configHome itself does not exist yet.
    fs::create_directories(fs::path(listPath).parent_path(), ec);
    std::string text;
    // Every line ends with a newline, the last one included.
    for (const auto& l : lines) text += l + "\n";
    if (!WriteFileAtomic(listPath, text, mode, &error)) {
        LogFmt(1, "Default applications not updated: " + error);
        return;
    }
    ::chmod(listPath.c_str(), mode);  // as it was, whatever the umask
}

// Removes the entry when AutoRun is off, ignoring errors; otherwise writes it with the program
// path quoted by DesktopExecQuote.
void TimOptions::MirrorAutostart() {
    if (env_.configHome.empty()) return;
    const std::string dir = env_.configHome + "/autostart";
    const std::string file = dir + "/ombrix.desktop";
    std::error_code ec;
    if (!AutoRun) {
        std::filesystem::remove(file, ec);
        return;
    }
    std::filesystem::create_directories(dir, ec);
    const std::string entry = "[Desktop Entry]\nType=Application\nName=Ombrix\nExec=" +
                              DesktopExecQuote(env_.programPath) + "\n";
    std::string error;
    RemoveUnfinishedWrites(file);
    if (!WriteFileAtomic(file, entry, 0644, &error)) {
        LogFmt(1, "Start-with-system entry not written: " + error);
    }
}

std::string TimOptions::GetServerAddress() const {
    // The proxy is used only when it is on and its address is over 5 characters, so "a.bc" falls
    // back to ServerAddress; GetServerPort makes the same choice for the port.
    return UseProxy && ProxyAddress.size() > 5 ? ProxyAddress : ServerAddress;
}

int TimOptions::GetServerPort() const {
    return UseProxy && ProxyAddress.size() > 5 ? ProxyPort : ServerPort;
}

void TimOptions::SetServerAddress(const std::string& host) {
    // Ignored while UseProxy is on, even when the proxy address is too short for GetServerAddress
    // to use it.
    if (!UseProxy) ServerAddress = host;
}

void TimOptions::SetServerPort(int port) {
    if (!UseProxy) ServerPort = port;
}

int TimOptions::GetPlaybackDevice() const {
    // With no counter the count is 0. A stored index at or past the count gives -1: index 3 gives
    // -1 with 2 devices and 3 with 4 devices. A stored -1 stays -1.
    const int count = env_.waveOutCount ? env_.waveOutCount() : 0;
    return PlaybackDevice < count ? PlaybackDevice : -1;
}

int TimOptions::GetRecordDevice() const {
    const int count = env_.waveInCount ? env_.waveInCount() : 0;
    return RecordDevice < count ? RecordDevice : -1;
}

void TimOptions::SetMicrophoneVolume(int v) {
    // Caps at 100 only: 250 becomes 100, and negatives pass.
    MicrophoneVolume = std::min(v, 100);
}
void TimOptions::SetSpeakerVolume(int v) {
    SpeakerVolume = std::min(v, 100);
}

void TimOptions::SetLanguageFile(const std::string& path) {
    // Keeps the part after the last '/'. With no '/', find_last_of gives npos, npos + 1 wraps to
    // 0, and the whole string is kept. "/usr/share/ombrix/English.lang" gives "English.lang".
    UILanguageFile = path.substr(path.find_last_of('/') + 1);
}

}  // namespace ombrix
