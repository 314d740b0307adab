/*
 * Joins a host program to a signalling server over a TCP link, with an optional relay channel.
 * Login stores the account data and starts the locator. Once the locator connects,
 * OnConnectionEstablished sets up keep-alive and registration and sends the login. A good login
 * result builds the line pool and chat through the host-set factories and raises event 1. Incoming
 * link bytes are buffered, relay framing is stripped, the bytes are cut into packets and
 * dispatched by first byte to registration, lines, chat or the host's decoders. Logout and login
 * failure raise events to the host. Shutdown first waits for host calls on other threads, then
 * tears everything down in dependency order.
 */
#include "Endpoints.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <thread>

#include "foundation/RadiusDef.h"
#include "turnclient/TurnClient.h"

namespace morvandel {

namespace {

// The host sets these factories and may replace them at any time. The getters return copies, so a
// factory runs without holding g_factoryMu.
std::mutex g_factoryMu;
LinePoolFactory g_linePoolFactory;
ChatMgmtFactory g_chatFactory;

// The endpoint that the relay library's callbacks reach.
std::mutex g_relayMu;
// The relay callbacks act only while their context pointer equals this. Shutdown and a failed
// constructor clear it under g_relayMu, so a late callback does nothing.
TEndpoint* g_relayEndpoint = nullptr;

// Formats a pointer as uppercase hex, zero-padded to at least eight digits, for the log.
std::string Hex8(const void* p) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%08" PRIXPTR, reinterpret_cast<uintptr_t>(p));
    return buf;
}

}  // namespace

void SetLinePoolFactory(LinePoolFactory f) {
    std::lock_guard lk(g_factoryMu);
    g_linePoolFactory = std::move(f);
}
void SetChatMgmtFactory(ChatMgmtFactory f) {
    std::lock_guard lk(g_factoryMu);
    g_chatFactory = std::move(f);
}
LinePoolFactory GetLinePoolFactory() {
    std::lock_guard lk(g_factoryMu);
    return g_linePoolFactory;
}
ChatMgmtFactory GetChatMgmtFactory() {
    std::lock_guard lk(g_factoryMu);
    return g_chatFactory;
}

// Each packet's big-endian length at PKT_LENGTH covers the whole packet, header included. For
// example, with fill 30 and a first length of 20, the handler gets bytes 0 to 19. The ten bytes
// left are then either cut as the next packet or moved to the front with fill set to 10. It
// returns false when a length is out of range, since the stream can no longer be split.
bool TakePackets(uint8_t* buf, uint16_t& fill,
                 const std::function<void(const uint8_t* packet, uint16_t len)>& onPacket) {
    size_t pos = 0;
    bool ok = true;
    while (fill - pos >= jx::PACKET_HEADER_SIZE) {
        uint16_t len = jx::GetBE16(buf + pos + jx::PKT_LENGTH);
        if (len < jx::PACKET_HEADER_SIZE || len > jx::PACKET_MAX_SIZE) {
            ok = false;
            break;
        }
        // An incomplete packet stays in the buffer until more bytes arrive.
        if (fill - pos < len) break;
        onPacket(buf + pos, len);
        // A handler that logged out has emptied the buffer: nothing is left.
        if (fill < pos + len) return ok;
        pos += len;
    }
    if (pos > 0) {
        std::memmove(buf, buf + pos, fill - pos);
        fill = uint16_t(fill - pos);
    }
    return ok;
}

// ---------------------------------------------------------------- host decoders

TNuvPackageDispacher::TNuvPackageDispacher(jx::TLogMethod log) : jx::TJxObject(std::move(log)) {
    LogFmt(3, "Create success.");
}

TNuvPackageDispacher::~TNuvPackageDispacher() {
    LogFmt(3, "Destroy success.");
}

