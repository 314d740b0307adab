#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "Codecs.h"
#include "JitterBuffer.h"
#include "PcmFile.h"
#include "Socket.h"
#include "Srtp.h"

namespace voiceengine {

// One voice channel: RTP/RTCP sockets, the send path (fed by the engine's
// audio thread), the receive path (its own thread) and the playout path
// (pulled by the engine's audio thread). All state is under mutex_.
class Channel : private JitterBuffer::Source {
public:
    explicit Channel(int id);
    ~Channel() override;
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    int id() const { return id_; }

    // Each returns 0 or a GS_GIPSVE_ERR_* number.
    int setRecPort(int port, int rtcpPort, const char* localIp);
    int startListen();
    int stopListen();
    int startPlayout();
    int stopPlayout();
    int setSendPort(int port, int rtcpPort);
    int setSendIp(const char* ip);
    int setSendCodec(const GS_CodecInst& codec);
    int startSend();
    int stopSend();
    int setRecPayloadType(const GS_CodecInst& codec);
    int setDtmfPayloadType(int pt);
    int sendDtmf(int event, int durationMs, int attenuationDb);
    int receivedDtmf();  // -1 when none
    int setVad(bool on);
    bool vad() const { return vad_; }
    void muteMic(bool on);
    int enableRtcp(bool on);
    int setCname(const char* cname);
    int enableSrtp(bool send, std::span<const uint8_t, kSrtpKeyLength> key);
    void disableSrtp(bool send);
    int playFile(const char* path, bool loop, int format, float scale, int startMs, int stopMs);
    int stopFile();
    int playFileAsMic(const char* path, bool loop, bool mix, int format, float scale);
    int stopFileAsMic();

    bool sending() const { return sending_; }
    // The send codec's packet time in engine samples; 0 while not sending.
    int sendPeriod() const { return sendPeriod_; }
    bool playing() const { return playing_; }

    // The engine's audio thread: one 10 ms engine frame in / out.
    void onCaptured(std::span<const int16_t> mic, bool speech);
    void mixPlayout(std::span<int16_t> out);
    // Takes the RTP packets waiting on the socket while the channel plays out (the audio
    // thread's job then; the receive thread keeps RTCP and the RTP of a silent channel).
    void receivePending();
    // Drops the next `samples` of playout: the device played silence in their place.
    void skipPlayout(size_t samples);
    // When the host last handed over a packet for the playout (steady clock, ns; 0: never).
    int64_t handedAt() const { return handedAt_; }
    // While the host hands the packets over: waits until the one that the next `samples` of
    // playout need has come, or until `deadline`. No wait in a silence or before a stream.
    void awaitPlayout(size_t samples, std::chrono::steady_clock::time_point deadline);

    // Feeds one datagram as if it arrived on the RTP (or RTCP) port; for the receive thread and
    // tests.
    void handleDatagram(std::vector<uint8_t>& data, const sockaddr_in& from, bool rtcpPort);

    // In-process transport for a host that owns the network side (each 0 or an error number).
    // RTP goes out on a duplicate of the host's socket to ip:port until fd -1 or stopSend.
    int setSendSocket(int fd, const char* ip, int port);
    // A datagram the host received, as if it came to the RTP port from fromIp:fromPort.
    int receivedRtp(std::span<const uint8_t> data, const char* fromIp, int fromPort);
    uint32_t sentPackets() const;

private:
    struct DtmfJob {
        int event;
        int durationMs;
        int volume;
    };

    void receiveLoop();
    void stopReceiveThread();
    void closeSockets();
    bool bindSockets();
    // `nowMs`: the steady clock when the datagram came (one reading serves a whole batch).
    void handleRtp(std::vector<uint8_t>& data, const sockaddr_in& from, int64_t nowMs);
    void handleDatagramLocked(std::vector<uint8_t>& data, const sockaddr_in& from, bool rtcpPort,
                              int64_t nowMs);
    void handleRtcp(std::vector<uint8_t>& data, const sockaddr_in& from, int64_t nowMs);
    // A new source (SSRC) whose sequence starts in the lower half: every send start.
    void beginStream();
    void updateSendPeriod();
    void sendRtp(bool marker, uint8_t pt, uint32_t timestamp, std::span<const uint8_t> payload);
    void maybeSendRtcp(bool bye);
    void resetReceiveStream();
    size_t packetSpan(const CodecSpec& spec, std::span<const uint8_t> payload) const;
    void wakeReceiver();
    // The jitter buffer's codec side.
    bool decode(int payloadType, std::span<const uint8_t> payload,
                std::vector<int16_t>& out) override;
    void conceal(size_t samples, std::vector<int16_t>& out) override;

