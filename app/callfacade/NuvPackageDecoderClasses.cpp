/*
 * Routes the packets the call client hands over to the program's decoders, and runs each decoder's
 * work on its own thread. The manager registers one free callback with the call client and records
 * itself as the active manager. The callback forwards each packet to that manager, which offers it
 * to every decoder in order under its lock. A decoder copies the packets it accepts into its queue
 * on the offering thread, and its own thread pops and decodes them one at a time. TVoicemailMgmt
 * is such a decoder: it sends voicemail checks through the call client and reports notices through
 * its callback.
 */
#include "callfacade/NuvPackageDecoderClasses.h"

#include <algorithm>
#include <exception>

namespace ombrix {
namespace {

// Guards g_active, so the callback never uses a manager that another thread is clearing or
// replacing.
std::mutex g_activeMutex;
TNuvPackageDecoderManager* g_active = nullptr;

}  // namespace

void PackageDecoderCallback(const void* packet, uint16_t len, uint8_t* cont) {
    std::lock_guard lock(g_activeMutex);
    // With no active manager (none built yet, or the last one destroyed), the packet is ignored
    // and cont keeps its value.
    if (!g_active || !packet) return;
    // A null cont gives the caller no way to receive a stop, so the decoders start with "go on".
    bool goOn = cont ? *cont != 0 : true;
    g_active->Offer(static_cast<const uint8_t*>(packet), len, goOn);
    // Written back only when the caller gave a slot; the decoders here never clear it, so 1 stays
    // 1.
    if (cont) *cont = goOn ? 1 : 0;
}

TNuvPackageDecoderManager::TNuvPackageDecoderManager(ICallClient& client) : client_(client) {
    {
        std::lock_guard lock(g_activeMutex);
        // The last manager built becomes the active one; a destructor clears the pointer only if
        // it still points at itself, so an older manager cannot unhook a newer one.
        g_active = this;
    }
    client_.RegisterPackageDecoder(&PackageDecoderCallback);
}

TNuvPackageDecoderManager::~TNuvPackageDecoderManager() {
    client_.UnregisterPackageDecoder(&PackageDecoderCallback);
    std::lock_guard lock(g_activeMutex);
    if (g_active == this) g_active = nullptr;
}

void TNuvPackageDecoderManager::Add(TNuvPackageDecoderBase* decoder) {
    std::lock_guard lock(mutex_);
    decoders_.push_back(decoder);
}

void TNuvPackageDecoderManager::Remove(TNuvPackageDecoderBase* decoder) {
    std::lock_guard lock(mutex_);
    // Erase-remove drops every copy of the pointer. Offer holds the same lock, so once Remove
    // returns, no offer to this decoder is still running.
    decoders_.erase(std::remove(decoders_.begin(), decoders_.end(), decoder), decoders_.end());
}

void TNuvPackageDecoderManager::Offer(const uint8_t* packet, uint16_t len, bool& cont) {
    // The lock is held across the decoders' Offer calls, so Add and Remove wait until the packet
    // has been offered to every decoder.
    std::lock_guard lock(mutex_);
    for (auto* d : decoders_) {
        d->Offer(packet, len, cont);
        // A decoder that clears cont keeps the packet from the decoders after it.
        if (!cont) break;
    }
}

TNuvPackageDecoderBase::TNuvPackageDecoderBase(TNuvPackageDecoderManager& manager,
                                               jx::TLogMethod log, const Key& key)
    : TJxThread(std::move(log)), manager_(manager), key_(key) {}

TNuvPackageDecoderBase::~TNuvPackageDecoderBase() {
    Detach();
}

void TNuvPackageDecoderBase::Attach() {
    // The decoder joins before its thread starts; offers that arrive first simply wait in the
    // queue.
    manager_.Add(this);
    attached_ = true;
    Start();
}

void TNuvPackageDecoderBase::Detach() {
    {
        // Set under the queue's lock, so the thread cannot miss it between its check and its wait.
        std::lock_guard lock(queueMutex_);
        Terminate();
    }
    queueCv_.notify_all();
    // The decoder is unlinked only after WaitFor returns; offers arriving meanwhile return early,
    // because Terminated is already set.
    WaitFor();
    if (attached_) {
        manager_.Remove(this);
        attached_ = false;
    }
    std::lock_guard lock(queueMutex_);
    // Packets still queued at termination are dropped and never decoded.
    queue_.clear();
}

void TNuvPackageDecoderBase::Offer(const uint8_t* packet, uint16_t len, bool& /*cont*/) {
    // Runs on the offering thread while the manager's lock is held. Null and zero-length packets
    // never reach Accept.
    if (Terminated() || !packet || len == 0 || !Accept(packet, len)) return;
    {
        std::lock_guard lock(queueMutex_);
        // The packet is copied because the caller's buffer is only lent for the duration of the
        // call.
        queue_.emplace_back(packet, packet + len);
    }
    queueCv_.notify_one();
}

size_t TNuvPackageDecoderBase::QueuedCount() const {
    std::lock_guard lock(queueMutex_);
    return queue_.size();
}

void TNuvPackageDecoderBase::SendPacket(const uint8_t* buffer, uint16_t len) {
    manager_.CallClient().SendEncodedBuffer(buffer, len);
}

void TNuvPackageDecoderBase::Execute() {
    while (!Terminated()) {
        std::vector<uint8_t> item;
        {
            std::unique_lock lock(queueMutex_);
            // The predicate guards against spurious wake-ups; Terminate's notify also ends the
            // wait.
            queueCv_.wait(lock, [this] { return !queue_.empty() || Terminated(); });
            // An empty queue here means the wake came from Terminate, so the loop ends. If items
            // are still queued, one more is decoded before the loop's own check stops it.
            if (queue_.empty()) break;
            // Moving the item out lets ProceedMessage run without the queue lock, so offers are
            // not blocked while a packet is decoded.
            item = std::move(queue_.front());
            queue_.pop_front();
        }
        try {
            ProceedMessage(item.data(), static_cast<uint16_t>(item.size()));
        } catch (const std::exception& e) {
            // The error is logged and the loop goes on with the next packet.
            LogFmt(jx::LOG_ERROR, std::string("ProceedMessage Error: ") + e.what());
        }
    }
}

TVoicemailMgmt::TVoicemailMgmt(int32_t number, TNuvPackageDecoderManager& manager,
                               jx::TLogMethod log, NotifyEvent onNotify, const Key& key)
    : TNuvPackageDecoderBase(manager, log, key),
      number_(number),
      onNotify_(std::move(onNotify)),
      check_(log),
      notify_(log) {
    check_.SetSecret(key.data());
    notify_.SetSecret(key.data());
    // Attach comes after both codecs have the key, so no packet is decoded by a half-built object.
    Attach();
}

TVoicemailMgmt::~TVoicemailMgmt() {
    // Runs before check_, notify_ and onNotify_ are destroyed, because ProceedMessage on the
    // thread uses them; the base destructor's Detach would come too late.
    Detach();
}

void TVoicemailMgmt::CheckVoicemail() {
    std::lock_guard lock(checkMutex_);
    check_.Number = number_;
    const int len = check_.BuildRequest(0);
    // A non-positive length means nothing was built, so nothing is sent.
    if (len > 0) SendPacket(check_.GetSendBuffer(), static_cast<uint16_t>(len));
}

bool TVoicemailMgmt::Accept(const uint8_t* packet, uint16_t len) {
    if (len < 1) return false;
    const uint8_t code = packet[0];
    // Only the first byte decides; code 94, for example, is never queued.
    return code == VM_CODE_CHECK_ANSWER || code == VM_CODE_CHECK_ANSWER2 || code == VM_CODE_NOTICE;
}

void TVoicemailMgmt::ProceedMessage(const uint8_t* packet, uint16_t len) {
    if (packet[0] == VM_CODE_NOTICE) {
        // notify_ is used only on this thread, so it needs no lock; a notice that fails to decode
        // fires nothing.
        if (notify_.Decode(packet, len) != jx::PARSE_OK) return;
        if (onNotify_) onNotify_(*this, notify_.Number, notify_.NewCount, notify_.OldCount);
    } else {
        std::lock_guard lock(checkMutex_);
        // Answers 91 and 92 only update check_'s fields; the result is not looked at and no event
        // fires.
        check_.Decode(packet, len);
    }
}

}  // namespace ombrix