// Returns -1 and leaves the list unchanged if proc is already registered; otherwise appends it and
// returns 0.
int TNuvPackageDispacher::Register(TPackageDecoderProc proc) {
    LogFmt(3, "RegisterPackageDecoder ..., CallbackProc=" + Hex8(reinterpret_cast<void*>(proc)));
    std::lock_guard lk(mu_);
    for (auto p : procs_) {
        if (p == proc) {
            LogFmt(3, "RegisterPackageDecoder fail, CallbackProc exists.");
            return -1;
        }
    }
    LogFmt(3, "RegisterPackageDecoder , Add CallbackProc to List.");
    procs_.push_back(proc);
    return 0;
}

// Removes the matching entry and returns 0, or returns -1 if proc is not in the list.
int TNuvPackageDispacher::Unregister(TPackageDecoderProc proc) {
    LogFmt(3, "UnregisterPackageDecoder ..., CallbackProc=" + Hex8(reinterpret_cast<void*>(proc)));
    std::lock_guard lk(mu_);
    for (auto it = procs_.begin(); it != procs_.end(); ++it) {
        if (*it == proc) {
            LogFmt(3, "UnregisterPackageDecoder , found CallbackProc in List, delete it.");
            procs_.erase(it);
            return 0;
        }
    }
    LogFmt(3, "UnregisterPackageDecoder fail, not found CallbackProc in List.");
    return -1;
}

// The list is copied under the lock and the decoders run unlocked, so a decoder may register or
// unregister without deadlocking. Decoders run in registration order and share one flag that
// starts at 1; any decoder that clears it stops the rest. Null entries are logged and skipped.
void TNuvPackageDispacher::Offer(const uint8_t* packet, uint16_t len) {
    std::vector<TPackageDecoderProc> procs;
    {
        std::lock_guard lk(mu_);
        procs = procs_;
    }
    uint8_t cont = 1;
    for (auto p : procs) {
        LogFmt(4, "CallDecoder , ProcAddr=" + Hex8(reinterpret_cast<void*>(p)));
        if (!p) continue;
        p(packet, len, &cont);
        if (!cont) break;
    }
}

// ---------------------------------------------------------------- endpoint

TEndpoint::TEndpoint(TLineEventProc eventProc, TLineLogProc logProc, uint16_t lineCount,
                     Settings settings, std::shared_ptr<jx::TTickSource> tickSource)
    : eventProc_(eventProc),
      logProc_(logProc),
      lineCount_(lineCount == 0 ? 1 : lineCount),
      settings_(std::move(settings)) {
    // A line count of 0 becomes 1 in the initializer. Every object below gets log_, which this
    // lambda routes to the host's log procedure, and each is built after the ones it takes as
    // arguments.
    SetLogMethod([this](uint8_t level, const std::string& text) { Log(level, text); });
    ticks_ = std::make_unique<jx::TMMTimerIRQ>(uint32_t(settings_.tickMs), tickSource, log_);
    decoders_ = std::make_unique<TNuvPackageDispacher>(log_);
    link_ = std::make_unique<TTCPClient>(log_);
    SetLinkEvents();
    locator_ = std::make_unique<TLocateMgmt>(log_, *link_, settings_, *ticks_);
    locator_->OnConnected = [this](const TLocateMgmt::LinkInfo& i) { OnConnectionEstablished(i); };
    locator_->OnRelayUpdate = [this](const TLocateMgmt::LinkInfo& i) { OnRelayUpdate(i); };
    locator_->OnGaveUp = [this] { OnLocatorFailed(); };
    {
        // Set before InitDLL, so relay events raised during or right after initialisation find
        // this endpoint.
        std::lock_guard lk(g_relayMu);
        g_relayEndpoint = this;
    }
    bool turnUp = false;
    try {
        LogFmt(2, "TCP Single line version : 1.5.0.1116");
        // A failed InitDLL is only logged: the endpoint is still built, but without relay
        // procedures registered.
        int r = turn::InitDLL();
        turnUp = r == 0;
        if (r != 0) {
            LogFmt(2, "Init turn interface FAIL, Error ID " + std::to_string(r) + ".");
        } else {
            RegisterRelayProcs();
            LogFmt(2, "Init turn interface succ.");
        }
    } catch (...) {
        // No destructor runs for a half-built endpoint: the relay must not keep pointing here.
        if (turnUp) {
            turn::UpdateEventProc(turn::kProcChannelEvent, nullptr, nullptr);
            turn::UpdateEventProc(turn::kProcSendSignal, nullptr, nullptr);
            turn::UnInitDLL();
        }
        std::lock_guard lk(g_relayMu);
        if (g_relayEndpoint == this) g_relayEndpoint = nullptr;
        throw;
    }
}

