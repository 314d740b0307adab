// The mixer's watch: the owner hears of a change once, reads it on its own
// thread, and hears nothing more until something new arrives.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "mixer/PollWatch.h"
#include "testsupport/WaitFor.h"

namespace ombrix {
namespace {

using namespace std::chrono_literals;

using testsupport::Settled;
using testsupport::WaitFor;

struct Pipe {
    Pipe() { EXPECT_EQ(pipe(fd), 0); }
    ~Pipe() {
        close(fd[0]);
        if (fd[1] >= 0) close(fd[1]);
    }
    void Put() { ASSERT_EQ(write(fd[1], "x", 1), 1); }
    void Take() {
        char c;
        ASSERT_EQ(read(fd[0], &c, 1), 1);
    }
    int fd[2] = {-1, -1};
};

TEST(PollWatch, OneNoticePerArrivalUntilTheOwnerHasRead) {
    Pipe p;
    std::atomic<int> notices{0};
    const auto before = testsupport::ThreadIds();
    TPollWatch watch({{p.fd[0], POLLIN, 0}}, [&] { ++notices; });
    ASSERT_TRUE(watch.Running());
    ASSERT_TRUE(Settled(before));
    EXPECT_EQ(notices, 0) << "nothing arrived";

    p.Put();
    ASSERT_TRUE(WaitFor([&] { return notices == 1; }));
    // Still unread: a readable descriptor does not repeat the notice.
    p.Put();
    ASSERT_TRUE(Settled(before));
    EXPECT_EQ(notices, 1);

    // The owner reads one byte of two: what is left is told again.
    p.Take();
    watch.Drained();
    ASSERT_TRUE(WaitFor([&] { return notices == 2; }));
    p.Take();
    watch.Drained();
    ASSERT_TRUE(Settled(before));
    EXPECT_EQ(notices, 2) << "all read: quiet";

    p.Put();
    ASSERT_TRUE(WaitFor([&] { return notices == 3; }));
}

TEST(PollWatch, AClosedWriterIsToldOnceAndTheWatchStillStops) {
    Pipe p;
    std::atomic<int> notices{0};
    {
        const auto before = testsupport::ThreadIds();
        TPollWatch watch({{p.fd[0], POLLIN, 0}}, [&] { ++notices; });
        close(p.fd[1]);
        p.fd[1] = -1;
        ASSERT_TRUE(WaitFor([&] { return notices == 1; }));
        watch.Drained();
        ASSERT_TRUE(Settled(before));
        EXPECT_EQ(notices, 1) << "a hung-up descriptor is dropped, not spun on";
    }
}

}  // namespace
}  // namespace ombrix
