// Median time from JX_RASLogin2 to event 1 over 100 logins on loopback
// (goal: below 5 ms), and the first login of fresh processes, as at every program start
// (goal: below 10 ms). Prints figures; asserts nothing.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <limits.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Settings.h"
#include "localservice/local_service.h"
#include "morvandel/Morvandel.h"
#include "testsupport/PipedProcess.h"
#include "testsupport/TempDir.h"
#include "testsupport/WaitFor.h"

namespace {

// g_events holds every event id delivered since the last wait. g_mu guards it, and g_cv wakes
// WaitEvent when OnEvent adds one.
std::mutex g_mu;
std::condition_variable g_cv;
std::vector<int32_t> g_events;

void OnEvent(int32_t id, const void*, int32_t) {
    std::lock_guard lk(g_mu);
    g_events.push_back(id);
    g_cv.notify_all();
}

// Log lines from the call client are discarded, so they do not disturb the timing.
void OnLog(int32_t, const char*) {}

// Returns whether id arrived, i.e. false if testsupport::WaitFor gives up. Either way every
// recorded event is cleared, so the next wait only sees events that come after it.
bool WaitEvent(int32_t id) {
    std::unique_lock lk(g_mu);
    const bool ok = ombrix::testsupport::WaitFor(lk, g_cv, [&] {
        return std::find(g_events.begin(), g_events.end(), id) != g_events.end();
    });
    g_events.clear();
    return ok;
}

void BM_LoginToEvent1(benchmark::State& state) {
    // The account number and password here must match the 10001 and "alice" passed to
    // JX_ConvertKey and JX_RASLogin2 below.
    auto cfg = localservice::ParseConfig("[account]\nnumber = 10001\npassword = alice\n");
    localservice::LocalService svc(*cfg.config);
    svc.Start("127.0.0.1");
    std::string dir = ombrix::testsupport::MakeTempFolder("morvandel-bench") + "/";
    morvandel::Settings s;
    s.locator1 = {"127.0.0.1", svc.LocatorPort()};
    // The second locator is left empty, so the client only has the local service's locator.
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
        if (!WaitEvent(1)) {
            state.SkipWithError("no event 1");
            break;
        }
        auto t1 = std::chrono::steady_clock::now();
        double elapsed = std::chrono::duration<double>(t1 - t0).count();
        // With UseManualTime, only the span from JX_RASLogin2 to event 1 counts as iteration time.
        // The logout and its wait are left out.
        state.SetIterationTime(elapsed);
        ms.push_back(elapsed * 1000.0);
        JX_RASLogout();
        // Waits for event 3 so the next login starts logged out. A timeout here is ignored.
        WaitEvent(3);
    }
    JX_ClientCallUninit();
    svc.Stop();
    ::unlink((dir + "Proxy.dat").c_str());
    ::rmdir(dir.c_str());
    if (!ms.empty()) {
        std::sort(ms.begin(), ms.end());
        state.counters["median_ms"] = ms[ms.size() / 2];
        // With 100 iterations, index 50 is the median and index 90 the 90th percentile.
        state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
    }
}
BENCHMARK(BM_LoginToEvent1)->Iterations(100)->UseManualTime()->Unit(benchmark::kMillisecond);

struct ProcessUsage {
    double cpuSeconds = 0;
    double switches = 0;
};

// Adds user and system time. Summing the microsecond fields can pass 10^6, which the division
// handles. Voluntary and involuntary context switches are counted together as wake-ups.
ProcessUsage SelfUsage() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return {double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6,
            double(ru.ru_nvcsw + ru.ru_nivcsw)};
}