// The destructor calls Shutdown, which also runs the waiting step when the host already called it;
// shutdown_ stops a second teardown.
TEndpoint::~TEndpoint() {
    Shutdown();
}

void TEndpoint::Log(uint8_t level, const std::string& text) {
    if (logProc_) logProc_(level, text.c_str());
}

void TEndpoint::RaiseEvent(int32_t id, const void* data, int32_t len) {
    // The host gets a null pointer whenever len is zero or negative.
    if (eventProc_) eventProc_(id, len > 0 ? data : nullptr, len);
}

// Hands the message and its receipt to the chat handler and returns true if one is set. Otherwise
// it raises CE_ChatMessage without the receipt and returns false.
bool TEndpoint::RaiseChatMessage(const void* data, int32_t len, uint32_t receipt) {
    if (const TChatMessageProc proc = chatMessageProc_) {
        proc(data, len, receipt);
        return true;
    }
    RaiseEvent(CE_ChatMessage, data, len);
    return false;
}

// Does nothing once Shutdown has reset the link.
void TEndpoint::SendPacket(const uint8_t* buf, size_t len) {
    if (link_) SendOnLink(buf, len);
}

// The send watch is copied under its own mutex, so NoteSent runs without it while OnLinkLost or
// Shutdown may be swapping it.
void TEndpoint::SendOnLink(const uint8_t* buf, size_t len) {
    link_->Send(buf, int(len));
    std::shared_ptr<TTTLCtrl> ttl;
    {
        std::lock_guard lk(sendWatchMu_);
        ttl = sendWatch_;
    }
    if (ttl) ttl->NoteSent();
}

void TEndpoint::SetSendWatch(std::shared_ptr<TTTLCtrl> ttl) {
    std::lock_guard lk(sendWatchMu_);
    sendWatch_ = std::move(ttl);
}

std::shared_ptr<ILinePool> TEndpoint::Lines() {
    std::lock_guard lk(mu_);
    return lines_;
}

std::shared_ptr<IChatMgmt> TEndpoint::Chat() {
    std::lock_guard lk(mu_);
    return chat_;
}

int32_t TEndpoint::Number() const {
    std::lock_guard lk(mu_);
    return number_;
}

void TEndpoint::SetLinkEvents() {
    link_->SetOnRead([this](TCoustmSockt2&) { OnReceive(); });
    link_->SetOnDisconnect([this](TCoustmSockt2&) { OnLinkLost(); });
    link_->SetOnError(
        [this](TCoustmSockt2&, int, const std::string& text, int) { OnLinkError(text); });
}

// Passes this as the context the static procedures check. It is called again on connect and when
// the locator gives up, so the procedures point here whatever was set in between.
void TEndpoint::RegisterRelayProcs() {
    turn::UpdateEventProc(turn::kProcChannelEvent, &TEndpoint::TurnEventProc, this);
    turn::UpdateEventProc(turn::kProcSendSignal, &TEndpoint::TurnSendProc, this);
}

// g_relayMu is held for the whole callback, so Shutdown cannot clear the endpoint halfway through.
// Exceptions are swallowed so none pass into the relay library; a closed-channel event closes the
// link.
void TEndpoint::TurnEventProc(void* ctx, int32_t code, const uint8_t*, int32_t, uint32_t) {
    try {
        std::lock_guard lk(g_relayMu);
        auto* self = static_cast<TEndpoint*>(ctx);
        if (!self || self != g_relayEndpoint) return;
        self->LogFmt(3, "Get Event TurnChannelEventProc.");
        if (code == turn::kEventClosed) self->link_->Close();
    } catch (...) {
    }
}

