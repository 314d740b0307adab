// Relay client: sans-IO. It owns no sockets; it hands the bytes it wants sent
// to the send procedure the host registered, and the host gives it the bytes
// it received (CheckTurnMessage). See README.md for the wire format.
#pragma once

#include <cstdint>
#include <string>

namespace turn {

// Procedure kinds for UpdateEventProc.
// Stream channels (the signalling link) and datagram channels (media) each
// have their own event and send procedures, so both can be in use at once.
enum ProcKind : int {
    kProcChannelEvent = 0,       // stream channels: (ctx, event code, nullptr, value, channel)
    kProcMediaChannelEvent = 1,  // datagram channels: the same
    kProcSendSignal = 2,         // (ctx, 0, bytes, count, channel): write to the signalling link
    kProcSendMedia = 3,          // (ctx, 0, bytes, count, channel): send to the relay's media port
};

// Channel event codes.
enum ChannelEvent : int32_t {
    kEventOpenResult = 1,  // value 0: channel open, else the error code
    kEventClosed = 2,      // the relay ended the channel; the link must be closed
};

// Channel kinds for CreateChannel.
enum ChannelKind : int { kStreamChannel = 1, kDatagramChannel = 2 };

// Results.
enum Result : int {
    kOk = 0,
    kNotInitialised = 1,
    kBadArgument = 2,
    kUnknownChannel = 3,
    kWrongState = 4,
    kNeedMore = 5,
};

using TurnProc = void (*)(void* context, int32_t code, const uint8_t* data, int32_t count,
                          uint32_t channel);

struct Credentials {
    std::string relayHost;
    uint16_t relayPort = 0;
    std::string user;
    std::string password;
};

int InitDLL();
void UnInitDLL();
int UpdateEventProc(int kind, TurnProc proc, void* context);

// Short-term credentials for a relay server; kind is kept for the caller's use.
int GetOneTimeCredentials(const char* relayHost, uint16_t relayPort, const char* user,
                          const char* password, Credentials& out, int kind);
int CreateChannel(uint32_t& handle, int kind);
// Starts Allocate + ChannelBind towards the peer; the outcome comes as
// kEventOpenResult on the channel-event procedure.
int OpenChannel(uint32_t handle, const char* peerHost, uint16_t peerPort, const Credentials& creds);
// Consumes relay framing at the front of buf. 0: the first offset bytes were
// relay framing (a stream channel that is open passes the rest through as is);
// kNeedMore: an incomplete relay message, read more and call again.
// A datagram channel takes one datagram at a time: offset == len when it was
// the relay's own message (or data for a channel that is not open), 4 when it
// was ChannelData whose payload follows, 0 when it is not relay framing at all.
int CheckTurnMessage(uint32_t handle, uint8_t* buf, int len, int& offset);
// Media channels: wraps a payload in ChannelData and hands it to kProcSendMedia.
int SendChannelData(uint32_t handle, const uint8_t* data, int len);
// Renews the allocation (Refresh with the last lifetime).
int RefreshChannel(uint32_t handle);
// Ends the channel; a media channel's allocation is released at the relay
// (Refresh with lifetime 0). The handle stays known until DestroyChannel.
int CloseChannel(uint32_t handle);
int DestroyChannel(uint32_t handle);

}  // namespace turn
