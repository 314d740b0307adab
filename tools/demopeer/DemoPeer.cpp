// The demo's someone to talk to: logs in to the local service as a demo
// account, tells the others it is online, answers every call by itself and
// sends back what it hears after a short delay, through an echo sound device
// of its own; every chat message it receives goes back into its session after
// the same delay.
//
//   ombrix-demo-peer NUMBER PASSWORD [DELAY_MS]
// Ends on SIGINT or SIGTERM (logging out first).
#include <pthread.h>
#include <signal.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "morvandel/Morvandel.h"
#include "platform/sound/Sound.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace snd = platform::sound;

std::atomic<bool> g_incoming{false};
std::atomic<bool> g_loggedIn{false};
int32_t g_ownNumber = 0;

constexpr uint8_t kOnline = 1;

bool Offline(uint8_t state) {
    return state == 0 || state == 8;
}

// A chat message to send back once `due` has come.
struct Echo {
    Clock::time_point due;
    uint8_t sessionId[16];
    int32_t languageId = 0;
    uint8_t isWide = 0;
    std::string fontName;
    uint16_t fontSize = 0;
    int32_t fontColor = 0;
    uint8_t fontStyle = 0;
    std::vector<uint8_t> text;  // with a two-byte terminator, whatever the width
};

// Filled by the library's threads, emptied by the main loop: the library's
// functions are never called from inside its own callback.
struct Work {
    std::mutex mutex;
    std::deque<int32_t> presenceReplies;
    std::deque<Echo> echoes;
    std::set<int32_t> online;  // who was last heard as online
    std::vector<std::array<uint8_t, 16>> abandoned;
    std::chrono::milliseconds delay{700};
};
Work g_work;

template <typename T>
bool ReadRecord(const void* data, int32_t len, T& out) {
    if (data == nullptr || len < static_cast<int32_t>(sizeof(T))) return false;
    std::memcpy(&out, data, sizeof(T));
    return true;
}

void OnFriendStatus(const TFriendStatusRec& rec) {
    // Copied out of the packed record, whose fields are not aligned.
    const int32_t number = rec.Number;
    if (number == g_ownNumber) return;
    std::lock_guard lock(g_work.mutex);
    // A question gets an answer; so does a newcomer's greeting, which asks none.
    const bool newcomer = !Offline(rec.State) && g_work.online.insert(number).second;
    if (Offline(rec.State)) g_work.online.erase(number);
    if (rec.ReplyWanted != 0 || newcomer) g_work.presenceReplies.push_back(number);
}

void OnChatMessage(const TChatMessageInfo& m) {
    if (m.Sender == g_ownNumber || m.Kind != 1) return;
    Echo e;
    std::memcpy(e.sessionId, m.SessionId, sizeof e.sessionId);
    e.languageId = m.LanguageId;
    e.isWide = m.IsWide;
    if (m.FontName != nullptr) e.fontName = m.FontName;
    e.fontSize = m.FontSize;
    e.fontColor = m.FontColor;
    e.fontStyle = m.FontStyle;
    const auto* text = static_cast<const uint8_t*>(m.Text);
    if (text != nullptr) e.text.assign(text, text + m.TextLen);
    e.text.push_back(0);
    e.text.push_back(0);
    std::lock_guard lock(g_work.mutex);
    e.due = Clock::now() + g_work.delay;
    g_work.echoes.push_back(std::move(e));
}

void OnEvent(int32_t id, const void* data, int32_t len) {
    if (id == LE_WaitLocalAnswer) g_incoming = true;
    if (id == LE_LoginSuccess) g_loggedIn = true;
    if (id == LE_Logout || id == LE_LoginFail) g_loggedIn = false;
    if (id == CE_FriendStatus) {
        TFriendStatusRec rec;
        if (ReadRecord(data, len, rec)) OnFriendStatus(rec);
    } else if (id == CE_ChatMessage) {
        TChatMessageInfo m;
        if (ReadRecord(data, len, m)) OnChatMessage(m);
    } else if (id == CE_MessageResult) {
        // 0: the receiver stored the echo and said so.
        TMessageResultRec rec;
        if (ReadRecord(data, len, rec)) std::printf("result %d %d\n", rec.Sequence, rec.Result);
    } else if (id == CE_MemberLeft) {
        // Alone in a session of two: leave it too.
        TMemberLeftRec rec;
        if (ReadRecord(data, len, rec)) {
            std::array<uint8_t, 16> sid;
            std::memcpy(sid.data(), rec.SessionId, sid.size());
            std::lock_guard lock(g_work.mutex);
            g_work.abandoned.push_back(sid);
        }
    }
    std::printf("event %d\n", id);
    std::fflush(stdout);
}