    const int id_;
    mutable std::mutex mutex_;

    // network
    in_addr localIp_{};
    int recPort_ = 0, recRtcpPort_ = 0;
    UdpSocket rtp_, rtcp_;
    int wakeFd_ = -1;
    std::thread receiver_;
    std::atomic<bool> listening_{false};
    std::atomic<bool> stopReceiver_{false};
    sockaddr_in dest_{};
    int destRtcpPort_ = 0;
    // The host's socket and the address RTP goes to through it (in place of rtp_ and dest_).
    UdpSocket hostSocket_;
    sockaddr_in hostDest_{};
    std::vector<uint8_t> hostBuffer_;
    bool haveDestIp_ = false, haveDestPort_ = false;

    // sending
    std::atomic<bool> sending_{false};
    std::atomic<int> sendPeriod_{0};
    GS_CodecInst sendInst_{};
    const CodecSpec* sendSpec_ = nullptr;
    std::unique_ptr<Encoder> encoder_;
    uint32_t ssrc_ = 0;
    uint16_t sequence_ = 0;
    uint32_t timestampBase_ = 0;
    uint64_t clock_ = 0;  // RTP clock units consumed since the send start
    bool markerNext_ = true;
    bool micMuted_ = false;
    std::atomic<bool> vad_{false};
    int silentFrames_ = 0;
    uint32_t sentPackets_ = 0, sentOctets_ = 0;
    uint32_t lastSentTimestamp_ = 0;
    std::deque<DtmfJob> dtmfQueue_;
    struct ActiveDtmf {
        DtmfJob job;
        uint32_t timestamp = 0;
        uint64_t startClock = 0;
        int endPacketsLeft = 3;
        uint64_t sentAt = 0;  // elapsed clock of the last update sent
        bool first = true;
    };
    std::optional<ActiveDtmf> dtmf_;
    int gapMs_ = 0;
    uint8_t dtmfSendPt_ = 106;
    std::unique_ptr<SrtpSession> srtpSend_, srtpRecv_;
    FilePlayer fileAsMic_;
    std::vector<uint8_t> payload_, packet_;

    // receiving
    std::atomic<bool> playing_{false};
    uint8_t dtmfRecvPt_ = 106;
    std::map<int, int> recvPayloadMap_;  // payload type on the wire -> our codec's payload type
    std::map<int, std::unique_ptr<Decoder>> decoders_;
    bool latched_ = false;
    sockaddr_in source_{};
    bool haveStream_ = false;
    // When the stream's first packet came, if a playout had run before it: the packet may
    // then have waited for the next one. -1 otherwise.
    int64_t streamStartMs_ = -1;
    bool playoutRan_ = false;  // a playout ran since playout started
    uint32_t remoteSsrc_ = 0;
    int streamClock_ = 0;
    uint32_t lastRtpTs_ = 0;
    int64_t extTs_ = 0;
    JitterBuffer jitter_;
    std::vector<int16_t> playout_;
    std::vector<uint8_t> receiveBuffer_;  // the audio thread's
    std::unique_ptr<DatagramBatch> batch_;
    std::atomic<int64_t> handedAt_{0};
    std::condition_variable handed_;  // a packet was handed over
    // The host hands the RTP over: nothing is expected on rtp_, which the receive thread then
    // watches instead of the audio thread reading it every period.
    std::atomic<bool> hostFed_{false};
    int lastDecoderPt_ = -1;
    std::deque<int> dtmfReceived_;
    bool haveEvent_ = false;
    uint32_t lastEventTs_ = 0;
    uint32_t lastEventSsrc_ = 0;
    FilePlayer localFile_;
    // RTCP receive statistics
    uint32_t received_ = 0;
    uint16_t firstSeq_ = 0, maxSeq_ = 0;
    uint32_t seqCycles_ = 0;
    uint32_t expectedPrior_ = 0, receivedPrior_ = 0;
    double jitterEstimate_ = 0;
    int64_t lastTransit_ = 0;
    bool haveTransit_ = false;
    uint32_t lastSrNtpMiddle_ = 0;
    int64_t lastSrArrivalMs_ = 0;
    bool rtcpEnabled_ = true;
    std::string cname_;
    int64_t nextRtcpMs_ = 0;
};

}  // namespace voiceengine
