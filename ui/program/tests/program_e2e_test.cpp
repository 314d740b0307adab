// The real program, off screen, against the local service with the answering
// demo peer: it starts, logs in by alias, shows the logged-in page with the
// user's number, sees the peer online, chats with it and reads its echo (which
// it acknowledges once stored),
// calls the peer and hears its echo of the microphone tone,
// writes a picture of every window, and ends through the exit
// command (logging out first).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "AudioAnalysis.h"
#include "platform/process.h"
#include "testsupport/FreePort.h"
#include "testsupport/TempDir.h"
#include "testsupport/WaitFor.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class ProgramE2E : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string tmpl = ombrix::testsupport::MakeTempFolder("ombrixe2e");
        dir_ = tmpl;
        for (const char* d : {"home", "config", "data", "registry", "run", "shots"})
            fs::create_directories(dir_ / d);
        fs::permissions(dir_ / "run", fs::perms::owner_all);
        // Locator, data server, signalling, relay and media: picked together so that they differ.
        const auto ports = ombrix::testsupport::FreeServicePorts(5);
        ASSERT_EQ(ports.size(), 5u);
        locator_ = ports[0];
        data_ = ports[1];
        media_ = ports[4];
        std::string conf = ReadAll(OMBRIX_DEMO_ACCOUNTS);
        conf = std::regex_replace(conf, std::regex("locator_port = \\d+"),
                                  "locator_port = " + std::to_string(locator_));
        conf = std::regex_replace(conf, std::regex("signalling_port = \\d+"),
                                  "signalling_port = " + std::to_string(ports[2]));
        conf = std::regex_replace(conf, std::regex("dataserver_port = \\d+"),
                                  "dataserver_port = " + std::to_string(data_));
        conf = std::regex_replace(conf, std::regex("\\nport = \\d+"),
                                  "\nport = " + std::to_string(ports[3]));
        std::ofstream(dir_ / "localservice.conf") << conf;
        char reg[512];
        std::snprintf(reg, sizeof reg,
                      "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Tarv1511\\Ombrix\\1.0]\n"
                      "\"DataServer Port\"=dword:%08x\n\"UILanguageFile\"=\"English.lang\"\n"
                      // Calls on sound device 1; the tones move there too once logged in.
                      "\"Playback Device\"=dword:00000001\n\"Record Device\"=dword:00000001\n"
                      // A steady test tone would be taken for noise.
                      "\"AEC Enabled\"=dword:00000000\n\"NoiseSupress Enabled\"=dword:00000000\n"
                      // G.711 only: the speaker file is then 8 kHz, as the analysis reads it.
                      "\"Selected Voice Codecs\"=dword:00000003\n",
                      data_);
        std::ofstream(dir_ / "registry" / "registry.reg") << reg;
    }
    void TearDown() override {
        if (peer_) peer_->Terminate(), peer_->WaitFor(20s);
        if (service_) service_->Terminate(), service_->WaitFor(20s);
        if (!HasFailure()) fs::remove_all(dir_);
    }
    platform::ChildProcess Start(std::vector<std::string> argv, const std::string& out) {
        platform::SpawnOptions o;
        o.outputFile = (dir_ / out).string();
        argv.insert(argv.begin(), "/usr/bin/env");
        auto child = platform::Spawn(argv, o);
        EXPECT_TRUE(child.has_value());
        return std::move(*child);
    }

    fs::path dir_;
    int locator_ = 0;
    int data_ = 0;
    int media_ = 0;
    std::optional<platform::ChildProcess> service_, peer_;
};

