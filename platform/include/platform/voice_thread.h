#pragma once

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace platform {

// The threads a call's voice waits on (the audio thread, the threads that hand it packets or
// hold what it takes): a late wake is a late packet. Where the system allows it they run in
// real time, round robin at a low priority: they sleep between periods and a period's work is
// small, so ordinary work keeps the processor between them. Otherwise they take this nice
// value and time slice (a short one lets a waking voice thread in ahead of a busy one sooner).
inline constexpr int kVoiceRealtimePriority = 10;
inline constexpr int kVoiceNice = -11;
inline constexpr uint64_t kVoiceSliceNs = 1'000'000;

namespace detail {
// The kernel's struct sched_attr as it first was (its header clashes with the C library's).
struct SchedAttr {
    uint32_t size, policy;
    uint64_t flags;
    int32_t nice;
    uint32_t priority;
    uint64_t runtime, deadline, period;
};
}  // namespace detail

// Puts the calling thread ahead of ordinary work, best effort: what the system refuses is
// kept as it is (a process without a real-time allowance gets the nice value, one without
// that keeps its own; a kernel before 6.12 keeps its slice). Under a nice value alone a
// busy machine still held voice threads back by up to a few milliseconds, now and then
// enough to conceal a period.
inline void raiseVoiceThread() {
    const pid_t tid = pid_t(::syscall(SYS_gettid));
    sched_param realtime{};
    realtime.sched_priority = kVoiceRealtimePriority;
    // Threads and processes it starts run as ordinary work.
    if (::sched_setscheduler(tid, SCHED_RR | SCHED_RESET_ON_FORK, &realtime) == 0) return;
    (void)!::setpriority(PRIO_PROCESS, id_t(tid), kVoiceNice);
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, id_t(tid));
    if (errno != 0) return;
    detail::SchedAttr attr{};
    attr.size = sizeof attr;
    attr.policy = SCHED_OTHER;
    attr.nice = nice;
    attr.runtime = kVoiceSliceNs;
    (void)!::syscall(SYS_sched_setattr, tid, &attr, 0u);
}

}  // namespace platform
