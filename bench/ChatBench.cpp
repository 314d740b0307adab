// Two call-client endpoints in one session on loopback, the local service relaying.
// Each iteration sends a batch of messages from A and waits until B has them all.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Endpoints.h"
#include "chat/ChatEvents.h"
#include "chat/ChatGlue.h"
#include "localservice/chat_relay.h"
#include "morvandel/Morvandel.h"
#include "testsupport/TempDir.h"
#include "testsupport/WaitFor.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace morvandel;
using namespace morvandel::chat;

// Messages per throughput iteration; each iteration waits until g_received has risen by this many.
constexpr int kBatch = 1000;

// Events seen by one endpoint: ids only grows, and WaitEvent scans it from a caller-held cursor,
// so each recorded event satisfies at most one wait.
struct Side {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<int32_t> ids;
};
// Globals because the endpoint callbacks are plain function pointers that carry no context of
// their own.
Side g_a, g_b;

// Send times by message number; B stamps the arrival of each.
std::vector<Clock::time_point> g_sent;
// One figure in microseconds per delivered message whose number indexes g_sent; g_latMu guards
// both vectors, since OnB reads g_sent while the benchmark grows it.
std::vector<double> g_latencyUs;
// Counts every chat message B receives, parsed or not; the waits compare it against the count
// before sending plus the number sent.
std::atomic<int> g_received{0};
std::mutex g_latMu;

void Record(Side& s, int32_t id) {
    std::lock_guard lk(s.mu);
    s.ids.push_back(id);
    s.cv.notify_all();
}

// Per-message result events are not recorded, so a batch of sends does not fill g_a.ids.
void OnA(int32_t id, const void*, int32_t) {
    if (id != CE_MessageResult) Record(g_a, id);
}

// The number at the front of the text indexes g_sent, because strtoul stops at the space: "42
// hello from A" gives 42. A number past g_sent still counts as received but adds no latency.
void OnB(int32_t id, const void* data, int32_t len) {
    if (id == CE_ChatMessage && len == int32_t(sizeof(TChatMessageInfo))) {
        const auto now = Clock::now();
        TChatMessageInfo info;
        std::memcpy(&info, data, sizeof info);
        const char* text = static_cast<const char*>(info.Text);
        if (text) {
            size_t n = std::strtoul(text, nullptr, 10);
            std::lock_guard lk(g_latMu);
            if (n < g_sent.size())
                g_latencyUs.push_back(
                    std::chrono::duration<double, std::micro>(now - g_sent[n]).count());
        }
        // The counter rises before g_b.mu is taken, and the waiters test it under that mutex, so
        // this notify cannot fall between their test and their wait.
        g_received.fetch_add(1);
        std::lock_guard lk(g_b.mu);
        g_b.cv.notify_all();
        return;
    }
    Record(g_b, id);
}

void NoLog(int32_t, const char*) {}

// Looks for id at or after from and moves from past the match, so waiting twice for the same id
// needs two events; returns false when WaitFor gives up.
bool WaitEvent(Side& s, int32_t id, size_t& from) {
    std::unique_lock lk(s.mu);
    return ombrix::testsupport::WaitFor(lk, s.cv, [&] {
        for (size_t i = from; i < s.ids.size(); ++i)
            if (s.ids[i] == id) {
                from = i + 1;
                return true;
            }
        return false;
    });
}

// One relaying service and two logged-in endpoints, with a session that A creates and B is invited
// to; ok turns true only after the last expected event arrives, and every early return leaves it
// false.
struct World {
    std::unique_ptr<localservice::LocalService> svc;
    std::unique_ptr<TEndpoint> a, b;
    std::array<uint8_t, 16> session{};
    std::string dirA, dirB;
    bool ok = false;

    World() {
        InstallChat();
        auto cfg = localservice::ParseConfig(
            "[account]\nnumber = 10001\npassword = alice\n"
            "[account]\nnumber = 10002\npassword = bob\n");
        svc = std::make_unique<localservice::LocalService>(*cfg.config);
        localservice::InstallChatRelay(*svc);
        svc->Start("127.0.0.1");
        dirA = MakeDir();
        dirB = MakeDir();
        a = std::make_unique<TEndpoint>(&OnA, &NoLog, 1, SettingsFor(dirA));
        b = std::make_unique<TEndpoint>(&OnB, &NoLog, 1, SettingsFor(dirB));
        // Each endpoint's cursor carries across all steps, so each wait only sees events after the
        // previous step's.
        size_t fa = 0, fb = 0;
        uint8_t ka[16], kb[16];
        JX_ConvertKey("alice", ka, 5);
        JX_ConvertKey("bob", kb, 3);
        if (a->Login(false, false, "", 0, 60, 10001, ka, u"") != 0 || !WaitEvent(g_a, 1, fa))
            return;
        if (b->Login(false, false, "", 0, 60, 10002, kb, u"") != 0 || !WaitEvent(g_b, 1, fb))
            return;
        a->Chat()->CreateSession(session.data());
        if (!WaitEvent(g_a, CE_SessionCreated, fa)) return;
        a->Chat()->InviteFriend(session.data(), 10002);
        ok = WaitEvent(g_a, CE_InviteResult, fa) && WaitEvent(g_b, CE_SessionInvited, fb);
    }
    ~World() {
        a->Shutdown();
        b->Shutdown();
        svc->Stop();
        for (const auto& d : {dirA, dirB}) {
            ::unlink((d + "Proxy.dat").c_str());
            ::rmdir(d.c_str());
        }
    }
    Settings SettingsFor(const std::string& dir) {
        Settings s;
        // Only the local service's locator; the second one stays empty.
        s.locator1 = {"127.0.0.1", svc->LocatorPort()};
        s.locator2 = {};
        s.appDir = dir;
        return s;
    }
    static std::string MakeDir() { return ombrix::testsupport::MakeTempFolder("chat-bench") + "/"; }
};