// Relays the library's outgoing data over the TCP link; a negative count is sent as zero bytes.
void TEndpoint::TurnSendProc(void* ctx, int32_t, const uint8_t* data, int32_t count, uint32_t) {
    try {
        std::lock_guard lk(g_relayMu);
        auto* self = static_cast<TEndpoint*>(ctx);
        if (!self || self != g_relayEndpoint) return;
        self->LogFmt(3, "Get Event TurnReqDataSendProc.");
        self->SendOnLink(data, size_t(count > 0 ? count : 0));
    } catch (...) {
    }
}

namespace {
// Host calls in progress on this thread: an event handler that shuts the
// endpoint down cannot wait for the call it runs inside.
thread_local int t_hostCalls = 0;
}  // namespace

// Converts to false when the endpoint is closing; only a call that entered is counted and later
// released.
class TEndpoint::HostCall {
public:
    explicit HostCall(TEndpoint& ep) : ep_(ep), entered_(ep.EnterHostCall()) {}
    ~HostCall() {
        if (entered_) ep_.LeaveHostCall();
    }
    HostCall(const HostCall&) = delete;
    HostCall& operator=(const HostCall&) = delete;
    explicit operator bool() const { return entered_; }

private:
    TEndpoint& ep_;
    bool entered_;
};

// The per-thread count lets Shutdown, when run from inside a host call's handler, discount the
// calls on its own thread.
bool TEndpoint::EnterHostCall() {
    std::lock_guard lk(callsMu_);
    if (closing_) return false;
    ++callsInFlight_;
    ++t_hostCalls;
    return true;
}

void TEndpoint::LeaveHostCall() {
    std::lock_guard lk(callsMu_);
    --callsInFlight_;
    --t_hostCalls;
    callsDone_.notify_all();
}

// Returns 257 while closing, 0 once the locator has started, and 254 when it cannot start. A null
// key16 gives an all-zero key. The receive buffer and relay channel are reset, so nothing from an
// earlier link is parsed on the new one.
int TEndpoint::Login(bool proxy, bool tunnel, const std::string& host, uint16_t port, uint16_t ttl,
                     int32_t number, const uint8_t* key16, const std::u16string& alias) {
    HostCall call(*this);
    if (!call) return 257;  // shutting down: as if there were no endpoint
    LogFmt(2, proxy ? "Try to login with TCP Proxy" : "Try to login with TCP");
    {
        std::lock_guard lk(mu_);
        proxy_ = proxy;
        tunnel_ = tunnel;
        proxyHost_ = host;
        proxyPort_ = port;
        if (key16)
            std::memcpy(key_.data(), key16, 16);
        else
            key_.fill(0);
        alias_ = alias;
        number_ = number;
        ttlPeriod_ = ttl;
    }
    {
        std::lock_guard lk(recvMu_);
        recv_.fill(0);
        fill_ = 0;
    }
    relayChannel_ = 0;
    if (locator_->Start(proxy, tunnel, number, port, host)) return 0;
    // Nothing to try: the host is told as when a search gives up, or it would
    // wait for an outcome forever.
    locator_->Stop();
    OnLocatorFailed();
    return 254;
}

// The pool is moved out under mu_, then hung up with reason 18 and stopped unlocked; a second call
// finds nothing and returns.
void TEndpoint::FreeLinePool() {
    std::shared_ptr<ILinePool> lines;
    {
        std::lock_guard lk(mu_);
        lines = std::move(lines_);
    }
    if (!lines) return;
    lines->HangupAll(18);
    lines->Stop();
}

std::shared_ptr<IChatMgmt> TEndpoint::ChatWatch() {
    std::lock_guard lk(chatWatchMu_);
    return chatWatch_;
}

// chatWatch_ is cleared too, so keep-alive sends and answers stop reaching the old chat.
void TEndpoint::FreeChat() {
    std::shared_ptr<IChatMgmt> chat;
    {
        std::lock_guard lk(mu_);
        chat = std::move(chat_);
    }
    {
        std::lock_guard lk(chatWatchMu_);
        chatWatch_.reset();
    }
    if (!chat) return;
    chat->SecedeAll();
    chat->Stop();
}

