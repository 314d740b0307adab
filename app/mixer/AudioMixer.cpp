/*
 * Implements one mixer interface twice: an in-memory fake that records writes, and a backend on
 * ALSA's simple mixer API. Both select one mixer at a time, which for ALSA is a card. Lines are
 * addressed as (destination, connection), where a negative connection means the destination
 * itself, and volumes are scaled to 0..65535. Change notification takes two steps: a notifier
 * callback, possibly run on another thread, only signals that changes are pending; the owner then
 * calls HandleEvents, which delivers each one through OnChange. In the ALSA backend a TPollWatch
 * thread supplies the signal, and HandleEvents re-arms it.
 */
#include "mixer/AudioMixer.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cstring>

#include "mixer/PollWatch.h"
#include "platform/sound/AlsaDevices.h"
#include "tones/WaveUtils.h"

namespace ombrix {

namespace {
namespace snd = platform::sound;
// Mixer names are cut as the device lists cut theirs.
constexpr std::size_t kMaxName = kMaxDeviceName;
}  // namespace

// --- fake ---------------------------------------------------------------------

TFakeMixer::TFakeMixer(std::vector<Mixer> mixers, int current)
    : mixers_(std::move(mixers)), current_(current) {}

// Out-of-range ids are ignored, so the previous mixer stays selected.
void TFakeMixer::SetMixerId(int id) {
    if (id >= 0 && id < MixerCount()) current_ = id;
}

std::string TFakeMixer::ProductName() const {
    if (current_ >= MixerCount()) return {};
    return mixers_[std::size_t(current_)].name.substr(0, kMaxName);
}

int TFakeMixer::DestinationCount() const {
    if (current_ >= MixerCount()) return 0;
    return int(mixers_[std::size_t(current_)].destinations.size());
}

int TFakeMixer::DestinationKind(int destination) const {
    const Line* l = Find(destination, -1);
    return l ? l->kind : 0;
}

int TFakeMixer::ConnectionCount(int destination) const {
    if (destination < 0 || destination >= DestinationCount()) return 0;
    return int(
        mixers_[std::size_t(current_)].destinations[std::size_t(destination)].connections.size());
}

int TFakeMixer::ConnectionKind(int destination, int connection) const {
    const Line* l = Find(destination, connection);
    return l ? l->kind : 0;
}

// A negative connection yields the destination's own line, otherwise the numbered connection; any
// index out of range gives nullptr.
const TFakeMixer::Line* TFakeMixer::Find(int destination, int connection) const {
    if (destination < 0 || destination >= DestinationCount()) return nullptr;
    const Destination& d = mixers_[std::size_t(current_)].destinations[std::size_t(destination)];
    if (connection < 0) return &d.line;
    if (connection >= int(d.connections.size())) return nullptr;
    return &d.connections[std::size_t(connection)];
}

int TFakeMixer::GetVolume(int destination, int connection) const {
    const Line* l = Find(destination, connection);
    // Returns -1 both for a missing line and for a line created without a volume.
    return l && l->volume ? *l->volume : -1;
}

void TFakeMixer::SetVolume(int destination, int connection, int left, int right, int flag) {
    // Every write is recorded before the lookup, with the mixer id current at the time, even for
    // lines that do not exist, so tests see what callers asked for.
    writes_.push_back({current_, destination, connection, left, right, flag});
    // The const_cast is needed because Find is shared with the const getters.
    Line* l = const_cast<Line*>(Find(destination, connection));
    if (!l) return;
    // Only the left value is stored, and only on lines created with a volume; the flag is kept on
    // every line that exists.
    if (l->volume) l->volume = left;
    l->lastFlag = flag;
}

void TFakeMixer::SetEventNotifier(std::function<void()> notify) {
    // Replacing the notifier clears notified_, so the next Change signals the new callback even if
    // an earlier signal went unanswered.
    std::lock_guard lock(changesMutex_);
    notify_ = std::move(notify);
    notified_ = false;
}

// Queues the change but signals only the first one since the last HandleEvents; later ones just
// queue. The callback is copied and called outside the lock so it can re-enter Change or
// HandleEvents without taking changesMutex_ twice.
void TFakeMixer::Change(int a, int b) {
    std::function<void()> notify;
    {
        std::lock_guard lock(changesMutex_);
        changes_.emplace_back(a, b);
        if (notified_ || !notify_) return;
        notified_ = true;
        notify = notify_;
    }
    notify();
}

// The whole queue is taken, and notified_ cleared, under the lock before delivery, so a Change
// made during delivery signals again; OnChange runs without the lock.
void TFakeMixer::HandleEvents() {
    std::vector<std::pair<int, int>> changes;
    {
        std::lock_guard lock(changesMutex_);
        changes.swap(changes_);
        notified_ = false;
    }
    for (const auto& [a, b] : changes) {
        if (OnChange) OnChange(*this, a, b);
    }
}

// --- ALSA -----------------------------------------------------------------------

struct TAlsaMixer::Impl {
    // One selectable mixer: a device name and the ALSA card it belongs to.
    struct Entry {
        std::string name;
        int card = 0;
    };
    // A simple-mixer element named as on the card; capture picks which volume range and switch the
    // volume calls use.
    struct Control {
        std::string name;
        int kind = 0;
        bool capture = false;
    };
    std::vector<Entry> entries;
    snd_mixer_t* mixer = nullptr;
    // -1 when no card is open; Open compares against it to skip reopening the same card.
    int openCard = -1;
    // Destination 0 speakers, destination 1 recording with its connections.
    std::optional<Control> speakers;
    std::optional<Control> recording;
    std::vector<Control> sources;
    TAlsaMixer* owner = nullptr;
    std::function<void()> notify;
    // The poll thread holds the open mixer's descriptors, so it is reset whenever the mixer closes
    // or the notifier changes.
    std::unique_ptr<TPollWatch> watch;