// Copies the figures under the lock and ranks the copy with nth_element. With 200 samples the
// median is the element at index 100 and the 99th percentile the one at index 198.
void ReportLatency(benchmark::State& state) {
    std::vector<double> lat;
    {
        std::lock_guard lk(g_latMu);
        lat = g_latencyUs;
    }
    if (lat.empty()) return;
    std::nth_element(lat.begin(), lat.begin() + long(lat.size() / 2), lat.end());
    state.counters["median_latency_us"] = lat[lat.size() / 2];
    std::nth_element(lat.begin(), lat.begin() + long(lat.size() * 99 / 100), lat.end());
    state.counters["p99_latency_us"] = lat[lat.size() * 99 / 100];
}

// Built once on first use and shared by both benchmarks, so logins and session setup run once, and
// g_sent keeps growing across them so message numbers never repeat.
World& TheWorld() {
    static World w;
    return w;
}

// Messages per second: batches sent back to back, each waited for whole. (The
// latency of a message in a batch is mostly its wait behind the others.)
void BM_ChatThroughLocalService(benchmark::State& state) {
    World& w = TheWorld();
    {
        std::lock_guard lk(g_latMu);
        g_latencyUs.clear();
    }
    if (!w.ok) {
        state.SkipWithError("login or session setup failed");
        return;
    }
    int64_t total = 0;
    for (auto _ : state) {
        // Numbering continues from earlier sends: a second batch sends "1000 hello from A" through
        // "1999 hello from A".
        const int base = int(g_sent.size());
        {
            std::lock_guard lk(g_latMu);
            // g_sent is resized before any send, so OnB can find every number of this batch.
            g_sent.resize(size_t(base + kBatch));
        }
        const int target = g_received.load() + kBatch;
        for (int i = 0; i < kBatch; ++i) {
            const std::string text = std::to_string(base + i) + " hello from A";
            {
                std::lock_guard lk(g_latMu);
                g_sent[size_t(base + i)] = Clock::now();
            }
            w.a->Chat()->SendChatMessage(w.session.data(), 1, 936, false, "Arial", 10, 0, 0, text,
                                         u"", 0);
        }
        std::unique_lock lk(g_b.mu);
        // The whole batch gets 60 seconds, after which the benchmark stops with an error.
        if (!g_b.cv.wait_for(lk, std::chrono::seconds(60),
                             [&] { return g_received.load() >= target; })) {
            state.SkipWithError("messages lost");
            return;
        }
        // Only batches received in full are counted as items.
        total += kBatch;
    }
    state.SetItemsProcessed(total);
}
BENCHMARK(BM_ChatThroughLocalService)->Unit(benchmark::kMillisecond)->UseRealTime();

// Delivery latency of one message at a time, nothing else in flight.
void BM_ChatDeliveryLatency(benchmark::State& state) {
    World& w = TheWorld();
    {
        std::lock_guard lk(g_latMu);
        g_latencyUs.clear();
    }
    if (!w.ok) {
        state.SkipWithError("login or session setup failed");
        return;
    }
    for (auto _ : state) {
        const int target = g_received.load() + 1;
        size_t n;
        {
            std::lock_guard lk(g_latMu);
            // n is this message's number and its slot in g_sent.
            n = g_sent.size();
            g_sent.push_back(Clock::now());
        }
        w.a->Chat()->SendChatMessage(w.session.data(), 1, 936, false, "Arial", 10, 0, 0,
                                     std::to_string(n) + " ping", u"", 0);
        std::unique_lock lk(g_b.mu);
        if (!g_b.cv.wait_for(lk, std::chrono::seconds(10),
                             [&] { return g_received.load() >= target; })) {
            state.SkipWithError("message lost");
            return;
        }
    }
    // One message per iteration.
    state.SetItemsProcessed(state.iterations());
    ReportLatency(state);
}
BENCHMARK(BM_ChatDeliveryLatency)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