// The line pool goes first and the locator stops with its tunnel kept. Without a registration the
// logout ends at once with reason 30; otherwise the outcome arrives later through OnLogoutResult.
int TEndpoint::Logout() {
    HostCall call(*this);
    if (!call) return 257;
    FreeLinePool();
    // The tunnel client stays until the link is closed: the logout still has
    // to go through it.
    locator_->Stop(true);
    std::shared_ptr<TRASMgmt> ras;
    {
        std::lock_guard lk(mu_);
        ras = ras_;
    }
    if (!ras) {
        LoggedOutStep(30);
        return 0;
    }
    const int result = ras->Logout();
    // Not registered and not logging out: no logout outcome will end the tunnel client.
    if (result != 0 && ras->State() != kRasUnregistering) locator_->StopTunnel();
    return result;
}

// Always returns 0; a null buffer or zero length sends nothing.
int TEndpoint::SendEncodedBuffer(const uint8_t* buf, uint16_t len) {
    LogFmt(3, "SendEncodedBuffer, Size=" + std::to_string(len));
    if (buf && len) SendOnLink(buf, len);
    LogFmt(3, "SendEncodedBuffer succ.");
    return 0;
}

// Relay data comes from the locator; a channel of 0 means the link is not relayed.
void TEndpoint::OnRelayUpdate(const TLocateMgmt::LinkInfo& info) {
    std::lock_guard lk(mu_);
    relayChannel_ = info.channel;
    relayUser_ = info.user;
    relayPassword_ = info.password;
    relayPort_ = info.port2;
}

void TEndpoint::ReapKeepAlive() {
    std::vector<std::shared_ptr<TTTLCtrl>> old;
    {
        std::lock_guard lk(mu_);
        old.swap(retiredTtl_);
    }
    old.clear();  // joins them
}

// The link events are taken back from the locator, a keep-alive and the registration are made if
// missing, and the login request goes out.
void TEndpoint::OnConnectionEstablished(const TLocateMgmt::LinkInfo& info) {
    OnRelayUpdate(info);
    RegisterRelayProcs();
    {
        std::lock_guard lk(recvMu_);
        fill_ = 0;
    }
    link_->SetOnConnect({});
    link_->SetOnDisconnect([this](TCoustmSockt2&) { OnLinkLost(); });
    link_->SetOnError(
        [this](TCoustmSockt2&, int, const std::string& text, int) { OnLinkError(text); });
    ReapKeepAlive();
    std::shared_ptr<TRASMgmt> ras;
    std::array<uint8_t, 16> key;
    std::u16string alias;
    int32_t number;
    {
        std::lock_guard lk(mu_);
        // Once Shutdown has set shutdown_, no new keep-alive or registration is created.
        if (shutdown_) return;
        // OnLinkLost retires the keep-alive, so each new link gets a fresh one; the registration
        // is kept across links.
        if (!ttl_) {
            ttl_ = std::make_shared<TTTLCtrl>(
                ttlPeriod_, *ticks_, log_,
                [this](const uint8_t* b, size_t n) {
                    // Before it goes: what was sent until now is what its answer proves.
                    if (auto chat = ChatWatch()) chat->KeepAliveSent();
                    link_->Send(b, int(n));
                },
                [this] { link_->Close(); });
            SetSendWatch(ttl_);
        }
        if (!ras_) {
            ras_ = std::make_shared<TRASMgmt>(*ticks_, uint8_t(lineCount_), log_);
            ras_->OnLoginResult = [this](bool ok, int32_t r, const std::vector<std::string>& b,
                                         int32_t a) { OnLoginResult(ok, r, b, a); };
            ras_->OnLogoutResult = [this](bool ok, int32_t r) { OnLogoutResult(ok, r); };
            ras_->OnSend = [this](const uint8_t* b, size_t n) { SendOnLink(b, n); };
        }
        ras = ras_;
        key = key_;
        alias = alias_;
        number = number_;
    }
    // The link may have dropped while its events still pointed to the locator.
    // Nothing is registered yet, so the lost link alone would end the login
    // without any event: it ends as a lost link.
    if (!link_->Connected()) {
        OnLinkLost();
        LoggedOutStep(27);
        return;
    }
    // The first argument tells the registration whether the link is relayed. A nonzero result
    // closes the link, which then comes back as a lost link.
    if (ras->Login(info.channel != 0, key.data(), alias, number) != 0) {
        link_->Close();
        return;
    }
    // Dropped just before the request took hold: report it again, now that
    // the request is waiting (a second report finds nothing to end).
    if (!link_->Connected()) OnLinkLost();
}

