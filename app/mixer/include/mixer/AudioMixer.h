// The mixer interface the phone mixer works through: numbered mixers, each with
// destinations (kind + connections), line volumes 0..65535 and a change event
// that reaches the owner's thread through a notice.
// Back ends: the ALSA simple mixer and an in-memory tree for tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ombrix {

// Line kinds, numbered as the system's mixer line component types.
enum : int {
    kMixerDstSpeakers = 4,
    kMixerDstWaveIn = 7,
    kMixerSrcLine = 0x1002,
    kMixerSrcMicrophone = 0x1003,
};

class TAudioMixer {
public:
    virtual ~TAudioMixer() = default;

    virtual int MixerCount() const = 0;
    virtual int MixerId() const = 0;
    virtual void SetMixerId(int id) = 0;
    // Of the selected mixer, at most 32 characters.
    virtual std::string ProductName() const = 0;
    virtual int DestinationCount() const = 0;
    virtual int DestinationKind(int destination) const = 0;
    virtual int ConnectionCount(int destination) const = 0;
    virtual int ConnectionKind(int destination, int connection) const = 0;
    // Left volume of a line (connection -1: the destination itself); -1 when the
    // line has no volume.
    virtual int GetVolume(int destination, int connection) const = 0;
    // flag 1 selects a recording source, 0 unmutes a playback line.
    virtual void SetVolume(int destination, int connection, int left, int right, int flag) = 0;

    // notify runs on any thread when outside changes wait; it is not called
    // again before HandleEvents. Nothing is reported without it.
    virtual void SetEventNotifier(std::function<void()> notify) = 0;
    // Fires OnChange for each waiting change; the owner calls it on its own
    // thread after the notice.
    virtual void HandleEvents() = 0;

    // (mixer, two values as the back end reports them)
    std::function<void(TAudioMixer&, int, int)> OnChange;
};

// In-memory mixers for tests: a tree set up by hand, every write recorded.
class TFakeMixer : public TAudioMixer {
public:
    struct Line {
        int kind = 0;
        std::optional<int> volume;  // none: the line has no volume control
        int lastFlag = -1;
    };
    struct Destination {
        Line line;
        std::vector<Line> connections;
    };
    struct Mixer {
        std::string name;
        std::vector<Destination> destinations;
    };
    struct Write {
        int mixer, destination, connection, left, right, flag;
        bool operator==(const Write&) const = default;
    };

    explicit TFakeMixer(std::vector<Mixer> mixers, int current = 0);

    int MixerCount() const override { return int(mixers_.size()); }
    int MixerId() const override { return current_; }
    void SetMixerId(int id) override;
    std::string ProductName() const override;
    int DestinationCount() const override;
    int DestinationKind(int destination) const override;
    int ConnectionCount(int destination) const override;
    int ConnectionKind(int destination, int connection) const override;
    int GetVolume(int destination, int connection) const override;
    void SetVolume(int destination, int connection, int left, int right, int flag) override;
    void SetEventNotifier(std::function<void()> notify) override;
    void HandleEvents() override;

    // An outside change, from any thread: noted, the notifier told, and passed
    // to OnChange by HandleEvents, as the system's mixer does.
    void Change(int a, int b);
    const std::vector<Write>& Writes() const { return writes_; }
    Mixer& At(int id) { return mixers_.at(std::size_t(id)); }

private:
    const Line* Find(int destination, int connection) const;

    std::vector<Mixer> mixers_;
    int current_ = 0;
    std::vector<Write> writes_;
    std::mutex changesMutex_;
    std::vector<std::pair<int, int>> changes_;
    std::function<void()> notify_;
    bool notified_ = false;
};

// The ALSA simple mixer: one mixer for every sound device the platform lists,
// named like it, working on its card's controls. Speakers: the card's main
// playback control; recording: its capture control, with the capture controls
// as connections (microphones by name).
class TAlsaMixer : public TAudioMixer {
public:
    TAlsaMixer();
    ~TAlsaMixer() override;

    int MixerCount() const override;
    int MixerId() const override { return current_; }
    void SetMixerId(int id) override;
    std::string ProductName() const override;
    int DestinationCount() const override;
    int DestinationKind(int destination) const override;
    int ConnectionCount(int destination) const override;
    int ConnectionKind(int destination, int connection) const override;
    int GetVolume(int destination, int connection) const override;
    void SetVolume(int destination, int connection, int left, int right, int flag) override;

    // Reads the selected card's pending control changes and fires OnChange
    // (mixer id, control index) for each.
    void HandleEvents() override;
    // notify runs on a watching thread when the selected card's controls
    // changed. Nothing watches without it.
    void SetEventNotifier(std::function<void()> notify) override;
    // A card is open and its controls are watched.
    bool Watching() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    int current_ = 0;
};

}  // namespace ombrix
