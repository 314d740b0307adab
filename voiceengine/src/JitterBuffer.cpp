#include "JitterBuffer.h"

#include <algorithm>

namespace voiceengine {
namespace {

// A packet this early after a gap starts a new talk spurt: the delay moves to it at once.
constexpr int64_t kSpurtJump = 4 * JitterBuffer::kStep;
// A packet this far from where the stream is has a new timeline (the sender restarted).
constexpr int64_t kResync = 16000;
// Pulls between two 10 ms cuts while the delay shrinks, so that the cuts stay rare.
constexpr int64_t kShrinkEvery = 10;
// A cut is made where the 10 ms it drops are quiet: in a pause it is not heard, in a held
// sound it is a click. After this many pulls without a quiet step the delay shrinks all the
// same.
constexpr int64_t kShrinkAnyway = 1000;
// Below about -40 dBFS.
constexpr int64_t kQuietLevel = 328;

int64_t roundUp(int64_t v, int64_t step) {
    return (v + step - 1) / step * step;
}

}  // namespace

bool JitterBuffer::quiet(std::span<const int16_t> samples) {
    int64_t e = 0;
    for (int16_t v : samples) e += int64_t(v) * v;
    return e <= kQuietLevel * kQuietLevel * int64_t(samples.size());
}

JitterBuffer::JitterBuffer(int64_t marginSamples) : margin_(marginSamples), slots_(kMaxPackets) {
    order_.reserve(kMaxPackets);
    free_.reserve(kMaxPackets);
    for (size_t i = kMaxPackets; i-- > 0;) free_.push_back(uint16_t(i));
    reset();
}

void JitterBuffer::dropFirstPacket() {
    free_.push_back(order_.front());
    order_.erase(order_.begin());
}

void JitterBuffer::clearPackets() {
    free_.insert(free_.end(), order_.begin(), order_.end());
    order_.clear();
}

bool JitterBuffer::queued(int64_t timestamp) const {
    for (auto at = order_.rbegin(); at != order_.rend(); ++at) {
        if (slots_[*at].timestamp == timestamp) return true;
        if (slots_[*at].timestamp < timestamp) break;
    }
    return false;
}

bool JitterBuffer::queuePacket(int64_t timestamp, uint32_t span, int payloadType,
                               std::span<const uint8_t> payload) {
    // Packets mostly come in order: the place is nearly always the end.
    auto at = order_.end();
    while (at != order_.begin() && slots_[*(at - 1)].timestamp >= timestamp) --at;
    if (at != order_.end() && slots_[*at].timestamp == timestamp) return false;
    const uint16_t slot = free_.back();
    free_.pop_back();
    Packet& p = slots_[slot];
    p.timestamp = timestamp;
    p.span = span;
    p.payloadType = payloadType;
    p.data.assign(payload.begin(), payload.end());
    order_.insert(at, slot);
    return true;
}

void JitterBuffer::reset() {
    anchored_ = false;
    clearPackets();
    cursor_ = 0;
    pcm_.clear();
    pcmHead_ = 0;
    local_ = 0;
    arrivalMin_.fill(kNoArrival);
    windowEnd_ = kWindowLength;
    startArrival_ = 0;
    windowsFilled_ = 0;
    grow_ = 0;
    sinceShrink_ = 0;
    startWait_ = 0;
    newestEnd_ = kNoArrival;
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
        clearPackets();
        newestEnd_ = kNoArrival;
        return;
    }
    while (!noPackets() && firstPacket().timestamp + firstPacket().span <= cursor_)
        dropFirstPacket();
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
    } else if (local_ == 0 && pcmQueued() == 0 && timestamp < cursor_) {
        // Nothing played yet: an earlier packet that came second still starts the stream.
        cursor_ = timestamp;
        starts = true;
        startArrival_ = arrival;
    } else {
        const int64_t play = playPosition();
        int64_t queuedEnd = play;
        if (!noPackets())
            queuedEnd = std::max(play, lastPacket().timestamp + int64_t(lastPacket().span));
        // The sender's clock moved (a restart): follow it instead of waiting or dropping.
        const bool newTimeline =
            timestamp - queuedEnd > kResync || timestamp + int64_t(span) < play - kResync;
        // After a silence (nothing came for a while), a stream that comes back early starts at
        // once.
        const int64_t low = windowMin();
        const int64_t excess = arrival - (low == kNoArrival ? startArrival_ : low);
        const bool spurt =
            noPackets() && local_ - lastArrival_ >= kMaxConceal && excess >= kSpurtJump;
        if (newTimeline || spurt) jump(excess);
    }
    lastArrival_ = local_;
    if (newestEnd_ == kNoArrival || timestamp + int64_t(span) > newestEnd_)
        newestEnd_ = timestamp + int64_t(span);
    // Audio dropped after a device stall was not late: its packets say nothing of the network.
    if (timestamp + int64_t(span) <= skippedTo_) return;
    if (!starts) arrivalMin_[0] = std::min(arrivalMin_[0], arrival);
    // A packet whose time is being concealed right now, none of it heard yet: the concealment
    // stands for the delay it would have to grow by, and the packet follows it, instead of
    // being dropped and more made up in its place.
    if (missing_ > 0 && missing_ < kMaxConceal && pcmQueued() == 0 && noPackets() &&
        timestamp < cursor_ && timestamp >= cursor_ - missing_) {
        cursor_ = timestamp;
    }
    // Its time has been played already (concealed): too late to be of use.
    if (timestamp + int64_t(span) <= cursor_) return;
    if (order_.size() >= kMaxPackets) {
        // A copy of a queued packet takes nobody's place.
        if (queued(timestamp)) return;
        dropFirstPacket();
    }
    queuePacket(timestamp, span, payloadType, payload);
}