    ~Impl() { CloseMixer(); }

    // The open card's control descriptors, watched on a thread that sleeps in poll.
    void Watch() {
        // The old watcher goes first; no watcher runs without both an open mixer and a notifier.
        watch.reset();
        if (!mixer || !notify) return;
        const int n = snd_mixer_poll_descriptors_count(mixer);
        if (n <= 0) return;
        std::vector<pollfd> fds(static_cast<std::size_t>(n));
        if (snd_mixer_poll_descriptors(mixer, fds.data(), unsigned(n)) != n) return;
        watch = std::make_unique<TPollWatch>(std::move(fds), notify);
    }

    // A control of the open card changed (seen by snd_mixer_handle_events).
    static int ElementChanged(snd_mixer_elem_t* elem, unsigned int mask) {
        // Runs inside snd_mixer_handle_events, so on the thread that called HandleEvents. Only
        // value changes are reported, as the current mixer id and the element's index.
        auto* self = static_cast<Impl*>(snd_mixer_elem_get_callback_private(elem));
        if (self && self->owner && (mask & SND_CTL_EVENT_MASK_VALUE) && self->owner->OnChange) {
            self->owner->OnChange(*self->owner, self->owner->MixerId(),
                                  int(snd_mixer_selem_get_index(elem)));
        }
        return 0;
    }

    void CloseMixer() {
        watch.reset();
        if (mixer) snd_mixer_close(mixer);
        mixer = nullptr;
        openCard = -1;
        speakers.reset();
        recording.reset();
        sources.clear();
    }

    // One entry per card that has a sound device, named as the platform names
    // its first device: within a card the playback devices come first.
    void Enumerate() {
        // Playback devices come before capture ones, and stable_sort by card keeps that order
        // within each card, so a card's entry takes its first playback device's name when it has
        // one.
        std::vector<snd::AlsaPcmDevice> all = snd::listAlsaPcmDevices(snd::Direction::Playback);
        auto capture = snd::listAlsaPcmDevices(snd::Direction::Capture);
        all.insert(all.end(), capture.begin(), capture.end());
        std::stable_sort(all.begin(), all.end(),
                         [](const auto& a, const auto& b) { return a.card < b.card; });
        for (const auto& d : all) {
            const std::string name = d.name.substr(0, kMaxName);
            // Entries are unique by cut name, so devices with the same name share one entry, that
            // of the lowest card.
            const bool known = std::any_of(entries.begin(), entries.end(),
                                           [&](const Entry& e) { return e.name == name; });
            if (!known) entries.push_back({name, d.card});
        }
    }

    // Looks the element up afresh by name and index 0 on each call; nullptr when no mixer is open
    // or the element is missing.
    snd_mixer_elem_t* Element(const Control& c) const {
        if (!mixer) return nullptr;
        snd_mixer_selem_id_t* id = nullptr;
        snd_mixer_selem_id_malloc(&id);
        snd_mixer_selem_id_set_name(id, c.name.c_str());
        snd_mixer_selem_id_set_index(id, 0);
        snd_mixer_elem_t* e = snd_mixer_find_selem(mixer, id);
        snd_mixer_selem_id_free(id);
        return e;
    }

