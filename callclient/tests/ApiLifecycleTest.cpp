/*
 * Drives the library's C entry points through init and uninit: calls with no endpoint, repeated
 * rounds checked against the process's thread count, and the log line format. Other tests cover
 * host callbacks that call back into the library or throw during init, and an event handler that
 * logs in again while the host shuts down. Recorder collects the events and log lines the library
 * hands to the host.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "HostHarness.h"
#include "TestNet.h"

namespace morvandel {
namespace {

using testing::Recorder;

TEST(ApiLifecycle, EverythingAnswers257WithoutAnEndpointButConvertKeyWorks) {
    // Uninit first, so no endpoint from an earlier test remains and the calls below must answer
    // 257.
    JX_ClientCallUninit();
    uint8_t digest[16];
    // Compared byte for byte with the fixed 16-byte digest expected for the three bytes of "abc".
    JX_ConvertKey("abc", digest, 3);
    const uint8_t abc[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                             0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
    EXPECT_EQ(std::memcmp(digest, abc, 16), 0);
    uint8_t key[16] = {};
    uint8_t sid[16] = {};
    EXPECT_EQ(JX_RASLogin2(0, nullptr, 0, 60, 1, key, nullptr), 257);
    EXPECT_EQ(JX_RASLogout(), 257);
    EXPECT_EQ(JX_MakeCall("1", "2"), 257);
    EXPECT_EQ(JX_CreateSession(sid), 257);
    EXPECT_EQ(JX_RegisterPackageDecoder(nullptr), 257);
    EXPECT_EQ(JX_SendEncodedBuffer(key, 16), 257);
    JX_SetCodecOn(18, 20, 0, 0);  // nothing, no crash
}

TEST(ApiLifecycle, InitUninitHundredTimesLeavesNoThread) {
    Recorder::Get().Clear();
    std::string dir = testing::MakeTempDir();
    // A dead locator port keeps any login from getting past locating.
    SetSettings(testing::TestSettings(testing::DeadPort(), dir));
    // One round first: sanitizer runtimes start a helper thread of their own
    // with the first thread of the process.
    ASSERT_EQ(JX_ClientCallInit(&Recorder::OnEvent, &Recorder::OnLog), 0);
    JX_ClientCallUninit();
    // Counted after the warm-up round, so its helper thread is already part of the baseline.
    int before = testing::ThreadCount();
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(JX_ClientCallInit(&Recorder::OnEvent, &Recorder::OnLog), 0);
        EXPECT_EQ(JX_ClientCallInit(&Recorder::OnEvent, &Recorder::OnLog), 0);  // changes nothing
        // Rounds 0, 10, …, 90 start a login, so ten uninits happen while the locator is still at
        // work.
        if (i % 10 == 0) {
            uint8_t key[16] = {};
            JX_RASLogin2(0, nullptr, 0, 60, 1, key, nullptr);  // locating while freed
        }
        JX_ClientCallUninit();
    }
    // Threads may end shortly after uninit returns, so the count is polled rather than read once.
    EXPECT_TRUE(testing::WaitFor([&] { return testing::ThreadCount() <= before; }))
        << testing::ThreadCount() << " threads, " << before << " before";
    EXPECT_TRUE(Recorder::Get().Logged("Create success."));
    EXPECT_TRUE(Recorder::Get().Logged("Destroy success."));
    testing::RemoveTempDir(dir);
}

TEST(ApiLifecycle, LogLinesCarryLevelWordClassAndText) {
    Recorder::Get().Clear();
    ASSERT_EQ(JX_ClientCallInit(&Recorder::OnEvent, &Recorder::OnLog), 0);
    JX_ClientCallUninit();
    // Lines read as level number, level word, tab, class name, comma and text.
    EXPECT_TRUE(Recorder::Get().Logged("2 Info \tTEndpoint, TCP Single line version : 1.5.0.1116"));
    EXPECT_TRUE(Recorder::Get().Logged("2 Info \tTEndpoint, Init turn interface succ."));
}

// A host whose log callback calls back into the library, as a host may.
std::atomic<int> g_reentered{0};
// Calls into the library from inside the log callback; if init held its lock while logging, this
// would block, so a count above zero shows it did not.
void ReenteringLog(int32_t level, const char* text) {
    Recorder::OnLog(level, text);
    JX_RegisterPackageDecoder(nullptr);
    ++g_reentered;
}

// A failure while the endpoint is built; only the tests make one this way.
void FailingLog(int32_t level, const char* text) {
    // Throws only on the version line that init logs, which makes that init fail partway through.
    Recorder::OnLog(level, text);
    if (std::string(text).find("TCP Single line version") != std::string::npos)
        throw std::runtime_error("host out of memory");
}

TEST(ApiLifecycle, InitCallsTheHostWithoutHoldingItsLockAndReportsFailure) {
    JX_ClientCallUninit();
    Recorder::Get().Clear();
    std::string dir = testing::MakeTempDir();
    SetSettings(testing::TestSettings(testing::DeadPort(), dir));

    g_reentered = 0;
    ASSERT_EQ(JX_ClientCallInit(&Recorder::OnEvent, &ReenteringLog), 0);
    EXPECT_GT(g_reentered.load(), 0);
    JX_ClientCallUninit();

    EXPECT_NE(JX_ClientCallInit(&Recorder::OnEvent, &FailingLog), 0);
    // A failed init leaves no endpoint, so logout answers 257.
    EXPECT_EQ(JX_RASLogout(), 257) << "no endpoint after a failed init";
    EXPECT_TRUE(Recorder::Get().Logged("host out of memory"));
    // Nothing of the failed attempt stands in the way of the next one.
    ASSERT_EQ(JX_ClientCallInit(&Recorder::OnEvent, &Recorder::OnLog), 0);
    EXPECT_NE(JX_RASLogout(), 257);
    JX_ClientCallUninit();
    testing::RemoveTempDir(dir);
}

// A host that logs in again from the failure event, on the locator's thread.
std::atomic<int> g_retries{0};
std::atomic<int> g_retried{0};
// fetch_sub returns the value before the decrement, so with g_retries at 200 up to 200 failure
// events start a new login, each from the thread that raised event 3.
void RetryingEvent(int32_t id, const void* data, int32_t len) {
    Recorder::OnEvent(id, data, len);
    if (id == 3 && g_retries.fetch_sub(1) > 0) {
        uint8_t key[16] = {};
        JX_RASLogin2(0, nullptr, 0, 60, 1, key, nullptr);
        ++g_retried;
    }
}

TEST(ApiLifecycle, LoginAgainFromTheFailureEventWhileTheHostLogsOut) {
    JX_ClientCallUninit();
    Recorder::Get().Clear();
    std::string dir = testing::MakeTempDir();
    SetSettings(testing::TestSettings(testing::DeadPort(), dir));
    uint8_t key[16] = {};
    g_retries = 200;
    ASSERT_EQ(JX_ClientCallInit(&RetryingEvent, &Recorder::OnLog), 0);
    // Up to 50 login and logout pairs, 2 ms apart, race against the handler's own logins.
    for (int i = 0; i < 50 && g_retries > 0; ++i) {
        JX_RASLogin2(0, nullptr, 0, 60, 1, key, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        JX_RASLogout();
    }
    // The host shuts down while its event handler keeps logging in again.
    for (int round = 0; round < 5; ++round) {
        ASSERT_EQ(JX_ClientCallInit(&RetryingEvent, &Recorder::OnLog), 0);
        g_retries = 1000;
        g_retried = 0;
        JX_RASLogin2(0, nullptr, 0, 60, 1, key, nullptr);
        // Uninit comes only after at least one login from the handler, with up to 1000 more still
        // allowed.
        ASSERT_TRUE(testing::WaitFor([] { return g_retried > 0; }));
        JX_ClientCallUninit();
    }
    // Keeps the handler from logging in again once the test is over.
    g_retries = 0;
    EXPECT_TRUE(Recorder::Get().Logged("Destroy success."));
    testing::RemoveTempDir(dir);
}

}  // namespace
}  // namespace morvandel
