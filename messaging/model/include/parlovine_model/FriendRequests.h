// Friend requests waiting for the user's answer: at most one per asker, a few
// dialogs open at a time, the rest waiting in arrival order up to a bound. A
// flood from one peer costs one dialog; nothing runs a loop of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>

namespace parlovine {

class TFriendRequests {
public:
    static constexpr size_t kMaxOpen = 3;
    static constexpr size_t kMaxWaiting = 100;

    // Shows a request without waiting for it; done(accept) is called once, later or at once.
    using OpenFn = std::function<void(int32_t asker, const std::u16string& text,
                                      std::function<void(bool accept)> done)>;
    using AnswerFn = std::function<void(int32_t asker, bool accept)>;

    TFriendRequests(OpenFn open, AnswerFn answer);
    ~TFriendRequests();
    TFriendRequests(const TFriendRequests&) = delete;
    TFriendRequests& operator=(const TFriendRequests&) = delete;

    void SetOpener(OpenFn open) { open_ = std::move(open); }
    // False when dropped: one from this asker is pending, or too many wait.
    bool Add(int32_t asker, std::u16string text);
    size_t Open() const { return open_count_; }
    size_t Waiting() const { return waiting_.size(); }
    bool Pending(int32_t asker) const { return pending_.count(asker) != 0; }
    // Forgets every request; answers still to come are ignored.
    void Clear();

private:
    struct Request {
        int32_t asker;
        std::u16string text;
    };
    void Show(Request request);
    void Finished(int32_t asker, bool accept);

    OpenFn open_;
    AnswerFn answer_;
    size_t open_count_ = 0;
    std::deque<Request> waiting_;
    std::unordered_set<int32_t> pending_;
    std::shared_ptr<int> generation_ = std::make_shared<int>(0);
};

}  // namespace parlovine
