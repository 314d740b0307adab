/*
 * Runs one voice channel: it encodes captured audio and sends it as RTP, receives RTP into a
 * jitter buffer for playout, and exchanges RTCP reports. Setters take mutex_ and change state.
 * startListen binds the sockets and starts a receive thread that polls the RTP socket, the RTCP
 * socket and an eventfd used to wake it, and sends a report every interval. The engine's audio
 * thread calls onCaptured to encode and send, receivePending to read RTP while playing out, and
 * mixPlayout to pull audio from the jitter buffer, which calls back into decode and conceal. A
 * host may instead lend a send socket and hand in datagrams through setSendSocket and receivedRtp.
 * hostFed_ then gives RTP reading back to the receive thread.
 */
#include "Channel.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "AudioClock.h"
#include "Rtp.h"
#include "foundation/AsciiText.h"
#include "platform/voice_thread.h"

namespace voiceengine {
namespace {

// Period of the RTCP reports sent by the receive loop, and so the longest time that loop's poll
// waits.
constexpr int kRtcpIntervalMs = 5000;
// Encoded packets judged silent that are still sent after speech, before VAD starts dropping them;
// counted per packet the encoder gives out, not per captured frame.
constexpr int kVadHangoverFrames = 10;
constexpr int kDtmfGapMs = 40;  // silence between two touch tones
// Buffering beyond what the arrivals of the last seconds needed, for a stall not seen yet.
constexpr int kJitterMargin = 0;
// Cap on tones waiting to be sent; sendDtmf refuses a further one with a bad-argument error.
constexpr size_t kMaxDtmfQueue = 64;

// Takes 32 bits from getrandom. If that call fails or returns fewer bytes, it falls back to the
// low 32 bits of the steady clock count.
uint32_t random32() {
    uint32_t v = 0;
    if (getrandom(&v, sizeof(v), 0) != sizeof(v)) {
        v = uint32_t(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    return v;
}

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Builds a 64-bit NTP timestamp. The high word holds seconds since 1900 (Unix seconds plus
// 2208988800, the seconds from 1900 to 1970). The low word holds the fraction of a second scaled
// to 2^32.
uint64_t ntpNow() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const uint64_t us =
        uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(since).count());
    const uint64_t seconds = us / 1000000 + 2208988800ull;
    // us % 1000000 is below 2^20, so shifting it by 32 fits in 64 bits; 500000 us gives
    // 0x80000000.
    const uint64_t fraction = ((us % 1000000) << 32) / 1000000;
    return seconds << 32 | fraction;
}

// Adds over the shorter span and clamps each sum to int16, so 30000 + 10000 gives 32767 rather
// than wrapping negative.
void addSaturated(std::span<int16_t> out, std::span<const int16_t> in) {
    for (size_t i = 0; i < out.size() && i < in.size(); ++i)
        out[i] = int16_t(std::clamp(int(out[i]) + int(in[i]), -32768, 32767));
}

}  // namespace

// beginStream chooses the SSRC and sequence. The timestamp base and the cname suffix are random
// too. If eventfd fails, wakeFd_ stays -1 and wakeReceiver does nothing.
Channel::Channel(int id) : id_(id), jitter_(kJitterMargin) {
    beginStream();
    // Tests stand for a channel that has sent for long (its sequence near the wrap).
    if (const char* at = std::getenv("GIPSSHELL_TEST_SEQUENCE"); at && *at)
        sequence_ = uint16_t(std::strtoul(at, nullptr, 10));
    timestampBase_ = random32();
    cname_ = "ombrix-" + std::to_string(random32());
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

// The thread is joined before wakeFd_ is closed, because the thread polls that descriptor.
Channel::~Channel() {
    stopReceiveThread();
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

// If RTCP cannot be bound, RTP is closed again, so the pair is never left half bound.
bool Channel::bindSockets() {
    if (!rtp_.bind(localIp_, uint16_t(recPort_))) return false;
    if (!rtcp_.bind(localIp_, uint16_t(recRtcpPort_))) {
        rtp_.close();
        return false;
    }
    return true;
}

void Channel::closeSockets() {
    rtp_.close();
    rtcp_.close();
}

// A port of 65535 with rtcpPort 0 is refused, because the default RTCP port would be 65536.
int Channel::setRecPort(int port, int rtcpPort, const char* localIp) {
    if (port <= 0 || port > 65535 || rtcpPort < 0 || rtcpPort > 65535 ||
        (rtcpPort == 0 && port == 65535))
        return GS_GIPSVE_ERR_BAD_ARGUMENT;
    in_addr ip{};
    ip.s_addr = htonl(INADDR_ANY);
    if (localIp && *localIp) {
        auto parsed = parseIpv4(localIp);
        if (!parsed) return GS_GIPSVE_ERR_BAD_ARGUMENT;
        ip = *parsed;
    }
    const bool wasListening = listening_;
    // The thread is stopped before the lock is taken, because it takes mutex_ itself and join
    // would wait on it. It also leaves listening_ false, so startListen must be called again
    // afterwards.
    if (wasListening) stopReceiveThread();
    std::lock_guard lock(mutex_);
    closeSockets();
    localIp_ = ip;
    recPort_ = port;
    // An rtcpPort of 0 means the port after the RTP port, e.g. 5004 gives 5005.
    recRtcpPort_ = rtcpPort ? rtcpPort : port + 1;
    if (!bindSockets()) {
        // With recPort_ at 0, startListen refuses, and sendRtp opens an unbound socket of its own.
        recPort_ = 0;
        return GS_GIPSVE_ERR_SOCKET;
    }
    return 0;
}

// Rebinds sockets that stopListen closed. Clearing latched_ lets the next packet's source become
// the accepted one. The first report is due one second after the start.
int Channel::startListen() {
    std::lock_guard lock(mutex_);
    if (listening_) return 0;
    if (recPort_ == 0) return GS_GIPSVE_ERR_SOCKET;
    if (!rtp_.isOpen() && !bindSockets()) return GS_GIPSVE_ERR_SOCKET;
    latched_ = false;
    hostFed_ = false;
    resetReceiveStream();
    stopReceiver_ = false;
    listening_ = true;
    nextRtcpMs_ = nowMs() + 1000;
    receiver_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "ve-receive");
        // It holds the channel's lock while it sends a report or takes a packet: on a busy
        // machine, left behind there, it would hold up the audio thread (where the system
        // allows it; else it runs as it is).
        platform::raiseVoiceThread();
        receiveLoop();
    });
    return 0;
}

// Writes 1 to the eventfd so a poll in receiveLoop returns at once and the loop reads playing_,
// hostFed_ and stopReceiver_ again.
void Channel::wakeReceiver() {
    const uint64_t one = 1;
    if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof(one));
}

