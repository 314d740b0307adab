#pragma once

#include <array>
#include <climits>
#include <cstdint>
#include <span>
#include <vector>

namespace voiceengine {

// The receive side's playout buffer. Packets come in stamped in engine samples (extended, so
// they never wrap); the audio thread pulls fixed frames. The delay follows the arrival
// timing: it is the smallest that would have had every packet of the last few seconds in time,
// plus a margin. It grows at once when a packet comes too late and shrinks a little at a time
// once the late ones have left the window, in quiet steps where it can.
class JitterBuffer {
public:
    // The codec side of the buffer.
    class Source {
    public:
        virtual ~Source() = default;
        // Appends the decoded samples; false when the payload is malformed.
        virtual bool decode(int payloadType, std::span<const uint8_t> payload,
                            std::vector<int16_t>& out) = 0;
        // Appends `samples` samples standing in for lost audio.
        virtual void conceal(size_t samples, std::vector<int16_t>& out) = 0;
    };

    // Delays are adjusted in steps of this many samples (10 ms at the engine rate); packets
    // and frames are multiples of it.
    static constexpr int64_t kStep = 160;
    // After this much concealment in a row the stream goes silent instead.
    static constexpr int64_t kMaxConceal = 1600;

    explicit JitterBuffer(int64_t marginSamples = 0);

    // Too quiet for a cut in it to be heard (a pause, not a held sound).
    static bool quiet(std::span<const int16_t> samples);

    void reset();
    void put(int64_t timestamp, uint32_t span, int payloadType, std::span<const uint8_t> payload);
    // Writes the next out.size() samples: decoded, concealed, or silence before the stream.
    void pull(std::span<int16_t> out, Source& source);
    // A pull of `samples` now would conceal audio whose packet should be on its way: the
    // packets came up to where the playout is (no silence or loss before it), not beyond.
    bool awaitsPacket(size_t samples) const {
        if (!anchored_ || newestEnd_ == kNoArrival) return false;
        const int64_t play = playPosition();
        return newestEnd_ >= play && newestEnd_ < play + int64_t(samples);
    }
    // A stream is queued and nothing of it has been pulled yet.
    bool awaitingFirstPull() const { return anchored_ && local_ == 0; }
    // Before the first pull: the stream's first packet came this many samples before it (a
    // playout ran just ahead of that packet). As much of that wait as the packets after it
    // show was not needed is dropped before anything is heard.
    void firstPullAfter(int64_t samples) { startWait_ = samples; }
    // Drops the next `samples`: the device played silence in their place (it stalled). Packets
    // for that time that come later are dropped without counting as late.
    void skip(size_t samples, Source& source);

private:
    // A queued packet. Slots and their payload buffers are kept across packets: a packet
    // costs no allocation once the buffer has seen a few.
    struct Packet {
        int64_t timestamp = 0;
        uint32_t span = 0;
        int payloadType = 0;
        std::vector<uint8_t> data;
    };
    static constexpr size_t kMaxPackets = 256;

    // Sub-windows of arrival statistics, one second each.
    static constexpr size_t kWindows = 4;
    static constexpr int64_t kWindowLength = 16000;
    static constexpr int64_t kNoArrival = INT64_MAX;

    int64_t playPosition() const { return cursor_ - int64_t(pcmQueued()); }
    size_t pcmQueued() const { return pcm_.size() - pcmHead_; }
    // The queued packets in timestamp order.
    bool noPackets() const { return order_.empty(); }
    Packet& firstPacket() { return slots_[order_.front()]; }
    const Packet& lastPacket() const { return slots_[order_.back()]; }
    void dropFirstPacket();
    void clearPackets();
    // Appends the decoded or concealed audio to pcm_, exactly `samples` long.
    void concealAppend(size_t samples, Source& source);
    int64_t windowMin() const;
    void jump(int64_t by);
    // skip := samples to drop before this pull; shrinking := they are a cut that waits for a
    // quiet step.
    void adapt(size_t& skip, bool& shrinking);
    void fill(size_t want, Source& source);
    void concealInto(size_t samples, Source& source);
    // Makes the packet's payload and place in the order; false when its timestamp is queued.
    bool queued(int64_t timestamp) const;  // a packet of this timestamp waits
    bool queuePacket(int64_t timestamp, uint32_t span, int payloadType,
                     std::span<const uint8_t> payload);

    const int64_t margin_;
    bool anchored_ = false;
    std::vector<Packet> slots_;    // kMaxPackets, made once
    std::vector<uint16_t> order_;  // queued slots by timestamp
    std::vector<uint16_t> free_;   // the other slots
    int64_t cursor_ = 0;           // stream time of the next sample to decode
    std::vector<int16_t> pcm_;     // decoded; from pcmHead_ on not yet played: ends at cursor_
    size_t pcmHead_ = 0;
    int64_t local_ = 0;                           // samples pulled since the stream started
    std::array<int64_t, kWindows> arrivalMin_{};  // least (timestamp - local_) per sub-window
    int64_t windowEnd_ = 0;
    int64_t startArrival_ = 0;  // the first packet's, until others come
    size_t windowsFilled_ = 0;
    int64_t grow_ = 0;  // samples still to add to the delay
    int64_t sinceShrink_ = 0;
    int64_t startWait_ = 0;           // see firstPullAfter()
    int64_t newestEnd_ = kNoArrival;  // stream time where the newest audio that came ends
    int64_t missing_ = 0;             // samples concealed in a row
    int64_t lastArrival_ = 0;         // local_ at the last packet
    int64_t skippedTo_ = INT64_MIN;
    std::vector<int16_t> scratch_;
};

}  // namespace voiceengine
