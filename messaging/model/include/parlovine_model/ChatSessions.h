// A chat session as the manager keeps it: the call client's id, its state,
// its members and the window that shows it.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace parlovine {

class TfrmChat;

inline constexpr size_t kMaxMembers = 32;
inline constexpr size_t kMaxSessions = 128;

enum MemberFlag : uint8_t { kMemberPending = 0, kMemberIn = 1, kMemberGone = 2 };

struct TSessionMember {
    int32_t Id = 0;
    uint8_t Flag = kMemberPending;
};

struct TSessionInfo {
    std::array<uint8_t, 16> SessionId{};
    uint8_t State = 0;  // 0 being created, 1 up
    uint8_t MemberCount = 0;
    std::array<TSessionMember, kMaxMembers> Members{};
    TfrmChat* ChatWindow = nullptr;

    // Index of the first member with this number, or -1.
    int FindMember(int32_t id) const {
        for (int i = 0; i < MemberCount; ++i)
            if (Members[static_cast<size_t>(i)].Id == id) return i;
        return -1;
    }
    // Appends a member; false when the record is full.
    bool AddMember(int32_t id, uint8_t flag) {
        if (MemberCount >= kMaxMembers) return false;
        Members[MemberCount++] = {id, flag};
        return true;
    }
    void RemoveMember(int index) {
        if (index < 0 || index >= MemberCount) return;
        for (int i = index; i + 1 < MemberCount; ++i)
            Members[static_cast<size_t>(i)] = Members[static_cast<size_t>(i) + 1];
        Members[--MemberCount] = {};
    }
};

using TSessionPtr = std::shared_ptr<TSessionInfo>;

// Sessions by their 16-byte id: unique keys, at most 128.
class TSessionTable {
public:
    bool Add(const TSessionPtr& s) {
        std::lock_guard lock(mutex_);
        if (sessions_.size() >= kMaxSessions) return false;
        for (const auto& o : sessions_)
            if (o->SessionId == s->SessionId) return false;
        sessions_.push_back(s);
        return true;
    }
    TSessionPtr Find(const uint8_t* id) const {
        std::lock_guard lock(mutex_);
        for (const auto& s : sessions_)
            if (std::memcmp(s->SessionId.data(), id, 16) == 0) return s;
        return nullptr;
    }
    void Remove(const TSessionPtr& s) {
        std::lock_guard lock(mutex_);
        for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
            if (*it == s) {
                sessions_.erase(it);
                return;
            }
    }
    std::vector<TSessionPtr> All() const {
        std::lock_guard lock(mutex_);
        return sessions_;
    }
    size_t Count() const {
        std::lock_guard lock(mutex_);
        return sessions_.size();
    }
    std::recursive_mutex& Lock() const { return mutex_; }

private:
    mutable std::recursive_mutex mutex_;
    std::vector<TSessionPtr> sessions_;
};

}  // namespace parlovine