// Raises event 3 with reason 254, the same code Login returns when there is nothing to try.
void TEndpoint::OnLocatorFailed() {
    RegisterRelayProcs();
    int32_t reason = 254;
    RaiseEvent(3, &reason, 4);
}

// The keep-alive is stopped and parked in retiredTtl_ rather than destroyed under mu_;
// ReapKeepAlive destroys it later. The send watch is cleared so sends no longer reach it.
void TEndpoint::OnLinkLost() {
    std::shared_ptr<TRASMgmt> ras;
    {
        std::lock_guard lk(mu_);
        if (ttl_) {
            ttl_->Stop();
            retiredTtl_.push_back(std::move(ttl_));
        }
        SetSendWatch(nullptr);
        ras = ras_;
    }
    if (ras) ras->AddLinkLost();
}

void TEndpoint::OnLinkError(const std::string& text) {
    LogFmt(0, "TCPClient error: " + text);
    link_->Close();
}

// A failed login closes the link and raises event 2 with the reason. On success the terminal id
// comes from the registration, an existing line pool is updated or a new one is made, the chat is
// always rebuilt, and event 1 carries a TLoginInfo.
void TEndpoint::OnLoginResult(bool ok, int32_t reason, const std::vector<std::string>& binds,
                              int32_t account) {
    if (!ok) {
        link_->Close();
        RaiseEvent(2, &reason, 4);
        return;
    }
    std::shared_ptr<TRASMgmt> ras;
    LinePoolParams params;
    {
        std::lock_guard lk(mu_);
        ras = ras_;
        if (!ras) return;
        number_ = ras->TerminalId();
        params.relayed = relayChannel_ != 0;
        params.key = ras->Key();
        params.lineCount = lineCount_;
        params.relayUser = relayUser_;
        params.relayPassword = relayPassword_;
        params.relayPort = relayPort_;
        params.serverHost = link_->Host();
        params.serverPort = link_->Port();
        params.endpointId = ras->EndpointId();
        params.terminalId = number_;
        params.ticks = ticks_.get();
    }
    if (auto make = GetLinePoolFactory()) {
        std::shared_ptr<ILinePool> pool;
        {
            std::lock_guard lk(mu_);
            pool = lines_;
        }
        if (!pool)
            pool = make(*this, params);
        else
            pool->Update(params);
        LogFmt(3, "set FLines.TerminalId := FRASMgmt.TerminalId, FRASMgmt.TerminalId=" +
                      std::to_string(params.terminalId));
        std::lock_guard lk(mu_);
        lines_ = pool;
    }
    if (auto make = GetChatMgmtFactory()) {
        FreeChat();
        LogFmt(3, "set FChatMgmt.TerminalId := FRASMgmt.TerminalId, FRASMgmt.TerminalId=" +
                      std::to_string(params.terminalId));
        auto chat = make(*this, params.terminalId, params.key);
        {
            std::lock_guard lk(chatWatchMu_);
            chatWatch_ = chat;
        }
        std::lock_guard lk(mu_);
        chat_ = chat;
    }
    LogFmt(3, "set Param.TerminalId := FRASMgmt.TerminalId, FRASMgmt.TerminalId=" +
                  std::to_string(params.terminalId));

    TLoginInfo info;
    // The struct is zeroed first, so unused bytes stay zero. The copies are cut at 255 alias
    // characters, 255 bind-list bytes and 15 host bytes.
    std::memset(&info, 0, sizeof info);
    info.Number = params.terminalId;
    std::u16string alias = ras->Alias();
    size_t n = std::min<size_t>(alias.size(), 255);
    std::memcpy(info.Alias, alias.data(), n * sizeof(char16_t));
    info.AccountValue = account;
    std::string bl;
    // Every bind ends in CRLF, so {"a","b"} gives "a\r\nb\r\n".
    for (const auto& b : binds) bl += b + "\r\n";
    std::memcpy(info.BindList, bl.data(), std::min<size_t>(bl.size(), 255));
    std::string host;
    {
        std::lock_guard lk(mu_);
        // After a proxy login the host sees the proxy host, otherwise the link's host.
        host = proxy_ ? proxyHost_ : link_->Host();
    }
    std::memcpy(info.Host, host.data(), std::min<size_t>(host.size(), 15));
    RaiseEvent(1, &info, int32_t(sizeof info));
}