void JitterBuffer::adapt(size_t& skip, bool& shrinking) {
    const int64_t low = windowMin();
    if (low == kNoArrival) return;
    const int64_t target = low - margin_;
    const int64_t base = playPosition() - local_ - grow_;
    if (base > target) {
        grow_ += roundUp(base - target, kStep);
        sinceShrink_ = 0;
    } else if (grow_ == 0 && local_ == 0 && std::min(startWait_, target - base) >= kStep) {
        // The first packet waited for a playout after the one it just missed, and the packets
        // since came in time for less: that wait goes now, before anything is heard, instead of
        // as cuts into the talk a second later.
        skip = size_t(std::min(startWait_, target - base) / kStep * kStep);
    } else if (grow_ == 0 && target - base >= kStep && windowsFilled_ > 0 &&
               sinceShrink_ >= kShrinkEvery) {
        skip = size_t(kStep);
        shrinking = true;
    }
}

void JitterBuffer::concealInto(size_t samples, Source& source) {
    if (missing_ < kMaxConceal) {
        // Straight into the queue, cut or padded to the length asked for.
        const size_t base = pcm_.size();
        source.conceal(samples, pcm_);
        pcm_.resize(base + samples, 0);
    } else {
        pcm_.insert(pcm_.end(), samples, 0);
    }
    missing_ += int64_t(samples);
}

void JitterBuffer::fill(size_t want, Source& source) {
    if (pcmQueued() >= want) return;
    // What was played goes before more is added, so that the queue stays short.
    pcm_.erase(pcm_.begin(), pcm_.begin() + std::ptrdiff_t(pcmHead_));
    pcmHead_ = 0;
    while (pcm_.size() < want) {
        while (!noPackets() && firstPacket().timestamp + firstPacket().span <= cursor_)
            dropFirstPacket();
        if (!noPackets() && firstPacket().timestamp <= cursor_) {
            const Packet& p = firstPacket();
            const int64_t ts = p.timestamp;
            const uint32_t span = p.span;
            // A packet overlapping audio already played gives only its remainder.
            const size_t head = size_t(cursor_ - ts);
            const size_t base = pcm_.size();
            if (source.decode(p.payloadType, p.data, pcm_)) {
                pcm_.resize(base + span, 0);
                pcm_.erase(pcm_.begin() + std::ptrdiff_t(base),
                           pcm_.begin() + std::ptrdiff_t(base + head));
                missing_ = 0;
            } else {
                pcm_.resize(base);
                concealInto(span - head, source);
            }
            cursor_ = ts + span;
            dropFirstPacket();
            continue;
        }
        const int64_t gap = noPackets() ? INT64_MAX : firstPacket().timestamp - cursor_;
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
    bool shrinking = false;
    adapt(skip, shrinking);
    if (grow_ > 0 && pcmQueued() == 0) {
        // The delay grows by audio that takes no stream time.
        const int64_t g = std::min(grow_, int64_t(out.size()));
        concealInto(size_t(g), source);
        grow_ -= g;
    }
    fill(out.size() + skip, source);
    if (shrinking) {
        const std::span<const int16_t> step(pcm_.data() + pcmHead_, skip);
        if (quiet(step) || sinceShrink_ >= kShrinkAnyway) {
            sinceShrink_ = 0;
        } else {
            skip = 0;  // kept for this pull: the next quiet step goes instead
        }
    }
    pcmHead_ += skip;
    std::copy_n(pcm_.begin() + std::ptrdiff_t(pcmHead_), out.size(), out.begin());
    pcmHead_ += out.size();
    if (pcmHead_ == pcm_.size()) {
        pcm_.clear();
        pcmHead_ = 0;
    }
    local_ += int64_t(out.size());
    ++sinceShrink_;
}

}  // namespace voiceengine
