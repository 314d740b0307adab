#include "mixer/PollWatch.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace ombrix {

TPollWatch::TPollWatch(std::vector<pollfd> fds, std::function<void()> notify)
    : fds_(std::move(fds)), notify_(std::move(notify)) {
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return;
    thread_ = std::thread([this] { Run(); });
}

TPollWatch::~TPollWatch() {
    stop_ = true;
    Signal();
    if (thread_.joinable()) thread_.join();
    if (wake_ >= 0) close(wake_);
}

void TPollWatch::Drained() {
    Signal();
}

void TPollWatch::Signal() {
    if (wake_ < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(wake_, &one, sizeof one);
}

void TPollWatch::Run() {
    std::vector<pollfd> all(fds_);
    all.push_back({wake_, POLLIN, 0});
    bool notified = false;
    for (;;) {
        // While the owner has not read yet, only the wake descriptor is watched,
        // so a descriptor that stays readable does not spin.
        pollfd* first = notified ? &all.back() : all.data();
        const nfds_t count = notified ? 1 : nfds_t(all.size());
        if (poll(first, count, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (all.back().revents & POLLIN) {
            std::uint64_t value = 0;
            [[maybe_unused]] const ssize_t n = read(wake_, &value, sizeof value);
            if (stop_) return;
            notified = false;
            all.back().revents = 0;
            continue;
        }
        if (notified) continue;
        for (std::size_t i = 0; i + 1 < all.size(); ++i) {
            if (all[i].revents & (all[i].events | POLLERR | POLLHUP)) {
                notified = true;
                break;
            }
        }
        if (notified && notify_) notify_();
        // A descriptor that hung up would wake at once forever: stop watching it.
        for (std::size_t i = 0; i + 1 < all.size(); ++i)
            if (all[i].revents & (POLLHUP | POLLNVAL)) all[i].fd = -1;
    }
}

}  // namespace ombrix
