#pragma once

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace platform {

// The nice value of the threads a call's voice waits on (the audio thread, the threads that
// hand it packets or hold what it takes): a late wake is a late packet.
inline constexpr int kVoiceNice = -11;
// Their time slice: a short one lets a waking voice thread in ahead of a busy one sooner.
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
// kept as it is (an unprivileged process keeps its nice value; a kernel before 6.12 keeps
// its slice).
inline void raiseVoiceThread() {
    const pid_t tid = pid_t(::syscall(SYS_gettid));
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