    void Open(int card) {
        // Selecting another entry on the same card keeps the open handle and its watcher.
        if (card == openCard) return;
        CloseMixer();
        if (snd_mixer_open(&mixer, 0) < 0) {
            mixer = nullptr;
            return;
        }
        const std::string name = "hw:" + std::to_string(card);
        // Any failure after opening closes the handle again, which leaves openCard at -1 and no
        // lines.
        if (snd_mixer_attach(mixer, name.c_str()) < 0 ||
            snd_mixer_selem_register(mixer, nullptr, nullptr) < 0 || snd_mixer_load(mixer) < 0) {
            CloseMixer();
            return;
        }
        openCard = card;
        // Every element gets the change callback with this Impl as private data, including
        // elements not used as lines. Watching then starts before the lines are classified.
        for (snd_mixer_elem_t* e = snd_mixer_first_elem(mixer); e; e = snd_mixer_elem_next(e)) {
            snd_mixer_elem_set_callback(e, &Impl::ElementChanged);
            snd_mixer_elem_set_callback_private(e, this);
        }
        Watch();
        std::vector<Control> playback;
        for (snd_mixer_elem_t* e = snd_mixer_first_elem(mixer); e; e = snd_mixer_elem_next(e)) {
            // Only active elements with index 0 are used, matching the index that Element looks
            // up.
            if (!snd_mixer_selem_is_active(e) || snd_mixer_selem_get_index(e) != 0) continue;
            const std::string n = snd_mixer_selem_get_name(e);
            // A playback volume makes an element a speaker candidate. A capture volume makes it
            // the recording destination if it is the first named "Capture", otherwise a source:
            // microphone if its name contains "Mic", else line.
            if (snd_mixer_selem_has_playback_volume(e)) playback.push_back({n, kMixerDstSpeakers});
            if (snd_mixer_selem_has_capture_volume(e)) {
                if (n == "Capture" && !recording) {
                    recording = Control{n, kMixerDstWaveIn, true};
                } else {
                    const bool mic = n.find("Mic") != std::string::npos;
                    sources.push_back({n, mic ? kMixerSrcMicrophone : kMixerSrcLine, true});
                }
            }
        }
        // The preference list is the outer loop, so Master wins over PCM whatever order the card
        // lists them in, and the !speakers check keeps the first match.
        for (const char* preferred : {"Master", "Speaker", "PCM", "Headphone"}) {
            for (const Control& c : playback) {
                if (!speakers && c.name == preferred) speakers = c;
            }
        }
        // Without a preferred name, the first playback element is used.
        if (!speakers && !playback.empty()) speakers = playback.front();
        // Without a "Capture" element, the first source also serves as the recording destination,
        // so destination and connection 0 then drive the same element.
        if (!recording && !sources.empty()) {
            recording = Control{sources.front().name, kMixerDstWaveIn, true};
        }
    }