// Presence answers, due echoes and abandoned sessions, on the main loop.
void DoWork() {
    std::deque<int32_t> replies;
    std::vector<Echo> due;
    std::vector<std::array<uint8_t, 16>> abandoned;
    {
        std::lock_guard lock(g_work.mutex);
        replies.swap(g_work.presenceReplies);
        abandoned.swap(g_work.abandoned);
        const auto now = Clock::now();
        while (!g_work.echoes.empty() && g_work.echoes.front().due <= now) {
            due.push_back(std::move(g_work.echoes.front()));
            g_work.echoes.pop_front();
        }
    }
    for (int32_t number : replies)
        std::printf("presence %d %d\n", number, JX_StatusNotify(kOnline, number, 0));
    for (const Echo& e : due) {
        const int32_t r =
            JX_SendChatMessage(e.sessionId, 1, e.languageId, e.isWide, e.fontName.c_str(),
                               e.fontSize, e.fontColor, e.fontStyle, e.text.data());
        std::printf("echo %d\n", r);
    }
    for (const auto& sid : abandoned) JX_SecedeSession(sid.data());
    std::fflush(stdout);
}

void OnLog(int32_t, const char* text) {
    if (std::getenv("DEMO_PEER_LOG")) std::fprintf(stderr, "%s\n", text);
}

// What the speaker plays comes back from the microphone `delay` later.
struct EchoLine {
    std::mutex mutex;
    std::deque<int16_t> samples;
    std::size_t delaySamples = 0;
};

// Keeps a stream at real-time pace.
class Pace {
public:
    explicit Pace(int rate) : rate_(rate) {}
    void Advance(std::size_t frames) {
        frames_ += frames;
        std::this_thread::sleep_until(start_ +
                                      std::chrono::microseconds(frames_ * 1000000 / rate_));
    }

private:
    int rate_;
    Clock::time_point start_ = Clock::now();
    std::uint64_t frames_ = 0;
};

class EchoPlayback : public snd::PlaybackStream {
public:
    EchoPlayback(std::shared_ptr<EchoLine> line, snd::Format f)
        : line_(std::move(line)), format_(f), pace_(f.sampleRate) {}
    bool write(std::span<const int16_t> s) override {
        if (stopped_) return false;
        {
            std::lock_guard lock(line_->mutex);
            line_->samples.insert(line_->samples.end(), s.begin(), s.end());
            // Never more than two seconds behind.
            const std::size_t cap =
                static_cast<std::size_t>(format_.sampleRate * format_.channels) * 2 +
                line_->delaySamples;
            while (line_->samples.size() > cap) line_->samples.pop_front();
        }
        pace_.Advance(s.size() / static_cast<std::size_t>(format_.channels));
        return !stopped_;
    }
    void drain() override {}
    void interrupt() override { stopped_ = true; }
    snd::Format format() const override { return format_; }

private:
    std::shared_ptr<EchoLine> line_;
    snd::Format format_;
    Pace pace_;
    std::atomic<bool> stopped_{false};
};

class EchoCapture : public snd::CaptureStream {
public:
    EchoCapture(std::shared_ptr<EchoLine> line, snd::Format f)
        : line_(std::move(line)), format_(f), pace_(f.sampleRate) {}
    size_t read(std::span<int16_t> out) override {
        if (stopped_) return 0;
        pace_.Advance(out.size() / static_cast<std::size_t>(format_.channels));
        std::lock_guard lock(line_->mutex);
        if (line_->samples.size() >= line_->delaySamples + out.size()) {
            for (auto& v : out) {
                v = line_->samples.front();
                line_->samples.pop_front();
            }
        } else {
            std::fill(out.begin(), out.end(), int16_t{0});
        }
        return stopped_ ? 0 : out.size();
    }
    void interrupt() override { stopped_ = true; }
    snd::Format format() const override { return format_; }

private:
    std::shared_ptr<EchoLine> line_;
    snd::Format format_;
    Pace pace_;
    std::atomic<bool> stopped_{false};
};

