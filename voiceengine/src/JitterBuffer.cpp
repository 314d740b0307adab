#include "JitterBuffer.h"

#include <algorithm>

namespace voiceengine {
namespace {

// A packet this early after a gap starts a new talk spurt: the delay moves to it at once.
constexpr int64_t kSpurtJump = 4 * JitterBuffer::kStep;
// A packet this far from where the stream is has a new timeline (the sender restarted).
constexpr int64_t kResync = 16000;
constexpr size_t kMaxPackets = 256;
// Pulls between two 10 ms cuts while the delay shrinks, so that the cuts stay rare.
constexpr int64_t kShrinkEvery = 10;

int64_t roundUp(int64_t v, int64_t step) {
    return (v + step - 1) / step * step;
}

}  // namespace

void JitterBuffer::reset() {
    anchored_ = false;
    packets_.clear();
    cursor_ = 0;
    pcm_.clear();
    local_ = 0;
    arrivalMin_.fill(kNoArrival);
    windowEnd_ = kWindowLength;
    startArrival_ = 0;
    windowsFilled_ = 0;
    grow_ = 0;
    sinceShrink_ = 0;
    missing_ = 0;
    lastArrival_ = 0;
    skippedTo_ = INT64_MIN;
}

int64_t JitterBuffer::windowMin() const {
    return *std::min_element(arrivalMin_.begin(), arrivalMin_.end());
}

void JitterBuffer::jump(int64_t by) {
    cursor_ += by;
    skippedTo_ = INT64_MIN;
    for (auto& m : arrivalMin_)
        if (m != kNoArrival) m += by;
    startArrival_ += by;
    grow_ = 0;
    if (by < 0) {
        packets_.clear();
        return;
    }
    while (!packets_.empty() && packets_.begin()->first + packets_.begin()->second.span <= cursor_)
        packets_.erase(packets_.begin());
}

void JitterBuffer::put(int64_t timestamp, uint32_t span, int payloadType,
                       std::span<const uint8_t> payload) {
    if (span == 0) return;
    const int64_t arrival = timestamp - local_;
    // The packet that starts the stream is in time by definition: it says nothing of the delay
    // needed. The ones after it tell whether it waited longer than they need to (it came
    // early in the audio thread's period).
    bool starts = false;
    if (!anchored_) {
        anchored_ = true;
        cursor_ = timestamp;
        starts = true;
        startArrival_ = arrival;
    } else if (local_ == 0 && pcm_.empty() && timestamp < cursor_) {
        // Nothing played yet: an earlier packet that came second still starts the stream.
        cursor_ = timestamp;
        starts = true;
        startArrival_ = arrival;
    } else {
        const int64_t play = playPosition();
        int64_t queuedEnd = play;
        if (!packets_.empty()) {
            const auto& last = *packets_.rbegin();
            queuedEnd = std::max(play, last.first + int64_t(last.second.span));
        }
        // The sender's clock moved (a restart): follow it instead of waiting or dropping.
        const bool newTimeline =
            timestamp - queuedEnd > kResync || timestamp + int64_t(span) < play - kResync;
        // After a silence (nothing came for a while), a stream that comes back early starts at
        // once.
        const int64_t low = windowMin();
        const int64_t excess = arrival - (low == kNoArrival ? startArrival_ : low);
        const bool spurt =
            packets_.empty() && local_ - lastArrival_ >= kMaxConceal && excess >= kSpurtJump;
        if (newTimeline || spurt) jump(excess);
    }
    lastArrival_ = local_;
    // Audio dropped after a device stall was not late: its packets say nothing of the network.
    if (timestamp + int64_t(span) <= skippedTo_) return;
    if (!starts) arrivalMin_[0] = std::min(arrivalMin_[0], arrival);
    // Its time has been played already (concealed): too late to be of use.
    if (timestamp + int64_t(span) <= cursor_) return;
    if (packets_.size() >= kMaxPackets) packets_.erase(packets_.begin());
    packets_.try_emplace(
        timestamp, Packet{span, payloadType, std::vector<uint8_t>(payload.begin(), payload.end())});
}

void JitterBuffer::adapt(size_t& skip) {
    const int64_t low = windowMin();
    if (low == kNoArrival) return;
    const int64_t target = low - margin_;
    const int64_t base = playPosition() - local_ - grow_;
    if (base > target) {
        grow_ += roundUp(base - target, kStep);
        sinceShrink_ = 0;
    } else if (grow_ == 0 && target - base >= kStep && windowsFilled_ > 0 &&
               sinceShrink_ >= kShrinkEvery) {
        skip = size_t(kStep);
        sinceShrink_ = 0;
    }
}

void JitterBuffer::concealInto(size_t samples, Source& source) {
    if (missing_ < kMaxConceal) {
        decoded_.clear();
        source.conceal(samples, decoded_);
        decoded_.resize(samples, 0);
        pcm_.insert(pcm_.end(), decoded_.begin(), decoded_.end());
    } else {
        pcm_.insert(pcm_.end(), samples, 0);
    }
    missing_ += int64_t(samples);
}

void JitterBuffer::fill(size_t want, Source& source) {
    while (pcm_.size() < want) {
        while (!packets_.empty() &&
               packets_.begin()->first + packets_.begin()->second.span <= cursor_)
            packets_.erase(packets_.begin());
        if (!packets_.empty() && packets_.begin()->first <= cursor_) {
            auto it = packets_.begin();
            const int64_t ts = it->first;
            const Packet& p = it->second;
            // A packet overlapping audio already played gives only its remainder.
            const size_t head = size_t(cursor_ - ts);
            decoded_.clear();
            if (source.decode(p.payloadType, p.data, decoded_)) {
                decoded_.resize(p.span, 0);
                pcm_.insert(pcm_.end(), decoded_.begin() + std::ptrdiff_t(head), decoded_.end());
                missing_ = 0;
            } else {
                concealInto(p.span - head, source);
            }
            cursor_ = ts + p.span;
            packets_.erase(it);
            continue;
        }
        const int64_t gap = packets_.empty() ? INT64_MAX : packets_.begin()->first - cursor_;
        const int64_t n = roundUp(std::min(gap, int64_t(want - pcm_.size())), kStep);
        concealInto(size_t(n), source);
        cursor_ += n;
    }
}

void JitterBuffer::skip(size_t samples, Source& source) {
    if (!anchored_) return;
    scratch_.resize(samples);
    pull(scratch_, source);
    skippedTo_ = cursor_;
}

void JitterBuffer::pull(std::span<int16_t> out, Source& source) {
    if (!anchored_) {
        std::fill(out.begin(), out.end(), 0);
        return;
    }
    // A second without arrivals (silence) tells nothing new: the window waits.
    if (local_ >= windowEnd_ && arrivalMin_[0] != kNoArrival) {
        std::move_backward(arrivalMin_.begin(), arrivalMin_.end() - 1, arrivalMin_.end());
        arrivalMin_[0] = kNoArrival;
        windowEnd_ += kWindowLength;
        windowsFilled_ = std::min(windowsFilled_ + 1, kWindows);
    }
    if (local_ >= windowEnd_) windowEnd_ = local_ + kWindowLength;
    size_t skip = 0;
    adapt(skip);
    if (grow_ > 0 && pcm_.empty()) {
        // The delay grows by audio that takes no stream time.
        const int64_t g = std::min(grow_, int64_t(out.size()));
        concealInto(size_t(g), source);
        grow_ -= g;
    }
    fill(out.size() + skip, source);
    pcm_.erase(pcm_.begin(), pcm_.begin() + std::ptrdiff_t(skip));
    std::copy_n(pcm_.begin(), out.size(), out.begin());
    pcm_.erase(pcm_.begin(), pcm_.begin() + std::ptrdiff_t(out.size()));
    local_ += int64_t(out.size());
    ++sinceShrink_;
}

}  // namespace voiceengine
