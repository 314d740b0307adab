/*
 * Queues incoming friend requests, showing at most kMaxOpen at once through the open callback,
 * holding up to kMaxWaiting more, and accepting each asker once until answered. Each shown request
 * gets a one-shot completion callback. Its answer goes to answer_ and frees a slot, which Finished
 * refills from the waiting queue in arrival order. Clear, also run by the destructor, replaces
 * generation_, so callbacks handed out earlier do nothing.
 */
#include "parlovine_model/FriendRequests.h"

namespace parlovine {

TFriendRequests::TFriendRequests(OpenFn open, AnswerFn answer)
    : open_(std::move(open)), answer_(std::move(answer)) {}

TFriendRequests::~TFriendRequests() {
    Clear();
}

bool TFriendRequests::Add(int32_t asker, std::u16string text) {
    if (pending_.count(asker) != 0) return false;
    // Rejected only when every slot is open and the waiting queue is full.
    if (open_count_ >= kMaxOpen && waiting_.size() >= kMaxWaiting) return false;
    pending_.insert(asker);
    Request request{asker, std::move(text)};
    if (open_count_ < kMaxOpen)
        Show(std::move(request));
    else
        waiting_.push_back(std::move(request));
    return true;
}

void TFriendRequests::Show(Request request) {
    ++open_count_;
    // A request cleared meanwhile (the library going) is answered by nobody.
    std::weak_ptr<int> generation = generation_;
    const int32_t asker = request.asker;
    auto called = std::make_shared<bool>(false);
    // The called flag makes a second call a no-op. Without an open callback the request is
    // declined at once.
    auto done = [this, generation, asker, called](bool accept) {
        if (*called || generation.expired()) return;
        *called = true;
        Finished(asker, accept);
    };
    if (open_)
        open_(asker, request.text, std::move(done));
    else
        done(false);
}

void TFriendRequests::Finished(int32_t asker, bool accept) {
    --open_count_;
    pending_.erase(asker);
    // answer_ may call Clear, and the expired generation then stops the refill loop.
    std::weak_ptr<int> generation = generation_;
    if (answer_) answer_(asker, accept);
    if (generation.expired()) return;
    while (open_count_ < kMaxOpen && !waiting_.empty()) {
        Request next = std::move(waiting_.front());
        waiting_.pop_front();
        Show(std::move(next));
        if (generation.expired()) return;
    }
}

void TFriendRequests::Clear() {
    generation_ = std::make_shared<int>(0);
    waiting_.clear();
    pending_.clear();
    open_count_ = 0;
}

}  // namespace parlovine