// The flag is set before the wake, so the loop sees it as soon as poll returns. A second call
// finds the thread no longer joinable.
void Channel::stopReceiveThread() {
    stopReceiver_ = true;
    wakeReceiver();
    if (receiver_.joinable()) receiver_.join();
    listening_ = false;
}

int Channel::stopListen() {
    if (!listening_) return GS_GIPSVE_ERR_NOT_LISTENING;
    stopReceiveThread();
    std::lock_guard lock(mutex_);
    // The ports are given back so that the next call may use them again.
    closeSockets();
    return 0;
}

// playoutRan_ starts false, so streamStartMs_ is recorded only for packets that arrive after a
// playout has run.
int Channel::startPlayout() {
    {
        std::lock_guard lock(mutex_);
        if (playing_) return GS_GIPSVE_ERR_DEVICE_IN_USE;
        playing_ = true;
        playoutRan_ = false;
    }
    wakeReceiver();  // it leaves the RTP socket to the audio thread
    return 0;
}

// notify_all releases awaitPlayout waiters, whose predicate now sees !playing_. The wake makes the
// receive thread poll the RTP socket again.
int Channel::stopPlayout() {
    {
        std::lock_guard lock(mutex_);
        playing_ = false;
        localFile_ = {};
    }
    handed_.notify_all();
    wakeReceiver();
    return 0;
}

// Only the port is set here; setSendIp fills the address, and startSend needs both. The RTCP port
// is kept apart for maybeSendRtcp.
int Channel::setSendPort(int port, int rtcpPort) {
    if (port <= 0 || port > 65535 || rtcpPort < 0 || rtcpPort > 65535 ||
        (rtcpPort == 0 && port == 65535))
        return GS_GIPSVE_ERR_BAD_ARGUMENT;
    std::lock_guard lock(mutex_);
    dest_.sin_family = AF_INET;
    dest_.sin_port = htons(uint16_t(port));
    destRtcpPort_ = rtcpPort ? rtcpPort : port + 1;
    haveDestPort_ = true;
    return 0;
}

int Channel::setSendIp(const char* ip) {
    auto parsed = parseIpv4(ip);
    if (!parsed) return GS_GIPSVE_ERR_BAD_ARGUMENT;
    std::lock_guard lock(mutex_);
    dest_.sin_family = AF_INET;
    dest_.sin_addr = *parsed;
    haveDestIp_ = true;
    return 0;
}

// findCodec rejects an unknown payload type. validSendCodec checks the packet size and yields the
// spec. While sending, the encoder is rebuilt at once with a marker on the next packet. Otherwise
// startSend builds it.
int Channel::setSendCodec(const GS_CodecInst& codec) {
    const CodecSpec* spec = nullptr;
    if (!findCodec(codec.pltype)) return GS_GIPSVE_ERR_UNKNOWN_CODEC;
    if (!validSendCodec(codec, &spec)) return GS_GIPSVE_ERR_BAD_PACKET_SIZE;
    std::lock_guard lock(mutex_);
    sendInst_ = codec;
    sendInst_.plname[sizeof(sendInst_.plname) - 1] = '\0';
    sendSpec_ = spec;
    if (sending_) {
        encoder_ = makeEncoder(*sendSpec_, sendInst_);
        markerNext_ = true;
        updateSendPeriod();
    }
    return 0;
}

