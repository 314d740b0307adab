// The locator service: answers the client's HTTP requests with the servers to try.
//   POST /NuvGotoService          -> XML with <Server>address:port</Server> items
//   GET /dserverinfo.dat          -> zlib-compressed server list (also as a proxy request,
//   GET http://host/dserverinfo.dat   so this server can stand in for an HTTP proxy)
//   GET /any/page                 -> a file of the web root, when one is set (the demo's
//                                    web site: banner, account pages, help)
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "localservice/config.h"
#include "localservice/event_loop.h"
#include "localservice/net.h"
#include "localservice/service_log.h"

namespace localservice {

// The XML answer's address form: a decimal 32-bit number whose low byte is the first octet.
std::uint32_t LocatorAddressNumber(const std::string& dottedIpv4);
std::string BuildGotoServiceBody(const std::vector<RouteEntry>& signallingServers);
// The server list before compression: packet header + one attribute per entry.
std::vector<std::uint8_t> BuildServerList(const std::vector<RouteEntry>& entries);
std::vector<std::uint8_t> Deflate(const std::vector<std::uint8_t>& data);

class LocatorServer {
public:
    LocatorServer(EventLoop& loop, ServiceLog& log);
    ~LocatorServer();

    // Loop thread or before the loop starts.
    void Listen(const std::string& address, std::uint16_t port);
    void Close();
    std::uint16_t Port() const { return port_; }
    // Entries in answer order; the XML answer lists only the signalling servers.
    void SetEntries(std::vector<RouteEntry> entries) { entries_ = std::move(entries); }
    const std::vector<RouteEntry>& Entries() const { return entries_; }
    // The folder of the web pages; empty serves none. Before the loop starts.
    void SetWebRoot(std::string folder) { webRoot_ = std::move(folder); }
    // A connection that moves no byte either way this long is closed (10 s). Before Listen.
    void SetIdleLimit(std::chrono::milliseconds limit) { idleLimit_ = limit; }
    // Open connections (loop thread).
    std::size_t ConnectionCount() const { return conns_.size(); }

private:
    struct Conn;
    void Accept();
    void OnReadable(int fd);
    void Answer(Conn& c, int status, const std::string& contentType, const std::string& body);
    void AnswerPage(Conn& c, const std::string& target);
    void Flush(int fd);
    // Refills the connection's buffer from the page it sends; false when the file failed.
    bool ReadPage(Conn& c);
    void Drop(int fd);
    void SweepIdle();

    EventLoop& loop_;
    ServiceLog& log_;
    UniqueFd listen_;
    std::uint16_t port_ = 0;
    std::vector<RouteEntry> entries_;
    std::string webRoot_;
    std::map<int, std::unique_ptr<Conn>> conns_;
    std::chrono::milliseconds idleLimit_ = std::chrono::seconds(10);
    EventLoop::TimerId sweepTimer_ = 0;
};

}  // namespace localservice