void TEndpoint::OnLogoutResult(bool, int32_t reason) {
    LoggedOutStep(reason);
}

// Frees lines and chat, clears buffered input, closes the link and ends the tunnel before the host
// hears event 3 with the reason.
void TEndpoint::LoggedOutStep(int32_t reason) {
    FreeLinePool();
    FreeChat();
    {
        std::lock_guard lk(recvMu_);
        fill_ = 0;
    }
    link_->Close();
    locator_->StopTunnel();
    RaiseEvent(3, &reason, 4);
}

// Reads while data is available and the buffer has room. On a relayed link CheckTurnMessage gives
// the offset of data past the relay framing, and that prefix is dropped. A nonzero result waits
// for more bytes, unless the buffer is full; then the link is closed, since no more could be read.
void TEndpoint::OnReceive() {
    std::lock_guard lk(recvMu_);
    try {
        int avail = link_->Available();
        while (avail > 0 && fill_ < kRecvBufferSize) {
            int n = link_->Receive(recv_.data() + fill_, int(kRecvBufferSize - fill_));
            if (n <= 0) break;
            fill_ = uint16_t(fill_ + n);
            avail = link_->Available();
        }
        uint32_t channel = relayChannel_;
        if (channel) {
            try {
                int offset = 0;
                int r = turn::CheckTurnMessage(channel, recv_.data(), fill_, offset);
                if (r != 0) {
                    if (fill_ >= kRecvBufferSize) link_->Close();
                    return;
                }
                if (offset >= fill_) {
                    fill_ = 0;
                } else if (offset > 0) {
                    std::memmove(recv_.data(), recv_.data() + offset, size_t(fill_ - offset));
                    fill_ = uint16_t(fill_ - offset);
                }
            } catch (const std::exception& e) {
                LogFmt(3, std::string("CheckTurnMessage Error, ") + e.what());
            }
        }
        // Each whole packet first touches the keep-alive, then is dispatched. Each step catches
        // its own exceptions, so one bad packet does not stop the rest.
        bool ok = TakePackets(recv_.data(), fill_, [this](const uint8_t* p, uint16_t len) {
            std::shared_ptr<TTTLCtrl> ttl;
            {
                std::lock_guard lk2(mu_);
                ttl = ttl_;
            }
            try {
                if (ttl) ttl->TouchTTLPoint();
            } catch (const std::exception& e) {
                LogFmt(3, std::string("FTTLCtrl.TouchTTLPoint Error, ") + e.what());
            }
            try {
                Dispatch(p, len);
            } catch (const std::exception& e) {
                LogFmt(3, std::string("Work on DoOnRecvData Error, ") + e.what());
            }
        });
        // An out-of-range length means the stream cannot be split, so the buffer is discarded and
        // the link closed.
        if (!ok) {
            LogFmt(1, "Invalid package length, close link.");
            fill_ = 0;
            link_->Close();
        }
    } catch (const std::exception& e) {
        LogFmt(3, std::string("Work on TCPData Error, ") + e.what());
    }
}