void Channel::beginStream() {
    // A host reuses a channel for call after call, and each call has new SRTP sessions: the
    // callee's receiver learns the rollover count as zero from the first packet it gets, and a
    // ringing caller's packets are held back from the callee. A stream that went on from the
    // last call could wrap meanwhile and leave the callee deaf for the whole call; a new
    // source starting in the lower half leaves over ten minutes of 20 ms packets first.
    const uint32_t old = ssrc_;
    // Loops until the new SSRC differs from the previous one, so the peer sees a new source.
    do ssrc_ = random32();
    while (ssrc_ == old);
    sequence_ = uint16_t(random32() & 0x7FFF);
}

// Packet size in codec samples converted to engine samples. For example, 160 samples at 8000 Hz
// (20 ms) give kEngineRate / 50.
void Channel::updateSendPeriod() {
    sendPeriod_ = sending_ && sendSpec_
                      ? int(int64_t(sendInst_.pacsize) * kEngineRate / sendInst_.plfreq)
                      : 0;
}

// Needs both parts of the destination. With no codec set, it uses the table entry for payload type
// 0. Every start gets a fresh encoder, a new SSRC and sequence, and a clock back at 0 on the
// carried-on timestamp base.
int Channel::startSend() {
    std::lock_guard lock(mutex_);
    if (sending_) return 0;
    if (!haveDestIp_ || !haveDestPort_) return GS_GIPSVE_ERR_NO_DESTINATION;
    if (!sendSpec_) {
        sendSpec_ = findCodec(0);
        sendInst_ = sendSpec_->inst;
    }
    encoder_ = makeEncoder(*sendSpec_, sendInst_);
    beginStream();
    clock_ = 0;
    markerNext_ = true;
    silentFrames_ = 0;
    dtmf_.reset();
    sending_ = true;
    updateSendPeriod();
    return 0;
}

// The host socket is closed here, so after a restart setSendSocket must hand one over again.
// Queued tones are dropped.
int Channel::stopSend() {
    std::lock_guard lock(mutex_);
    sending_ = false;
    updateSendPeriod();
    hostSocket_.close();
    encoder_.reset();
    dtmf_.reset();
    dtmfQueue_.clear();
    // The clock goes on across a restart so that timestamps never jump back.
    timestampBase_ += uint32_t(clock_) + 8000;
    clock_ = 0;
    return 0;
}

int Channel::setRecPayloadType(const GS_CodecInst& codec) {
    if (codec.pltype < 0 || codec.pltype > 127) return GS_GIPSVE_ERR_BAD_ARGUMENT;
    // A 33-byte copy keeps the name terminated even when all 32 bytes of plname are used.
    char name[33] = {};
    std::memcpy(name, codec.plname, 32);
    std::lock_guard lock(mutex_);
    // A telephone-event name sets the DTMF receive type instead of adding a codec mapping.
    if (jx::IEquals(name, "audio/telephone-event") || jx::IEquals(name, "telephone-event")) {
        dtmfRecvPt_ = uint8_t(codec.pltype);
        return 0;
    }
    for (const auto& spec : codecTable()) {
        // Matches a table codec by name, ignoring case, and by clock rate. A later call for the
        // same wire type overwrites the earlier mapping.
        if (jx::IEquals(spec.inst.plname, name) && spec.inst.plfreq == codec.plfreq) {
            recvPayloadMap_[codec.pltype] = spec.inst.pltype;
            return 0;
        }
    }
    return GS_GIPSVE_ERR_UNKNOWN_CODEC;
}

// Only the dynamic payload type range 96–127 is accepted.
int Channel::setDtmfPayloadType(int pt) {
    if (pt < 96 || pt > 127) return GS_GIPSVE_ERR_BAD_ARGUMENT;
    std::lock_guard lock(mutex_);
    dtmfSendPt_ = uint8_t(pt);
    return 0;
}

// Only queues the tone; onCaptured sends it frame by frame. The attenuation becomes the event's
// volume field.
int Channel::sendDtmf(int event, int durationMs, int attenuationDb) {
    if (event < 0 || event > 15 || durationMs < 40 || durationMs > 8000 || attenuationDb < 0 ||
        attenuationDb > 63)
        return GS_GIPSVE_ERR_BAD_ARGUMENT;
    std::lock_guard lock(mutex_);
    if (!sending_) return GS_GIPSVE_ERR_NO_DESTINATION;
    if (dtmfQueue_.size() >= kMaxDtmfQueue) return GS_GIPSVE_ERR_BAD_ARGUMENT;
    dtmfQueue_.push_back({event, durationMs, attenuationDb});
    return 0;
}

// Returns received events in arrival order, each once.
int Channel::receivedDtmf() {
    std::lock_guard lock(mutex_);
    if (dtmfReceived_.empty()) return -1;
    const int e = dtmfReceived_.front();
    dtmfReceived_.pop_front();
    return e;
}

int Channel::setVad(bool on) {
    std::lock_guard lock(mutex_);
    vad_ = on;
    return 0;
}

void Channel::muteMic(bool on) {
    std::lock_guard lock(mutex_);
    micMuted_ = on;
}

int Channel::enableRtcp(bool on) {
    std::lock_guard lock(mutex_);
    rtcpEnabled_ = on;
    return 0;
}

