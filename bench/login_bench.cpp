// Median time from JX_RASLogin2 to event 1 over 100 logins on loopback
// (goal: below 5 ms). Prints figures; asserts nothing.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "Settings.h"
#include "localservice/local_service.h"
#include "morvandel/Morvandel.h"

namespace {

// Times how long a login against a service started on loopback takes to produce event 1, over 100
// iterations. The library calls OnEvent, which records each event id under the mutex and wakes
// WaitFor; WaitFor blocks up to 10 s for one id, then clears the list. Each iteration logs in,
// waits for event 1, records the elapsed time, then logs out and waits for event 3. Median and
// 90th percentile come from the sorted times.
std::mutex g_mu;
std::condition_variable g_cv;
std::vector<int32_t> g_events;

void OnEvent(int32_t id, const void*, int32_t) {
    std::lock_guard lk(g_mu);
    g_events.push_back(id);
    g_cv.notify_all();
}

void OnLog(int32_t, const char*) {}

bool WaitFor(int32_t id) {
    std::unique_lock lk(g_mu);
    bool ok = g_cv.wait_for(lk, std::chrono::seconds(10), [&] {
        return std::find(g_events.begin(), g_events.end(), id) != g_events.end();
    });
    // The list is cleared on success and on timeout alike, so ids left over from one wait never
    // satisfy the next.
    g_events.clear();
    return ok;
}

void BM_LoginToEvent1(benchmark::State& state) {
    auto cfg = localservice::ParseConfig("[account]\nnumber = 10001\npassword = alice\n");
    localservice::LocalService svc(*cfg.config);
    svc.Start("127.0.0.1");
    char tmpl[] = "/tmp/morvandel-benchXXXXXX";
    // If mkdtemp fails, /tmp/ itself becomes the app directory.
    std::string dir = mkdtemp(tmpl) ? std::string(tmpl) + "/" : "/tmp/";
    morvandel::Settings s;
    s.locator1 = {"127.0.0.1", svc.LocatorPort()};
    s.locator2 = {};
    s.appDir = dir;
    morvandel::SetSettings(s);
    JX_ClientCallInit(&OnEvent, &OnLog);
    uint8_t key[16];
    JX_ConvertKey("alice", key, 5);

    std::vector<double> ms;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        JX_RASLogin2(0, nullptr, 0, 60, 10001, key, nullptr);
        if (!WaitFor(1)) {
            state.SkipWithError("no event 1");
            break;
        }
        auto t1 = std::chrono::steady_clock::now();
        double elapsed = std::chrono::duration<double>(t1 - t0).count();
        state.SetIterationTime(elapsed);
        ms.push_back(elapsed * 1000.0);
        JX_RASLogout();
        // The result is ignored, so a missing event 3 costs up to 10 s but does not stop the run.
        WaitFor(3);
    }
    JX_ClientCallUninit();
    svc.Stop();
    ::unlink((dir + "Proxy.dat").c_str());
    ::rmdir(dir.c_str());
    if (!ms.empty()) {
        std::sort(ms.begin(), ms.end());
        state.counters["median_ms"] = ms[ms.size() / 2];
        // With 100 samples this reads index 90 of the sorted list, and the median reads index 50.
        state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
    }
}
BENCHMARK(BM_LoginToEvent1)->Iterations(100)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