// Counts the entries of /proc/self/task, skipping "." and "..", which gives this process's thread
// count on Linux. It returns 0 if the directory cannot be opened.
int ThreadCount() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// A logged-in client that does nothing: its CPU seconds per minute, wake-ups per second and
// threads. The local service runs in this process too; its own idle cost, measured first
// in the same run, is taken off.
void BM_IdleLoggedInClient(benchmark::State& state) {
    using namespace std::chrono_literals;
    const auto window = 10s;
    auto cfg = localservice::ParseConfig("[account]\nnumber = 10001\npassword = alice\n");
    localservice::LocalService svc(*cfg.config);
    svc.Start("127.0.0.1");
    std::string dir = ombrix::testsupport::MakeTempFolder("morvandel-bench") + "/";
    morvandel::Settings s;
    s.locator1 = {"127.0.0.1", svc.LocatorPort()};
    s.locator2 = {};
    s.appDir = dir;
    morvandel::SetSettings(s);
    for (auto _ : state) {
        // Taken before the client starts, so it covers the local service's threads plus this
        // program's own.
        const int serviceThreads = ThreadCount();
        ProcessUsage u0 = SelfUsage();
        std::this_thread::sleep_for(window / 2);
        ProcessUsage u1 = SelfUsage();
        // The service alone is measured over half the window and doubled to match the full window:
        // 0.01 s of CPU in 5 s counts as 0.02 s.
        const double serviceCpu = (u1.cpuSeconds - u0.cpuSeconds) * 2;
        const double serviceSwitches = (u1.switches - u0.switches) * 2;

        JX_ClientCallInit(&OnEvent, &OnLog);
        uint8_t key[16];
        JX_ConvertKey("alice", key, 5);
        JX_RASLogin2(0, nullptr, 0, 60, 10001, key, nullptr);
        if (!WaitEvent(1)) {
            state.SkipWithError("no event 1");
            break;
        }
        std::this_thread::sleep_for(1s);  // the login's own work is over
        // The threads the logged-in client added on top of the service's.
        const int threads = ThreadCount() - serviceThreads;
        u0 = SelfUsage();
        std::this_thread::sleep_for(window);
        u1 = SelfUsage();
        JX_RASLogout();
        WaitEvent(3);
        JX_ClientCallUninit();
        const double minutes = std::chrono::duration<double>(window).count() / 60;
        const double seconds = std::chrono::duration<double>(window).count();
        // For example, 0.07 s of CPU over 10 s minus 0.02 s for the service gives 0.05 / (10/60) =
        // 0.3 s per minute. The result is clamped at 0 because the doubled service estimate can
        // exceed the measured total.
        state.counters["idle_client_cpu_s_per_min"] =
            std::max(0.0, (u1.cpuSeconds - u0.cpuSeconds - serviceCpu) / minutes);
        state.counters["idle_client_wakeups_per_s"] =
            std::max(0.0, (u1.switches - u0.switches - serviceSwitches) / seconds);
        state.counters["idle_client_threads"] = threads;
    }
    svc.Stop();
    ::unlink((dir + "Proxy.dat").c_str());
    ::rmdir(dir.c_str());
}
BENCHMARK(BM_IdleLoggedInClient)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// The first login of a fresh process: a child that starts the call client, as the program
// does at its start, and logs in once; its time from JX_RASLogin2 to event 1 on stdout.
int FirstLoginChild(int locatorPort, const char* dir) {
    morvandel::Settings s;
    s.locator1 = {"127.0.0.1", uint16_t(locatorPort)};
    s.locator2 = {};
    s.appDir = dir;
    morvandel::SetSettings(s);
    JX_ClientCallInit(&OnEvent, &OnLog);
    uint8_t key[16];
    JX_ConvertKey("alice", key, 5);
    const auto t0 = std::chrono::steady_clock::now();
    JX_RASLogin2(0, nullptr, 0, 60, 10001, key, nullptr);
    const bool ok = WaitEvent(1);
    const auto t1 = std::chrono::steady_clock::now();
    // Prints only on success, so the parent treats empty output or a nonzero exit code as a failed
    // login.
    if (ok) std::printf("%.3f\n", std::chrono::duration<double, std::milli>(t1 - t0).count());
    std::fflush(stdout);
    JX_RASLogout();
    WaitEvent(3);
    JX_ClientCallUninit();
    return ok ? 0 : 1;
}

// readlink does not write a terminating NUL, so the returned length bounds the string. Failure
// yields an empty path, and starting the child then fails.
std::string SelfPath() {
    char path[PATH_MAX] = {};
    const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    return n > 0 ? std::string(path, size_t(n)) : std::string();
}

void BM_FirstLoginFreshProcess(benchmark::State& state) {
    auto cfg = localservice::ParseConfig("[account]\nnumber = 10001\npassword = alice\n");
    localservice::LocalService svc(*cfg.config);
    svc.Start("127.0.0.1");
    const std::string dir = ombrix::testsupport::MakeTempFolder("morvandel-bench") + "/";
    std::vector<double> ms;
    for (auto _ : state) {
        auto child = ombrix::testsupport::PipedProcess::Start(
            {SelfPath(), "--first-login-child", std::to_string(svc.LocatorPort()), dir});
        std::string out;
        char buf[64];
        ssize_t n;
        while ((n = read(child.Out(), buf, sizeof(buf))) > 0) out.append(buf, size_t(n));
        if (child.Wait() != 0 || out.empty()) {
            state.SkipWithError("the child did not log in");
            break;
        }
        ms.push_back(std::atof(out.c_str()));
        // The child reports milliseconds, and SetIterationTime takes seconds.
        state.SetIterationTime(ms.back() / 1000);
    }
    svc.Stop();
    ::unlink((dir + "Proxy.dat").c_str());
    ::rmdir(dir.c_str());
    if (!ms.empty()) {
        std::sort(ms.begin(), ms.end());
        state.counters["median_ms"] = ms[ms.size() / 2];
        state.counters["min_ms"] = ms.front();
        state.counters["max_ms"] = ms.back();
    }
}
BENCHMARK(BM_FirstLoginFreshProcess)
    ->Iterations(15)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // The child mode is checked before benchmark::Initialize, so a child process only logs in once
    // and never runs the benchmarks.
    if (argc == 4 && std::string(argv[1]) == "--first-login-child")
        return FirstLoginChild(std::atoi(argv[2]), argv[3]);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