int Channel::setCname(const char* cname) {
    if (!cname) return GS_GIPSVE_ERR_BAD_ARGUMENT;
    // strnlen stops at 256, so a string not terminated within 255 bytes reads as 256 and is
    // refused.
    const size_t len = strnlen(cname, 256);
    if (len == 0 || len > 255) return GS_GIPSVE_ERR_BAD_ARGUMENT;
    std::lock_guard lock(mutex_);
    cname_.assign(cname, len);
    return 0;
}

int Channel::enableSrtp(bool send, std::span<const uint8_t, kSrtpKeyLength> key) {
    // The session is built outside the lock and installed only if ok(). It replaces any session
    // for that direction.
    auto session = std::make_unique<SrtpSession>(
        send ? SrtpSession::Direction::Outbound : SrtpSession::Direction::Inbound, key);
    if (!session->ok()) return GS_GIPSVE_ERR_SRTP;
    std::lock_guard lock(mutex_);
    (send ? srtpSend_ : srtpRecv_) = std::move(session);
    return 0;
}

void Channel::disableSrtp(bool send) {
    std::lock_guard lock(mutex_);
    (send ? srtpSend_ : srtpRecv_).reset();
}

int Channel::playFile(const char* path, bool loop, int format, float scale, int startMs,
                      int stopMs) {
    // Written as a negation so that NaN fails the check as well.
    if (!(scale >= 0.0f && scale <= 10.0f)) return GS_GIPSVE_ERR_BAD_ARGUMENT;
    auto pcm = loadPcmFile(path, format, startMs, stopMs);
    if (!pcm) return GS_GIPSVE_ERR_FILE;
    std::lock_guard lock(mutex_);
    // The local file is mixed over the playout, with its position at 0.
    localFile_ = FilePlayer{std::move(*pcm), 0, loop, true, scale};
    return 0;
}

int Channel::stopFile() {
    std::lock_guard lock(mutex_);
    localFile_ = {};
    return 0;
}

int Channel::playFileAsMic(const char* path, bool loop, bool mix, int format, float scale) {
    if (!(scale >= 0.0f && scale <= 10.0f)) return GS_GIPSVE_ERR_BAD_ARGUMENT;
    auto pcm = loadPcmFile(path, format, 0, 0);
    if (!pcm) return GS_GIPSVE_ERR_FILE;
    std::lock_guard lock(mutex_);
    // mix decides whether the file is added to the microphone or replaces it (see onCaptured).
    fileAsMic_ = FilePlayer{std::move(*pcm), 0, loop, mix, scale};
    return 0;
}

int Channel::stopFileAsMic() {
    std::lock_guard lock(mutex_);
    fileAsMic_ = {};
    return 0;
}

// ---- send path (engine capture thread) ----

void Channel::sendRtp(bool marker, uint8_t pt, uint32_t timestamp,
                      std::span<const uint8_t> payload) {
    // Sent from the receive port when there is one, so that the peer can answer to it; from
    // the host's socket when the host handed one. A channel with a receive port of its own
    // sends from nowhere else: once it stopped listening (a hang-up stops the listening
    // before the send), its packets are dropped rather than sent from a new socket bound to
    // every address.
    const bool viaHost = hostSocket_.isOpen();
    // A channel without a receive port opens a socket on first send.
    if (!viaHost && !rtp_.isOpen()) {
        if (recPort_ != 0) return;
        rtp_.open();
    }
    rtp::Header h;
    h.marker = marker;
    h.payloadType = pt;
    // The post-increment wraps from 65535 to 0.
    h.sequence = sequence_++;
    h.timestamp = timestamp;
    h.ssrc = ssrc_;
    rtp::build(h, payload, packet_);
    // If protection fails, the packet is dropped but its sequence number stays used.
    if (srtpSend_ && !srtpSend_->protectRtp(packet_)) return;
    // Counters move only on a successful send. sentOctets_ counts payload bytes, not headers.
    if (viaHost ? hostSocket_.sendTo(hostDest_, packet_) : rtp_.sendTo(dest_, packet_)) {
        ++sentPackets_;
        sentOctets_ += uint32_t(payload.size());
        lastSentTimestamp_ = timestamp;
    }
}

