// Friends, groups and the own profile read from the user's database, and the
// small locked table the manager keeps them in.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "parlovine/Parlovine.h"
#include "parlovine_model/Presence.h"

struct sqlite3;

namespace parlovine {

// Group ids above the server's: the list view's two pseudo groups.
inline constexpr int32_t kOnlineGroupId = 0x7FFFFFFE;
inline constexpr int32_t kOfflineGroupId = 0x7FFFFFFF;
inline constexpr int32_t kPseudoGroupIds = 0x7FFFFFF0;

struct TFriendInfo {
    int32_t UserId = 0;
    int32_t GroupId = 1;
    std::u16string Name;  // at most 32 units
    std::u16string Mobile, MPhone, APhone, CPhone, HPhone, FaxNumber;
    std::optional<std::u16string> PublishEmail, CompanyURL;
    // Read by the presence refresh thread as well.
    std::atomic<uint8_t> State{0};
    std::atomic<uint32_t> LastNotify{0};
    void* Node = nullptr;
    void* ListParent = nullptr;  // the pseudo group node it sits under in the list view
};

struct TGroupInfo {
    int32_t GroupId = 0;
    std::u16string Caption;  // at most 63 units
    void* Node = nullptr;
};

using TFriendPtr = std::shared_ptr<TFriendInfo>;
using TGroupPtr = std::shared_ptr<TGroupInfo>;

// Entries {key, record} in insertion order, duplicates allowed. Records are
// shared: a chat window or the refresh thread keeps its record alive after
// the table dropped it.
template <typename T>
class TSimpleIntKey {
public:
    using Ptr = std::shared_ptr<T>;

    void Add(int32_t key, Ptr value) {
        std::lock_guard lock(mutex_);
        entries_.emplace_back(key, std::move(value));
        if (!stale_) index_.try_emplace(key, entries_.size() - 1);
    }
    int IndexOf(int32_t key) const {
        std::lock_guard lock(mutex_);
        const auto it = Index().find(key);
        return it == index_.end() ? -1 : static_cast<int>(it->second);
    }
    Ptr Find(int32_t key) const {
        std::lock_guard lock(mutex_);
        const auto it = Index().find(key);
        return it == index_.end() ? nullptr : entries_[it->second].second;
    }
    void Remove(int32_t key) {
        std::lock_guard lock(mutex_);
        const auto it = Index().find(key);
        if (it == index_.end()) return;
        entries_.erase(entries_.begin() + static_cast<long>(it->second));
        stale_ = true;
    }
    void Delete(int index) {
        std::lock_guard lock(mutex_);
        if (index >= 0 && static_cast<size_t>(index) < entries_.size()) {
            entries_.erase(entries_.begin() + index);
            stale_ = true;
        }
    }
    Ptr Items(int index) const {
        std::lock_guard lock(mutex_);
        if (index < 0 || static_cast<size_t>(index) >= entries_.size()) return nullptr;
        return entries_[static_cast<size_t>(index)].second;
    }
    int Count() const {
        std::lock_guard lock(mutex_);
        return static_cast<int>(entries_.size());
    }
    void Clear() {
        std::lock_guard lock(mutex_);
        entries_.clear();
        index_.clear();
        stale_ = false;
    }
    void Assign(const TSimpleIntKey& other) {
        if (&other == this) return;
        std::scoped_lock lock(other.mutex_, mutex_);
        entries_ = other.entries_;
        stale_ = true;
    }
    // The values, copied under the lock.
    std::vector<Ptr> Values() const {
        std::lock_guard lock(mutex_);
        std::vector<Ptr> out;
        out.reserve(entries_.size());
        for (const auto& e : entries_) out.push_back(e.second);
        return out;
    }
    // The table's lock, re-entrant for its holder: hold it around a sequence.
    std::recursive_mutex& Lock() const { return mutex_; }

private:
    // Key to the first entry with it; rebuilt after an entry left the middle.
    const std::unordered_map<int32_t, size_t>& Index() const {
        if (stale_) {
            index_.clear();
            for (size_t i = 0; i < entries_.size(); ++i) index_.try_emplace(entries_[i].first, i);
            stale_ = false;
        }
        return index_;
    }

    mutable std::recursive_mutex mutex_;
    std::vector<std::pair<int32_t, Ptr>> entries_;
    mutable std::unordered_map<int32_t, size_t> index_;
    mutable bool stale_ = false;
};

using TFriendTable = TSimpleIntKey<TFriendInfo>;
using TGroupTable = TSimpleIntKey<TGroupInfo>;

// Reads the user's database through the program's open connection. Never
// writes: changes go to the program through the host slots.
class TFriendMgmt {
public:
    using LogFn = std::function<void(int32_t level, const std::string& text)>;

    explicit TFriendMgmt(sqlite3* connection = nullptr, LogFn log = {});

    void SetConnection(sqlite3* connection);
    sqlite3* Connection() const { return db_; }
    void SetOwnerNumber(int32_t number) { ownerNumber_ = number; }
    int32_t OwnerNumber() const { return ownerNumber_; }

    void LoadGroups(TGroupTable& table);
    void LoadOwnerData(TFriendInfo& own);
    void LoadUsers(TFriendTable& table);
    void ReloadUser(TFriendInfo& user);

private:
    void Fail(const char* what, const std::string& message) const;

    sqlite3* db_ = nullptr;
    int32_t ownerNumber_ = 0;
    LogFn log_;
};

}  // namespace parlovine