class EchoSound : public snd::SoundSystem {
public:
    explicit EchoSound(int delayMs) : delayMs_(delayMs) {}
    std::string backendName() const override { return "echo"; }
    std::vector<snd::DeviceInfo> devices(snd::Direction) const override {
        return {{0, "Echo", 0, 0}};
    }
    std::unique_ptr<snd::PlaybackStream> openPlayback(int, snd::Format f, std::string*) override {
        return std::make_unique<EchoPlayback>(Line(f), f);
    }
    std::unique_ptr<snd::CaptureStream> openCapture(int, snd::Format f, std::string*) override {
        return std::make_unique<EchoCapture>(Line(f), f);
    }

private:
    std::shared_ptr<EchoLine> Line(snd::Format f) {
        std::lock_guard lock(mutex_);
        if (!line_) line_ = std::make_shared<EchoLine>();
        std::lock_guard lineLock(line_->mutex);
        line_->delaySamples = static_cast<std::size_t>(f.sampleRate) *
                              static_cast<std::size_t>(f.channels) *
                              static_cast<std::size_t>(delayMs_) / 1000;
        return line_;
    }
    int delayMs_;
    std::mutex mutex_;
    std::shared_ptr<EchoLine> line_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: ombrix-demo-peer NUMBER PASSWORD [DELAY_MS]\n");
        return 2;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::atomic<bool> quit{false};
    std::thread waiter([&] {
        int sig = 0;
        sigwait(&set, &sig);
        quit = true;
    });

    const int delay = argc > 3 ? std::atoi(argv[3]) : 700;
    snd::setSoundSystem(std::make_shared<EchoSound>(delay));
    const int32_t number = std::atoi(argv[1]);
    g_ownNumber = number;
    g_work.delay = std::chrono::milliseconds(delay);
    uint8_t key[16];
    JX_ConvertKey(argv[2], key, static_cast<int32_t>(std::strlen(argv[2])));
    JX_ClientCallInit(&OnEvent, &OnLog);
    auto nextLogin = Clock::now();
    bool codecsSet = false;
    while (!quit) {
        if (g_loggedIn && !codecsSet) {
            // After the login the line pool exists: the program's codecs, with SRTP.
            for (uint8_t codec : {1, 2, 3, 16, 17}) JX_SetCodecOn(codec, 20, 0, 1);
            // Echo cancelling would take the echo away, noise control a steady tone.
            for (int32_t sw : {0, 1, 3}) JX_SetVoiceEngineParam(sw, 0, 0);
            JX_SetMicrophoneVolume(100);
            JX_SetSpeakerVolume(100);
            // Everyone hears that bob is here, and who is online answers.
            std::printf("announce %d\n", JX_StatusNotify(kOnline, -1, 1));
            std::fflush(stdout);
            codecsSet = true;
        }
        if (!g_loggedIn) {
            codecsSet = false;
            std::lock_guard lock(g_work.mutex);
            g_work.online.clear();
            g_work.echoes.clear();
        }
        if (g_loggedIn) DoWork();
        if (!g_loggedIn && Clock::now() >= nextLogin) {
            const int32_t r = JX_RASLogin2(0, nullptr, 0, 60, number, key, nullptr);
            std::printf("login %d\n", r);
            std::fflush(stdout);
            nextLogin = Clock::now() + std::chrono::seconds(5);
        }
        if (g_incoming.exchange(false)) {
            // A moment of ringing, then the answer.
            std::this_thread::sleep_for(std::chrono::milliseconds(800));
            std::printf("answer %d\n", JX_AnswerCall(1));
            std::fflush(stdout);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (g_loggedIn) JX_StatusNotify(0, -1, 0);
    JX_RASLogout();
    JX_ClientCallUninit();
    waiter.join();
    return 0;
}