// Handles at most one engine frame; extra samples in mic are ignored.
void Channel::onCaptured(std::span<const int16_t> mic, bool speech) {
    std::lock_guard lock(mutex_);
    if (!sending_ || !encoder_) return;
    int16_t frame[kEngineFrame];
    const size_t samples = std::min(mic.size(), size_t(kEngineFrame));
    if (micMuted_) {
        std::fill_n(frame, samples, 0);
    } else {
        std::copy_n(mic.begin(), samples, frame);
    }
    const bool fromFile = fileAsMic_.active();
    // The file's samples are added to the frame, or replace it when mix is off.
    if (fromFile) fileAsMic_.next(frame, samples, !fileAsMic_.mix);

    // Timestamps count the wire clock, which for Opus is not the sampling rate.
    const int rtpClock = encoder_->rtpClock();
    // RTP clock units per codec sample; 1 when the wire clock equals the codec rate.
    const uint32_t perSample = uint32_t(rtpClock / encoder_->clockRate());
    // This frame's length in RTP clock units. For example, if the RTP clock equals kEngineRate,
    // one frame of samples adds exactly samples.
    const uint64_t frameClock = uint64_t(rtpClock) * samples / kEngineRate;

    // Touch tones replace the voice while they last.
    const int frameMs = int(samples * 1000 / kEngineRate);
    // After a tone ends, the gap counts down in frame lengths before the next queued tone may
    // start.
    if (!dtmf_ && gapMs_ > 0) gapMs_ = std::max(0, gapMs_ - frameMs);
    if (!dtmf_ && gapMs_ == 0 && !dtmfQueue_.empty()) {
        // A tone takes the current timestamp, and all of its packets keep it.
        dtmf_ = ActiveDtmf{dtmfQueue_.front(), timestampBase_ + uint32_t(clock_), clock_};
        dtmfQueue_.pop_front();
    }
    // The clock moves on during tones too, so voice resumes at the right timestamp.
    clock_ += frameClock;
    encoder_->push(std::span<const int16_t>(frame, samples));
    if (dtmf_) {
        // Encoded voice is drained and thrown away while the tone lasts.
        while (encoder_->pop(payload_)) {
        }
        const uint64_t elapsed = clock_ - dtmf_->startClock;
        // Tone length in RTP units; 100 ms at an 8000 clock gives 800.
        const uint64_t wanted = uint64_t(dtmf_->job.durationMs) * uint64_t(rtpClock) / 1000;
        rtp::TelephoneEvent e;
        e.event = uint8_t(dtmf_->job.event);
        e.volume = uint8_t(dtmf_->job.volume);
        // The duration field has 16 bits, so it is capped at 0xFFFF.
        e.duration = uint16_t(std::min<uint64_t>(std::min(elapsed, wanted), 0xFFFF));
        e.end = elapsed >= wanted;
        // An update every 20 ms whatever the capture period.
        if (!dtmf_->first && !e.end && elapsed - dtmf_->sentAt < uint64_t(rtpClock / 50)) return;
        dtmf_->sentAt = elapsed;
        const auto body = rtp::buildEvent(e);
        // The end packet is sent endPacketsLeft times (3 by default); earlier updates are sent
        // once.
        const int copies = e.end ? dtmf_->endPacketsLeft : 1;
        for (int i = 0; i < copies; ++i) sendRtp(dtmf_->first, dtmfSendPt_, dtmf_->timestamp, body);
        dtmf_->first = false;
        if (e.end) {
            dtmf_.reset();
            // The gap starts, and the next voice packet carries a marker.
            gapMs_ = kDtmfGapMs;
            markerNext_ = true;
        }
        return;
    }
    const uint32_t packetClock = uint32_t(encoder_->packetSamples()) * perSample;
    while (encoder_->pop(payload_)) {
        // After the hangover, silent packets are dropped and a marker is set for the first packet
        // of speech again. File-as-mic audio is never dropped.
        if (vad_ && !fromFile && !speech) {
            if (++silentFrames_ > kVadHangoverFrames) {
                markerNext_ = true;
                continue;
            }
        } else {
            silentFrames_ = 0;
        }
        // The packet ends where the samples still waiting for the next one begin.
        const uint32_t ts = timestampBase_ + uint32_t(clock_) -
                            uint32_t(encoder_->pending()) * perSample - packetClock;
        sendRtp(markerNext_, uint8_t(sendInst_.pltype), ts, payload_);
        markerNext_ = false;
    }
}

// ---- receive path ----

