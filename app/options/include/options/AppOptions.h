// Every program option, kept in the registry store under
// HKEY_CURRENT_USER "Software\Tarv1511\Ombrix\1.0" (subkeys "Users" and
// "DoubleLineGW"), with the last user's account, the link handlers and the
// start-with-system entry.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "appdb/UserAccount.h"
#include "foundation/JxSysUtils.h"
#include "options/VoiceCodecs.h"
#include "platform/registry.h"
#include "platform/url.h"

namespace appdb {
class TUserData;
}

namespace ombrix {

inline constexpr const char* kOptionsKey = "Software\\Tarv1511\\Ombrix\\1.0";
inline constexpr const char* kUsersKey = "Software\\Tarv1511\\Ombrix\\1.0\\Users";
inline constexpr const char* kGatewayKey = "Software\\Tarv1511\\Ombrix\\1.0\\DoubleLineGW";
inline constexpr const char* kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char* kBuiltInServerHost = "127.0.0.1";
inline constexpr const char* kBuiltInVoicemailPassword = "80796";

// Where the options live and what they ask of the machine.
struct OptionsEnvironment {
    platform::RegistryStore* registry = nullptr;
    std::string programPath;  // full path of the program
    std::string configHome;   // $XDG_CONFIG_HOME (autostart, mimeapps.list)
    std::string dataHome;     // $XDG_DATA_HOME (applications)
    std::function<int()> waveOutCount;
    std::function<int()> waveInCount;
    std::string languageEnv;  // $LANG, for the default language id

    // The running program's values.
    static OptionsEnvironment FromSystem(platform::RegistryStore& registry);
};

// Windows language id for a locale name such as "zh_CN.UTF-8"; 0x0409 when unknown.
std::uint16_t LanguageIdFromLocale(const std::string& locale);

// A path quoted for the Exec key of a desktop entry.
std::string DesktopExecQuote(const std::string& path);

class TimOptions : public jx::TJxObject {
public:
    // userData may be null (no account is loaded or saved then).
    TimOptions(OptionsEnvironment env, std::unique_ptr<appdb::TUserData> userData,
               jx::TLogMethod log = {});
    ~TimOptions() override;

    void Load();
    // What a save could not store, and why (the disk full, say).
    struct SaveProblem {
        std::string file;
        std::string why;
    };
    // Writes every option and the logged-in account. False when something could not be
    // stored, with the first such file in problem: the values stay here (and in the
    // registry store), and the next Save stores them.
    bool Save(SaveProblem* problem = nullptr);

    // Media and servers.
    bool VADEnabled = false;
    int VADLevel = 2;
    bool AECEnabled = true;
    bool AGCEnabled = false;
    bool NoiseSupressEnabled = true;
    int SelectedVoiceCodecs = 14;
    int PackageTime = 50;
    std::string ServerAddress = kBuiltInServerHost;
    int DataServerPort = 7;
    int ServerPort = 0;
    int OnLineTTL = 30;
    int PlaybackDevice = -1;
    int RecordDevice = -1;
    int MicrophoneVolume = 50;
    int SpeakerVolume = 50;
    // Miscellaneous.
    bool KeypadMapped = false;
    int AnswerMode = 1;
    bool StayOnTop = true;
    bool HangupAutoHide = true;
    bool AutoRun = true;
    bool StartupHide = true;
    bool NotifyNewConntact = true;
    int UILanguage = 0x0409;
    std::string UILanguageFile = "US.lang";
    bool NewInstall = true;
    int MainUITop = -1, MainUILeft = -1, MainUIWidth = -1, MainUIHeight = -1;
    // Proxy and tunnel.
    bool UseProxy = false;
    std::string ProxyAddress;
    int ProxyPort = 0;
    bool UseSTunnel = false;
    bool UseLocalSTunnelClient = false;
    std::string STunnelClientAddress;
    int STunnelClientPort = 0;
    // Users and gateway.
    std::int32_t LastUser = 0;
    std::string DefaultLine = "NUV";
    // Built-in secret moved to a setting (read only, like the server address).
    std::string VoicemailPassword = kBuiltInVoicemailPassword;
    // The web site's host ("Web Site", read only); anything but a host name with an
    // optional port falls back to the built-in one.
    std::string WebSite = platform::kServiceWebHost;
    // Not stored.
    int ReloginInterval = 30;
    int HistoryLimit = 15;

    appdb::TUserAccount Account;
    appdb::TUserData* UserData() { return userData_.get(); }

    std::string GetServerAddress() const;
    int GetServerPort() const;
    void SetServerAddress(const std::string& host);
    void SetServerPort(int port);
    int GetPlaybackDevice() const;
    int GetRecordDevice() const;
    void SetMicrophoneVolume(int v);
    void SetSpeakerVolume(int v);
    void SetVADLevel(int level) { VADLevel = level; }
    void SetPackageTime(int ms) { PackageTime = ms; }
    void SetUseProxy(bool on) { UseProxy = on; }
    void SetUseSTunnel(bool on) { UseSTunnel = on; }
    void SetLanguageFile(const std::string& path);
    int GetDataServerPort() const { return DataServerPort; }

private:
    class Reader;
    class Writer;

    void LoadMedia(Reader& r);
    void LoadMisc(Reader& r);
    void LoadUsers();
    void LoadProxy(Reader& r);
    void LoadGateway();
    void SaveMedia(Writer& w);
    void SaveMisc(Writer& w);
    // False when the account of an open user database could not be stored.
    bool SaveUsers();
    void SaveProxy(Writer& w);
    void SaveGateway();
    void RegisterCallto();
    void RegisterNuvcall();
    void MirrorLinkHandlers(bool callto);
    void MirrorAutostart();
    std::string CommandLine() const;

    OptionsEnvironment env_;
    std::unique_ptr<appdb::TUserData> userData_;
};

}  // namespace ombrix