    int DestinationCount() const { return (speakers ? 1 : 0) + (recording ? 1 : 0); }
    const Control* Destination(int d) const {
        // Destination 0 is speakers when present, otherwise recording; destination 1 exists only
        // when both do. For example, a capture-only card has just destination 0, of the wave-in
        // kind.
        if (d == 0) return speakers ? &*speakers : recording ? &*recording : nullptr;
        if (d == 1 && speakers && recording) return &*recording;
        return nullptr;
    }
    // A negative c returns the destination itself; connections exist only under the wave-in
    // destination and index the sources list.
    const Control* Line(int d, int c) const {
        const Control* dest = Destination(d);
        if (!dest || c < 0) return dest;
        if (dest->kind != kMixerDstWaveIn || c >= int(sources.size())) return nullptr;
        return &sources[std::size_t(c)];
    }
};

TAlsaMixer::TAlsaMixer() : impl_(std::make_unique<Impl>()) {
    // owner is set before any element callback can be installed; SetMixerId(0) then opens the
    // first entry's card, or nothing when no device was listed.
    impl_->owner = this;
    impl_->Enumerate();
    SetMixerId(0);
}

TAlsaMixer::~TAlsaMixer() = default;

void TAlsaMixer::HandleEvents() {
    // Runs the element callbacks for pending events, then tells the watcher to resume polling the
    // mixer descriptors, which it stopped watching after signalling.
    if (impl_->mixer) snd_mixer_handle_events(impl_->mixer);
    if (impl_->watch) impl_->watch->Drained();
}

void TAlsaMixer::SetEventNotifier(std::function<void()> notify) {
    impl_->notify = std::move(notify);
    // The watcher starts here only if a card is already open; later card changes restart it in
    // Open.
    impl_->Watch();
}

bool TAlsaMixer::Watching() const {
    return impl_->watch && impl_->watch->Running();
}

int TAlsaMixer::MixerCount() const {
    return int(impl_->entries.size());
}

void TAlsaMixer::SetMixerId(int id) {
    if (id < 0 || id >= MixerCount()) return;
    current_ = id;
    impl_->Open(impl_->entries[std::size_t(id)].card);
}

std::string TAlsaMixer::ProductName() const {
    if (current_ >= MixerCount()) return {};
    return impl_->entries[std::size_t(current_)].name;
}

int TAlsaMixer::DestinationCount() const {
    return impl_->DestinationCount();
}

int TAlsaMixer::DestinationKind(int destination) const {
    const auto* c = impl_->Destination(destination);
    return c ? c->kind : 0;
}

int TAlsaMixer::ConnectionCount(int destination) const {
    const auto* c = impl_->Destination(destination);
    return c && c->kind == kMixerDstWaveIn ? int(impl_->sources.size()) : 0;
}

int TAlsaMixer::ConnectionKind(int destination, int connection) const {
    const auto* c = impl_->Line(destination, connection);
    // The connection >= 0 check is needed because Line with a negative connection returns the
    // destination.
    return c && connection >= 0 ? c->kind : 0;
}

int TAlsaMixer::GetVolume(int destination, int connection) const {
    const auto* c = impl_->Line(destination, connection);
    snd_mixer_elem_t* e = c ? impl_->Element(*c) : nullptr;
    if (!e) return -1;
    long min = 0, max = 0, value = 0;
    // Only the front-left channel is read.
    if (c->capture) {
        if (snd_mixer_selem_get_capture_volume_range(e, &min, &max) < 0 ||
            snd_mixer_selem_get_capture_volume(e, SND_MIXER_SCHN_FRONT_LEFT, &value) < 0) {
            return -1;
        }
    } else if (snd_mixer_selem_get_playback_volume_range(e, &min, &max) < 0 ||
               snd_mixer_selem_get_playback_volume(e, SND_MIXER_SCHN_FRONT_LEFT, &value) < 0) {
        return -1;
    }
    if (max <= min) return -1;
    // Maps the element's range onto 0..65535. For example, range 0..100 and value 50 give 50 *
    // 65535 / 100 = 32767.
    return int((value - min) * 65535 / (max - min));
}

void TAlsaMixer::SetVolume(int destination, int connection, int left, int right, int flag) {
    const auto* c = impl_->Line(destination, connection);
    snd_mixer_elem_t* e = c ? impl_->Element(*c) : nullptr;
    if (!e) return;
    long min = 0, max = 0;
    // Inverts GetVolume after clamping to 0..65535; min and max are captured by reference and
    // filled before the first call. For example, range 0..100 and 32767 give 32767 * 100 / 65535 =
    // 49, one below what GetVolume read, due to integer division.
    auto scale = [&](int v) { return min + long(std::clamp(v, 0, 65535)) * (max - min) / 65535; };
    if (c->capture) {
        if (snd_mixer_selem_get_capture_volume_range(e, &min, &max) < 0) return;
        snd_mixer_selem_set_capture_volume(e, SND_MIXER_SCHN_FRONT_LEFT, scale(left));
        snd_mixer_selem_set_capture_volume(e, SND_MIXER_SCHN_FRONT_RIGHT, scale(right));
        // The capture switch is turned on only when flag is 1, and the playback switch only when
        // flag is 0; other flags set the volume alone.
        if (flag == 1 && snd_mixer_selem_has_capture_switch(e)) {
            snd_mixer_selem_set_capture_switch_all(e, 1);
        }
    } else {
        if (snd_mixer_selem_get_playback_volume_range(e, &min, &max) < 0) return;
        snd_mixer_selem_set_playback_volume(e, SND_MIXER_SCHN_FRONT_LEFT, scale(left));
        snd_mixer_selem_set_playback_volume(e, SND_MIXER_SCHN_FRONT_RIGHT, scale(right));
        if (flag == 0 && snd_mixer_selem_has_playback_switch(e)) {
            snd_mixer_selem_set_playback_switch_all(e, 1);
        }
    }
}

}  // namespace ombrix