TEST_F(ProgramE2E, LogsInByAliasChatsWithAndCallsTheAnsweringPeerAndExits) {
    const std::string locator = "MORVANDEL_LOCATOR1=127.0.0.1:" + std::to_string(locator_);
    service_ = Start({OMBRIX_LOCALSERVICE, "--config", (dir_ / "localservice.conf").string(),
                      "--media-port", std::to_string(media_)},
                     "localservice.log");
    ASSERT_TRUE(ombrix::testsupport::WaitFor(
        [&] {
            return ReadAll(dir_ / "localservice.log").find("Locator, listening") !=
                   std::string::npos;
        },
        60s))
        << ReadAll(dir_ / "localservice.log");
    // Media below the system's port-0 range, at a place of this run's own, clear of
    // the fixed ports other tests take. The peer and the program search from the same
    // port, as two programs on one host do.
    const std::string firstPort =
        "MORVANDEL_MEDIA_FIRST_PORT=" + std::to_string(20000 + (getpid() % 2500) * 4);
    peer_ = Start({locator, firstPort, OMBRIX_DEMO_PEER, "10002", "bob", "300"}, "peer.log");
    ASSERT_TRUE(ombrix::testsupport::WaitFor(
        [&] { return ReadAll(dir_ / "peer.log").find("event 1\n") != std::string::npos; }, 60s))
        << ReadAll(dir_ / "peer.log");

    ASSERT_TRUE(voicetest::WriteTone((dir_ / "mic.wav").string(), 1000, 40));
    const std::string d = dir_.string();
    // One run of the program; returns how long it heard the echo.
    auto attempt = [&](std::string& detail) -> double {
        fs::remove(dir_ / "heard.wav");
        fs::remove(dir_ / "spk.wav");
        platform::ChildProcess program = Start(
            {"QT_QPA_PLATFORM=offscreen", "HOME=" + d + "/home", "XDG_CONFIG_HOME=" + d + "/config",
             "XDG_DATA_HOME=" + d + "/data", "XDG_RUNTIME_DIR=" + d + "/run",
             "OMBRIX_CONFIG_DIR=" + d + "/registry", locator, firstPort,
             "OMBRIX_SCREENSHOTS=" + d + "/shots", "OMBRIX_SCREENSHOT_LOGIN=alice:alice",
             "OMBRIX_SCREENSHOT_CALL=10002", "OMBRIX_SCREENSHOT_TALK_MS=4000", "OMBRIX_SOUND=wav",
             "OMBRIX_SOUND_LOOP=1", "OMBRIX_SOUND_WAV_IN=" + d + "/mic.wav;" + d + "/mic.wav",
             "OMBRIX_SOUND_WAV_OUT=" + d + "/tones.wav;" + d + "/spk.wav", OMBRIX_DEMO_PROGRAM},
            "program.out");
        // The speaker file is started afresh whenever its device reopens (the tones after
        // the call do): keep the longest copy seen while the program runs.
        std::uintmax_t longest = 0;
        std::optional<int> status;
        const auto end = std::chrono::steady_clock::now() + 180s;
        while (!(status = program.WaitFor(100ms)) && std::chrono::steady_clock::now() < end) {
            std::error_code ec;
            const auto size = fs::file_size(dir_ / "spk.wav", ec);
            if (!ec && size > longest) {
                fs::copy_file(dir_ / "spk.wav", dir_ / "heard.wav",
                              fs::copy_options::overwrite_existing, ec);
                if (!ec) longest = size;
            }
        }
        if (!status) {
            ADD_FAILURE() << "still running";
            return 0.0;
        }
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
            << ReadAll(dir_ / "program.out");

        for (const char* shot :
             {"main-logged-out", "main-logged-in", "main-in-call", "history", "balance", "options",
              "options-advanced", "about", "message", "tune-wizard", "key-learning",
              "menu-menuItemFile", "menu-menuItemTools", "friends-group-view", "friends-list-view",
              "chat-window"}) {
            EXPECT_TRUE(fs::exists(dir_ / "shots" / (std::string(shot) + ".png"))) << shot;
        }

        // The peer showed online in the friend tree (else no chat opens) and its
        // echo of the chat message reached the chat window.
        EXPECT_NE(ReadAll(dir_ / "program.out").find("screenshot tour: chat answered"),
                  std::string::npos)
            << ReadAll(dir_ / "program.out") << ReadAll(dir_ / "peer.log");
        EXPECT_NE(ReadAll(dir_ / "peer.log").find("echo 0\n"), std::string::npos)
            << ReadAll(dir_ / "peer.log");
        // The program stored the echo and only then acknowledged it: the receipt made the
        // whole way from the call client through the line thread, the plug-in and its
        // history back to the call client.
        EXPECT_TRUE(std::regex_search(ReadAll(dir_ / "peer.log"), std::regex("result \\d+ 0\n")))
            << ReadAll(dir_ / "peer.log");

        // The peer's echo of the microphone's tone came back to the speaker: in the
        // longest copy taken during the call, or in the file as the call left it.
        double heard = 0;
        for (const char* file : {"heard.wav", "spk.wav"}) {
            voicetest::ToneReport report;
            if (voicetest::AnalyseTone((dir_ / file).string(), 1000, report)) {
                heard = std::max(heard, report.toneSeconds);
                detail += std::string(file) + ": tone " + std::to_string(report.toneSeconds) +
                          " s, loud " + std::to_string(report.loudSeconds) + " of " +
                          std::to_string(report.totalSeconds) + " s; ";
            }
        }

        return heard;
    };
    std::string detail;
    const double heard = attempt(detail);
    RecordProperty("echo_heard_seconds", std::to_string(heard));
    EXPECT_GT(heard, 1.0) << "the echo was not heard: " << detail;

    // The service saw the call by alias's number, then the logout before the end.
    const std::string service = ReadAll(dir_ / "localservice.log");
    const auto registered = service.find("10001 registered");
    const auto call = service.find("10001 -> 10002 admitted");
    const auto logout = service.find("10001 unregistered", call == std::string::npos ? 0 : call);
    EXPECT_NE(registered, std::string::npos) << service;
    EXPECT_NE(call, std::string::npos) << service;
    EXPECT_NE(logout, std::string::npos) << service;
}

}  // namespace