// Routes by first byte: 1 to 9 go to registration, 21 to 26, 31 to 48 and 128 to lines, 60 to 73
// and 75 to 80 to chat, and 13 to the chat watch and decoders. Any other code reaches the decoders
// only if its attributes parse.
void TEndpoint::Dispatch(const uint8_t* packet, uint16_t len) {
    uint8_t code = packet[0];
    if (code >= 1 && code <= 9) {
        std::shared_ptr<TRASMgmt> ras;
        {
            std::lock_guard lk(mu_);
            ras = ras_;
        }
        if (ras) ras->AddPacket(packet, len);
        return;
    }
    if ((code >= 21 && code <= 26) || (code >= 31 && code <= 48) || code == 128) {
        if (auto lines = Lines()) lines->Enqueue(packet, len);
        return;
    }
    if ((code >= 60 && code <= 73) || (code >= 75 && code <= 80)) {
        if (auto chat = Chat()) chat->AddPacket(packet, len);
        return;
    }
    if (code == 13) {  // the keep-alive answer carries no attributes, only zeros
        if (auto chat = ChatWatch()) chat->KeepAliveAnswered();
        decoders_->Offer(packet, len);
        return;
    }
    // The host's decoders see only packets whose attributes parse; their
    // authenticators are checked by the decoders, which hold their own key.
    jx::TAttribList attrs;
    if (jx::FormatProtocolData(packet, len, attrs) != jx::PARSE_OK) {
        LogFmt(1, "Drop package " + std::to_string(code) + ", attributes invalid.");
        return;
    }
    decoders_->Offer(packet, len);
}

// closing_ makes new host calls return 257. The wait ends when no calls remain beyond this
// thread's own; for example, Shutdown run from a handler inside Login has own 1. A second Shutdown
// passes the wait and returns at shutdown_.
void TEndpoint::Shutdown() {
    {
        std::unique_lock lk(callsMu_);
        closing_ = true;
        const int own = t_hostCalls;
        callsDone_.wait(lk, [&] { return callsInFlight_ <= own; });
    }
    if (shutdown_) return;
    FreeLinePool();
    FreeChat();
    std::shared_ptr<TRASMgmt> ras;
    {
        std::lock_guard lk(mu_);
        ras = ras_;
    }
    // The logout is sent and given 100 ms to go out before the registration stops and is waited
    // for.
    if (ras) {
        ras->Logout();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ras->Stop();
        ras->WaitFor();
    }
    // The locator, registration and keep-alives all use ticks_, so they are destroyed before it.
    locator_.reset();
    {
        std::lock_guard lk(mu_);
        shutdown_ = true;
        ras_.reset();
    }
    ras.reset();
    {
        // Keep-alive controllers count the tick service's ticks: they go first.
        std::shared_ptr<TTTLCtrl> ttl;
        {
            std::lock_guard lk(mu_);
            ttl = std::move(ttl_);
        }
        SetSendWatch(nullptr);
        ttl.reset();
    }
    ReapKeepAlive();
    ticks_.reset();
    // The relay procedures are cleared and the library uninitialised before the global pointer is
    // cleared.
    turn::UpdateEventProc(turn::kProcChannelEvent, nullptr, nullptr);
    turn::UpdateEventProc(turn::kProcSendSignal, nullptr, nullptr);
    turn::UnInitDLL();
    {
        std::lock_guard lk(g_relayMu);
        if (g_relayEndpoint == this) g_relayEndpoint = nullptr;
    }
    // The link's events still point here: quiet them before it goes.
    link_->SetOnDisconnect({});
    link_->SetOnError({});
    link_->SetOnRead({});
    link_->SetOnConnect({});
    link_.reset();
    // Reaps controllers retired by link events raised while the link was going; the decoders go
    // last, after anything that could still offer them packets.
    ReapKeepAlive();
    decoders_.reset();
}

}  // namespace morvandel