void Channel::receiveLoop() {
    // Reused for every read; resized up before each receive and down to the datagram's length
    // after it.
    std::vector<uint8_t> buf(2048);
    while (!stopReceiver_) {
        // While the channel plays out, the audio thread takes the RTP packets, unless the host
        // hands them over.
        const bool rtpHere = !playing_ || hostFed_;
        // poll ignores an fd of -1, so the RTP socket drops out of the set while the audio thread
        // reads it.
        pollfd fds[3] = {
            {rtpHere ? rtp_.fd() : -1, POLLIN, 0}, {rtcp_.fd(), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        int timeout = 0;
        {
            std::lock_guard lock(mutex_);
            // Waits until the next report is due, clamped to 0 through kRtcpIntervalMs.
            timeout = int(std::clamp<int64_t>(nextRtcpMs_ - nowMs(), 0, kRtcpIntervalMs));
        }
        const int n = ::poll(fds, 3, timeout);
        if (stopReceiver_) break;
        if (n > 0) {
            for (int i = 0; i < 2; ++i) {
                if (!(fds[i].revents & POLLIN)) continue;
                UdpSocket& s = i == 0 ? rtp_ : rtcp_;
                // Reads at most 64 datagrams per socket before polling again. A negative result
                // ends the burst.
                for (int burst = 0; burst < 64; ++burst) {
                    sockaddr_in from{};
                    buf.resize(2048);
                    const ssize_t got = s.receive(buf, from);
                    if (got < 0) break;
                    buf.resize(size_t(got));
                    handleDatagram(buf, from, i == 1);
                }
                // RTP on the port after all: the audio thread takes it again once a period.
                if (i == 0 && playing_) hostFed_ = false;
            }
            // Reading clears the eventfd counter, so the next poll can block again.
            if (fds[2].revents & POLLIN) {
                uint64_t v;
                (void)!::read(wakeFd_, &v, sizeof(v));
            }
        }
        std::lock_guard lock(mutex_);
        // Sends a report whenever one is due, whether the poll timed out or delivered packets.
        if (nowMs() >= nextRtcpMs_) {
            maybeSendRtcp(false);
            nextRtcpMs_ = nowMs() + kRtcpIntervalMs;
        }
    }
}

void Channel::handleDatagram(std::vector<uint8_t>& data, const sockaddr_in& from, bool rtcpPort) {
    // The clock is read before the lock, so time spent waiting for mutex_ does not count toward
    // the arrival time used for jitter.
    const int64_t now = nowMs();
    std::lock_guard lock(mutex_);
    handleDatagramLocked(data, from, rtcpPort, now);
}

void Channel::receivePending() {
    std::lock_guard lock(mutex_);
    // Packets the host hands over come nowhere else: no read that would find nothing.
    if (!playing_ || !listening_ || !rtp_.isOpen() || hostFed_) return;
    // Allocated once, on first use, without initialising its buffers.
    if (!batch_) batch_ = std::make_unique_for_overwrite<DatagramBatch>();
    // One call takes what waited since the last period; a full batch may have left more.
    for (int round = 0; round < 4; ++round) {
        // Up to four batches per call. A batch that is not full means the socket is drained.
        const int n = rtp_.receiveBatch(*batch_);
        // One clock reading serves the whole batch; none is taken when nothing came.
        const int64_t now = n > 0 ? nowMs() : 0;
        for (int i = 0; i < n; ++i) {
            const auto& data = batch_->data[size_t(i)];
            // Copies the datagram's msg_len bytes, because the handlers may rewrite data in place
            // (SRTP unprotect).
            receiveBuffer_.assign(data.begin(), data.begin() + batch_->headers[size_t(i)].msg_len);
            handleDatagramLocked(receiveBuffer_, batch_->from[size_t(i)], false, now);
        }
        if (n < DatagramBatch::kCount) break;
    }
}

void Channel::handleDatagramLocked(std::vector<uint8_t>& data, const sockaddr_in& from,
                                   bool rtcpPort, int64_t nowMs) {
    // Datagrams on the RTP port that look like RTCP are handled as RTCP as well.
    if (rtcpPort || rtp::looksLikeRtcp(data)) {
        handleRtcp(data, from, nowMs);
    } else {
        handleRtp(data, from, nowMs);
    }
}

// Clears the jitter buffer and all receive statistics. The latched source stays.
void Channel::resetReceiveStream() {
    haveStream_ = false;
    jitter_.reset();
    streamStartMs_ = -1;
    received_ = 0;
    haveTransit_ = false;
    jitterEstimate_ = 0;
    seqCycles_ = 0;
    expectedPrior_ = receivedPrior_ = 0;
}

// Payload length in codec samples, scaled by the integer ratio kEngineRate / plfreq.
size_t Channel::packetSpan(const CodecSpec& spec, std::span<const uint8_t> payload) const {
    return spec.payloadSamples(spec, payload) * size_t(kEngineRate / spec.inst.plfreq);
}

void Channel::handleRtp(std::vector<uint8_t>& data, const sockaddr_in& from, int64_t nowMs) {
    if (!listening_) return;
    // A source other than the latched one is ignored before any decryption work.
    if (latched_ && !sameEndpoint(from, source_)) return;
    // Decryption works in place on data; a failure drops the packet.
    if (srtpRecv_ && !srtpRecv_->unprotectRtp(data)) return;
    auto packet = rtp::parse(data);
    if (!packet) return;
    const rtp::Header& h = packet->header;
    // The first packet that parses fixes the source; later packets from other endpoints are
    // dropped before decryption.
    if (!latched_) {
        latched_ = true;
        source_ = from;
    }

    if (h.payloadType == dtmfRecvPt_) {
        auto e = rtp::parseEvent(packet->payload);
        if (!e) return;
        // One event per tone: repeats and end packets share the timestamp and SSRC, so only the
        // first one is queued.
        if (!haveEvent_ || h.timestamp != lastEventTs_ || h.ssrc != lastEventSsrc_) {
            haveEvent_ = true;
            lastEventTs_ = h.timestamp;
            lastEventSsrc_ = h.ssrc;
            // The received queue holds at most 256 events; further tones are not recorded.
            if (dtmfReceived_.size() < 256) dtmfReceived_.push_back(e->event);
        }
        return;
    }

    int pt = h.payloadType;
    if (auto it = recvPayloadMap_.find(pt); it != recvPayloadMap_.end()) pt = it->second;
    const CodecSpec* spec = findCodec(pt);
    if (!spec || packet->payload.empty()) return;
    const size_t span = packetSpan(*spec, packet->payload);
    // A packet that decodes to nothing, or to more than 120 ms, is rejected.
    if (span == 0 || span > size_t(kEngineRate) * 120 / 1000) return;

    const int clock = rtpClockOf(*spec);
    // A new SSRC or a change of clock rate starts a new stream with fresh statistics.
    if (!haveStream_ || h.ssrc != remoteSsrc_ || clock != streamClock_) {
        resetReceiveStream();
        haveStream_ = true;
        remoteSsrc_ = h.ssrc;
        streamClock_ = clock;
        lastRtpTs_ = h.timestamp;
        extTs_ = 0;
        firstSeq_ = maxSeq_ = h.sequence;
    }
    // The signed 32-bit difference carries across wrap: last 0xFFFFFFF0 and new 0x10 add +0x20 to
    // extTs_.
    extTs_ += int32_t(h.timestamp - lastRtpTs_);
    lastRtpTs_ = h.timestamp;
    // Signed: a packet from before the first one of the stream stays before it.
    const int64_t ts16 = extTs_ * kEngineRate / clock;

    jitter_.put(ts16, uint32_t(span), pt, packet->payload);
    // Notes when the first packet came after a playout had already run; mixPlayout uses it to
    // place the first pull.
    if (streamStartMs_ < 0 && playoutRan_ && jitter_.awaitingFirstPull()) streamStartMs_ = nowMs;

    // Receive statistics for RTCP reports (RFC 3550 appendix A).
    ++received_;
    const uint16_t delta = uint16_t(h.sequence - maxSeq_);
    // A delta below 0x8000 means a newer (or equal) sequence number. If it is lower than maxSeq_,
    // the number wrapped: 65534 followed by 2 gives delta 4 and one more cycle.
    if (delta < 0x8000) {
        if (h.sequence < maxSeq_) ++seqCycles_;
        maxSeq_ = h.sequence;
    }
    // Arrival time in RTP clock units, so transit and the jitter estimate share the media clock.
    // Each change moves the estimate by 1/16 of the difference.
    const int64_t arrival = nowMs * clock / 1000;
    const int64_t transit = arrival - extTs_;
    if (haveTransit_) {
        const double d = double(std::llabs(transit - lastTransit_));
        jitterEstimate_ += (d - jitterEstimate_) / 16.0;
    }
    lastTransit_ = transit;
    haveTransit_ = true;
}

void Channel::handleRtcp(std::vector<uint8_t>& data, const sockaddr_in& from, int64_t nowMs) {
    if (!listening_) return;
    // RTCP is taken only from the host that the media comes from.
    if (latched_ && from.sin_addr.s_addr != source_.sin_addr.s_addr) return;
    if (srtpRecv_ && !srtpRecv_->unprotectRtcp(data)) return;
    auto report = rtp::parseRtcp(data);
    if (!report) return;
    if (report->sender) {
        // The middle 32 bits of the sender's NTP time, echoed back as the last-SR field.
        lastSrNtpMiddle_ = uint32_t(report->sender->ntp >> 16);
        lastSrArrivalMs_ = nowMs;
    }
}

void Channel::maybeSendRtcp(bool bye) {
    // Needs RTCP enabled, a full destination and an open RTCP socket.
    if (!rtcpEnabled_ || !haveDestIp_ || !haveDestPort_ || !rtcp_.isOpen()) return;
    rtp::RtcpReport r;
    r.ssrc = ssrc_;
    r.cname = cname_;
    r.bye = bye;
    // Sender information appears only once something has been sent.
    if (sentPackets_ > 0) {
        r.sender = rtp::SenderInfo{ntpNow(), lastSentTimestamp_, sentPackets_, sentOctets_};
    }
    if (haveStream_ && received_ > 0) {
        rtp::ReportBlock b;
        b.ssrc = remoteSsrc_;
        // Extended highest sequence: wrap cycles times 65536 plus the last sequence number.
        const uint32_t extMax = seqCycles_ * 65536u + maxSeq_;
        const uint32_t expected = extMax - firstSeq_ + 1;
        // Duplicates can make the loss negative. It is clamped to the field's signed 24-bit range.
        const int64_t lost = int64_t(expected) - int64_t(received_);
        b.cumulativeLost = int32_t(std::clamp<int64_t>(lost, -0x800000, 0x7FFFFF));
        const uint32_t expectedInterval = expected - expectedPrior_;
        const uint32_t receivedInterval = received_ - receivedPrior_;
        expectedPrior_ = expected;
        receivedPrior_ = received_;
        const int64_t lostInterval = int64_t(expectedInterval) - int64_t(receivedInterval);
        // Loss since the last report, in 1/256ths: 5 lost of 100 expected gives 12.
        b.fractionLost =
            (expectedInterval == 0 || lostInterval <= 0)
                ? 0
                : uint8_t(std::min<int64_t>(255, (lostInterval << 8) / expectedInterval));
        b.highestSequence = extMax;
        b.jitter = uint32_t(jitterEstimate_);
        b.lastSr = lastSrNtpMiddle_;
        if (lastSrArrivalMs_ > 0)
            b.delaySinceLastSr = uint32_t((nowMs() - lastSrArrivalMs_) * 65536 / 1000);
        r.blocks.push_back(b);
    }
    auto packet = rtp::buildRtcp(r);
    if (srtpSend_ && !srtpSend_->protectRtcp(packet)) return;
    sockaddr_in to = dest_;
    to.sin_port = htons(uint16_t(destRtcpPort_));
    rtcp_.sendTo(to, packet);
}

// ---- playout path (engine audio thread) ----

bool Channel::decode(int payloadType, std::span<const uint8_t> payload, std::vector<int16_t>& out) {
    // Decoders are made per payload type on first use. If creation fails, the null entry is tried
    // again next time.
    auto& dec = decoders_[payloadType];
    if (!dec) {
        if (const CodecSpec* spec = findCodec(payloadType)) dec = makeDecoder(*spec);
    }
    if (!dec || !dec->decode(payload, out)) return false;
    // Remembered so that conceal uses the codec that decoded last.
    lastDecoderPt_ = payloadType;
    return true;
}

void Channel::conceal(size_t samples, std::vector<int16_t>& out) {
    // Without a decoder, the gap is filled with zeros.
    auto it = decoders_.find(lastDecoderPt_);
    if (it != decoders_.end() && it->second) {
        it->second->conceal(samples, out);
    } else {
        out.insert(out.end(), samples, 0);
    }
}

void Channel::mixPlayout(std::span<int16_t> out) {
    std::lock_guard lock(mutex_);
    if (!playing_) return;
    // Tells handleRtp that a playout has run.
    playoutRan_ = true;
    if (haveStream_) {
        playout_.resize(out.size());
        // The first pull is placed by how long the first packet has already waited, in engine
        // samples.
        if (streamStartMs_ >= 0 && jitter_.awaitingFirstPull())
            jitter_.firstPullAfter((nowMs() - streamStartMs_) * kEngineRate / 1000);
        jitter_.pull(playout_, *this);
        // Added with saturation, so several sources can share the device buffer.
        addSaturated(out, playout_);
    }
    if (localFile_.active()) localFile_.next(out.data(), out.size(), false);
}

void Channel::awaitPlayout(size_t samples, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    // Returns when the predicate holds or at the deadline. receivedRtp and stopPlayout notify it.
    handed_.wait_until(lock, deadline, [&] {
        return !playing_ || !hostFed_ || !haveStream_ || !jitter_.awaitsPacket(samples);
    });
}

void Channel::skipPlayout(size_t samples) {
    std::lock_guard lock(mutex_);
    if (!playing_ || !haveStream_) return;
    // At most a second: a longer stall is past any help.
    jitter_.skip(std::min<size_t>(samples, kEngineRate), *this);
}

// ---- in-process transport (the host owns the network side) ----

int Channel::setSendSocket(int fd, const char* ip, int port) {
    std::lock_guard lock(mutex_);
    // Whatever comes, the old one goes: a failed hand-over leaves the send address in use.
    hostSocket_.close();
    // fd -1 only detaches, so RTP goes through rtp_ again.
    if (fd < 0) return 0;
    const auto address = parseIpv4(ip);
    if (!address || port <= 0 || port > 65535) return GS_GIPSVE_ERR_BAD_ARGUMENT;
    // A duplicate is adopted, so the host keeps and closes its own descriptor.
    if (!hostSocket_.adoptDuplicate(fd)) return GS_GIPSVE_ERR_SOCKET;
    hostDest_ = {};
    hostDest_.sin_family = AF_INET;
    hostDest_.sin_addr = *address;
    hostDest_.sin_port = htons(uint16_t(port));
    return 0;
}

int Channel::receivedRtp(std::span<const uint8_t> data, const char* fromIp, int fromPort) {
    const auto address = parseIpv4(fromIp);
    // 65507 is the largest UDP payload over IPv4.
    if (!address || fromPort <= 0 || fromPort > 65535 || data.empty() || data.size() > 65507)
        return GS_GIPSVE_ERR_BAD_ARGUMENT;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr = *address;
    from.sin_port = htons(uint16_t(fromPort));
    const int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count();
    {
        std::lock_guard lock(mutex_);
        if (!listening_) return GS_GIPSVE_ERR_NOT_LISTENING;
        hostBuffer_.assign(data.begin(), data.end());
        const uint32_t before = received_;
        handleDatagramLocked(hostBuffer_, from, false, nowNs / 1000000);
        // Only packets that reached the jitter statistics count. DTMF, RTCP and rejected packets
        // do not move handedAt_ or wake waiters.
        if (received_ == before) return 0;
        // The audio thread times its playout after the packets the host hands over.
        handedAt_ = nowNs;
    }
    handed_.notify_all();
    // The receive thread watches the RTP port from now on; the audio thread stops reading it.
    if (!hostFed_.exchange(true)) wakeReceiver();
    return 0;
}

uint32_t Channel::sentPackets() const {
    // Read under the lock, because sendRtp updates it on the capture thread.
    std::lock_guard lock(mutex_);
    return sentPackets_;
}

}  // namespace voiceengine
