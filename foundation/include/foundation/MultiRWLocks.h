// One re-entrant lock behind a reader/writer face: readers exclude each other
// too, and the holder may enter again (an owner walking an index may delete).
#pragma once

#include <mutex>

namespace jx {

class TMultiRWLockSimple {
public:
    TMultiRWLockSimple() = default;
    TMultiRWLockSimple(const TMultiRWLockSimple&) = delete;
    TMultiRWLockSimple& operator=(const TMultiRWLockSimple&) = delete;

    void BeginRead() { mutex_.lock(); }
    void EndRead() { mutex_.unlock(); }
    void BeginWrite() { mutex_.lock(); }
    void EndWrite() { mutex_.unlock(); }

    // For std::lock_guard / std::unique_lock.
    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }
    bool try_lock() { return mutex_.try_lock(); }

private:
    std::recursive_mutex mutex_;
};

}  // namespace jx
