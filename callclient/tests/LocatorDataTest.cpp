/*
 * Tests the client's locator data handling. A compressed server list is inflated and then split
 * into TCP routes and other routes. Decimal server items are read out of tagged XML text. Proxy
 * routes go to and from a binary file of 6-byte records. Locator HTTP answers are checked for
 * completeness, and the request texts must match exactly. Server lists come from the test builder
 * BuildServerList and its Compress, so any byte offsets used below follow that builder's layout.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "GotoDataDef.h"
#include "ServerListBuilder.h"
#include "testsupport/TempDir.h"

namespace morvandel {
namespace {

using testing::BuildServerList;
using testing::ListEntry;

// Entries of kind 1 stay in input order in tcp. The three other entries come out as proxy, relay,
// tunnel, not in input order. Only the relay entry carries a user, a password and a second port.
TEST(ServerList, SortsEntriesByKindAndKeepsRelayCredentials) {
    auto raw = BuildServerList({{1, "10.0.0.1", 18100},
                                {7, "10.0.0.9", 8080},
                                {2, "10.0.0.3", 3478, "ruser", "rpass", 3479},
                                {4, "10.0.0.4", 443},
                                {1, "10.0.0.2", 18101}});
    std::vector<uint8_t> inflated;
    // The list goes through InflateBody first, as a compressed body would. ParseServerList returns
    // 0 only when the whole inflated list was walked.
    auto z = testing::Compress(raw);
    ASSERT_TRUE(InflateBody(reinterpret_cast<const uint8_t*>(z.data()), z.size(), inflated));
    std::vector<RouteEntry> tcp, other;
    EXPECT_EQ(ParseServerList(inflated.data(), inflated.size(), tcp, other), 0);
    ASSERT_EQ(tcp.size(), 2u);
    EXPECT_EQ(tcp[0].host, "10.0.0.1");
    EXPECT_EQ(tcp[1].port, 18101);
    ASSERT_EQ(other.size(), 3u);
    EXPECT_EQ(other[0].kind, kRouteHttpProxy);
    EXPECT_EQ(other[1].kind, kRouteTurn);
    EXPECT_EQ(other[1].user, "ruser");
    EXPECT_EQ(other[1].password, "rpass");
    EXPECT_EQ(other[1].port2, 3479);
    EXPECT_EQ(other[2].kind, kRouteTunnel);
}

TEST(ServerList, SkipsIncompleteEntriesAndStopsAtShortAttribute) {
    auto raw = BuildServerList({{1, "10.0.0.1", 1}, {1, "10.0.0.2", 2}});
    // Drop the flag sub-attribute of the second entry: it is skipped.
    size_t second = 20 + raw[21];
    // The offset math reads the first entry's length from byte 21 and treats the entry as starting
    // at byte 20. So second is where the second entry begins, and second + 2 is the type byte of
    // its first sub-attribute.
    raw[second + 2] = 9;  // sub-type 1 becomes an unknown sub-type
    std::vector<RouteEntry> tcp, other;
    EXPECT_EQ(ParseServerList(raw.data(), raw.size(), tcp, other), 0);
    ASSERT_EQ(tcp.size(), 1u);

    // A 2-byte top-level attribute ends the walk with 4099; earlier entries stay.
    auto raw2 = BuildServerList({{1, "10.0.0.1", 1}});
    // Appends a top-level attribute of type 1 whose length byte says 2, meaning no value. Byte 3
    // is then set to the new total size so the parser's walk reaches that attribute.
    raw2.insert(raw2.end(), {1, 2, 0});
    raw2[3] = uint8_t(raw2.size());
    tcp.clear();
    EXPECT_EQ(ParseServerList(raw2.data(), raw2.size(), tcp, other), 4099);
    EXPECT_EQ(tcp.size(), 1u);
}

// Junk that isn't compressed data fails. So do 5000 valid bytes, because their inflated size is
// more than InflateBody accepts.
TEST(ServerList, InflateRefusesGarbageAndOversizedLists) {
    std::vector<uint8_t> out;
    const uint8_t junk[] = {1, 2, 3, 4, 5, 6};
    EXPECT_FALSE(InflateBody(junk, sizeof junk, out));
    std::vector<uint8_t> big(5000, 'a');
    auto z = testing::Compress(big);
    EXPECT_FALSE(InflateBody(reinterpret_cast<const uint8_t*>(z.data()), z.size(), out));
}

TEST(ServerItems, DecimalAddressHasFirstOctetInLowByte) {
    // 127.0.0.1 from its low byte up: 0x0100007F = 16777343.
    auto items = ParseServerItems(
        "<Server> \"16777343:18100\" </Server><SERVER>bad:1</SERVER>"
        "<server>16777343:0</server><Server>16777343:18101</Server>"
        "<Server>no-colon</Server><Server>16777343:18102</Server>");
    // Only two of the six items survive: the quoted, space-padded first one and the 18101 one. The
    // items between them are dropped, and 18102 is never reached.
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].host, "127.0.0.1");
    EXPECT_EQ(items[0].port, 18100);
    EXPECT_EQ(items[1].port, 18101);  // the item without ':' ends the walk
}

// Each test gets its own temp folder holding Proxy.dat. TearDown removes the file before the
// folder, since rmdir only removes an empty folder.
class ProxyFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string tmpl = ombrix::testsupport::MakeTempFolder("morvandel-proxy");
        dir = tmpl;
        path = dir + "/Proxy.dat";
    }
    void TearDown() override {
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
    std::string dir, path;
};

TEST_F(ProxyFileTest, WriteThenReadRecordsAndSizes) {
    auto proxy = [](const char* host, uint16_t port) {
        RouteEntry e;
        e.kind = kRouteHttpProxy;
        e.host = host;
        e.port = port;
        return e;
    };
    // The record for "not-an-ip" is dropped, so two 6-byte records give 12 bytes. 0x1F90 is 8080,
    // stored as 0x90 then 0x1F, and the file is readable by its owner only.
    ASSERT_TRUE(WriteProxyFile(
        path, {proxy("192.168.1.2", 0x1F90), proxy("not-an-ip", 80), proxy("10.1.2.3", 3128)}));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 12);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream f(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), {});
    // Address in network order, then the port low byte first.
    EXPECT_EQ(bytes.substr(0, 6), std::string("\xC0\xA8\x01\x02\x90\x1F", 6));
    auto back = ReadProxyFile(path);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].host, "192.168.1.2");
    EXPECT_EQ(back[0].port, 0x1F90);
    EXPECT_EQ(back[1].port, 3128);

    // The same list again leaves the file as it is (no new file, no flush to disk).
    const ino_t first = st.st_ino;
    // Writing the same two records again keeps the inode, so the file was not replaced.
    ASSERT_TRUE(WriteProxyFile(path, {proxy("192.168.1.2", 0x1F90), proxy("10.1.2.3", 3128)}));
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, first);
    // A single record shrinks the file to 6 bytes.
    ASSERT_TRUE(WriteProxyFile(path, {proxy("192.168.1.2", 0x1F90)}));
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 6);

    // An empty list leaves an empty file, which reads back as no routes.
    ASSERT_TRUE(WriteProxyFile(path, {}));
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_TRUE(ReadProxyFile(path).empty());
}

// 13 bytes is not a multiple of 6, so nothing is read. A file that does not exist also reads as
// empty.
TEST_F(ProxyFileTest, SizeNotAMultipleOfSixReadsNothing) {
    std::ofstream(path, std::ios::binary) << std::string(13, '\x01');
    EXPECT_TRUE(ReadProxyFile(path).empty());
    EXPECT_TRUE(ReadProxyFile(dir + "/missing").empty());
}

// Each case gives an answer text, whether it answers a POST, the expected state, the body on
// Complete, and the last log line. In the Content-Length 5 case the header is 17 + 19 + 2 = 38
// bytes. Filled is 38 + 3 = 41, against an expected total of 38 + 5 = 43. The "HTTP/" prefix and
// the header name match in any case, but a leading space fails.
TEST(HttpAnswer, ExamineCases) {
    struct Case {
        std::string text;
        bool post;
        AnswerState state;
        std::string body;
        std::string logged;
    } cases[] = {
        {"HTTP/", false, AnswerState::Incomplete, "", ""},
        {"hTtP/1.1 200 OK\r\nCONTENT-LENGTH: 3\r\n\r\nabc", false, AnswerState::Complete, "abc",
         ""},
        {" HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", false, AnswerState::Failed, "",
         "invalid http head."},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabc", false, AnswerState::Incomplete, "",
         "FBuffPos(41) < TotalLen(43)"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, AnswerState::Failed, "",
         "invalid content length 0."},
        {"HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n", false, AnswerState::Failed, "",
         "invalid content length 0."},
        {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n", false, AnswerState::Incomplete, "",
         "(Pos('content-length:', S) > 0) and (Pos(#13#10#13#10, S) > 0) FALSE."},
        {testing::XmlAnswer({"1:2"}), true, AnswerState::Complete,
         "<?xml version=\"1.0\" encoding=\"gb2312\"?>\r\n<servers><Server>1:2</Server></servers>",
         ""},
    };
    for (const auto& c : cases) {
        // Every case starts from a fresh zeroed 4096-byte buffer, with fill set to the text's
        // length.
        std::vector<uint8_t> buf(4096, 0);
        std::memcpy(buf.data(), c.text.data(), c.text.size());
        size_t fill = c.text.size(), bodyLen = 0;
        std::vector<std::string> log;
        auto st = ExamineAnswer(buf.data(), fill, buf.size(), c.post, bodyLen,
                                [&](uint8_t, const std::string& t) { log.push_back(t); });
        EXPECT_EQ(st, c.state) << c.text;
        // On Complete the body sits at the start of the buffer, bodyLen bytes long.
        if (st == AnswerState::Complete) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), bodyLen), c.body);
        }
        if (!c.logged.empty()) {
            ASSERT_FALSE(log.empty()) << c.text;
            EXPECT_EQ(log.back(), c.logged);
        }
    }
}

// A full buffer with no end of header fails with "too long data." rather than staying Incomplete,
// since no room is left to read more.
TEST(HttpAnswer, TooLongIncompleteAnswerFails) {
    std::vector<uint8_t> buf(4096, 'x');
    std::memcpy(buf.data(), "HTTP/1.1 200 OK\r\n", 17);
    size_t fill = buf.size(), bodyLen = 0;
    std::string last;
    EXPECT_EQ(ExamineAnswer(buf.data(), fill, buf.size(), false, bodyLen,
                            [&](uint8_t, const std::string& t) { last = t; }),
              AnswerState::Failed);
    EXPECT_EQ(last, "too long data.");
}

// Content-Length 86 counts the XML body: 39 for the declaration, 2 for CRLF, 23 for the nuvno
// element, 2 for CRLF and 20 for the tstyle element.
TEST(Requests, ExactTexts) {
    EXPECT_EQ(BuildPostRequest("loc.example", 0),
              "POST /NuvGotoService HTTP/1.1\r\nHost: loc.example\r\nContent-Length: 86\r\n"
              "Connection: Keep-Alive\r\n\r\n<?xml version=\"1.0\" encoding=\"gb2312\"?>\r\n"
              "<nuvno>28800000</nuvno>\r\n<tstyle>tcp</tstyle>");
    EXPECT_EQ(BuildGetRequest("h", false, "l"),
              "GET /dserverinfo.dat HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n"
              "Connection: Keep-Alive\r\n\r\n");
    // Through a proxy the request line carries an absolute URL to the locator host. The Host
    // header names that host, and Proxy-connection takes the place of Connection.
    EXPECT_EQ(BuildGetRequest("proxy", true, "l"),
              "GET http://l/dserverinfo.dat HTTP/1.1\r\nHost: l\r\nContent-Length: 0\r\n"
              "Proxy-connection: Keep-alive\r\n\r\n");
}

}  // namespace
}  // namespace morvandel
