/*
 * Checks the dsproto codec from several sides. Values must come back equal after encode then
 * decode, and malformed byte strings must raise ProtocolError. A frame written to one end of a
 * Unix socket pair must arrive whole at the other, and a silent or closed peer must raise
 * LinkError, told apart by timedOut(). The file also tries Value's lenient conversions, and
 * connectTo against a local TCP listener by numeric address and by name.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "dsproto/Codec.h"
#include "testsupport/Loopback.h"

using namespace dsproto;
using namespace std::chrono_literals;

namespace {

// Two rows that put int, text, double, bool and empty cells through the codec. The second row
// carries the edge values: a negative int, an empty string, zero and false.
Table sampleTable() {
    Table t;
    t.columns = {"UserID", "Alias", "Balance", "Free", "Note"};
    t.rows.push_back(
        {Value(2001), Value("O'Brien \"x\" 100%_"), Value(1.25), Value(true), Value()});
    t.rows.push_back({Value(-7), Value(""), Value(0.0), Value(false), Value("\xE6\x9C\x8B")});
    return t;
}

// If socketpair fails, both ends stay -1 and the destructor closes nothing.
struct SocketPair {
    int a = -1, b = -1;
    SocketPair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
            a = fds[0];
            b = fds[1];
        }
    }
    ~SocketPair() {
        if (a >= 0) ::close(a);
        if (b >= 0) ::close(b);
    }
};

}  // namespace

// Command code, ids, a hex string, an int and a bool, all in one array.
TEST(Codec, RequestsAndAnswersRoundTrip) {
    Array request{Value(static_cast<uint32_t>(kAddFriend)),
                  Value(1001),
                  Value("00ff"),
                  Value(2001),
                  Value(1),
                  Value(true)};
    EXPECT_EQ(decode(encode(Value(request))), Value(request));
    Value answer(makeReply(Value(sampleTable()), Value(Array{Value(1), Value(Array{})})));
    Value back = decode(encode(answer));
    EXPECT_EQ(back, answer);
    // The lookup uses "alias" against the column "Alias", so this test relies on cell() matching
    // column names without regard to case; the table sits at index 2 of the reply.
    EXPECT_EQ(back.array()[2].table().cell(0, "alias").asText(), "O'Brien \"x\" 100%_");
    EXPECT_EQ(decode(encode(Value(makeRefusal(517)))).array()[2].asInt(), 517);
    // The most negative 64-bit value must survive, not just small ints.
    EXPECT_EQ(decode(encode(Value(int64_t{INT64_MIN}))).asInt(), INT64_MIN);
}

// Every case must throw ProtocolError; its name is streamed so a failure says which one.
TEST(Codec, MalformedBytesAreRefused) {
    const std::string good = encode(Value(Array{Value(1), Value("abc"), Value(sampleTable())}));
    struct Case {
        const char* name;
        std::string bytes;
    };
    std::vector<Case> cases = {
        {"empty", ""},
        {"truncated", good.substr(0, good.size() - 3)},
        {"trailing", good + "\x01"},
        {"reserved byte", "\xc1"},
        {"binary", std::string("\xc4\x01x", 3)},
        {"map that is no table", encode(Value(Array{})).replace(0, 1, "\x81\xa1k\x01")},
        {"huge array claim", std::string("\xdd\xff\xff\xff\xff", 5)},
    };
    // Dropping the last cell of the second row leaves it shorter than the column list; encode
    // still writes it, decode must refuse it.
    Table ragged = sampleTable();
    ragged.rows[1].pop_back();
    cases.push_back({"ragged rows", encode(Value(ragged))});
    // A hundred repeated nesting bytes before one final byte, as the case name says.
    std::string deep;
    for (int i = 0; i < 100; ++i) deep += '\x91';
    deep += '\x01';
    cases.push_back({"deep nesting", deep});
    for (const auto& c : cases) EXPECT_THROW(decode(c.bytes), ProtocolError) << c.name;
}

TEST(Codec, FramesOverASocket) {
    SocketPair sp;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    std::string payload = encode(Value(sampleTable()));
    writeFrame(sp.a, payload, deadline);
    EXPECT_EQ(readFrame(sp.b, deadline), payload);

    // A length beyond the limit or zero closes the exchange with a clear error.
    for (std::string head : {std::string("\x7f\xff\xff\xff", 4), std::string(4, '\0')}) {
        // The four-byte length header is written raw, bypassing writeFrame, so readFrame sees a
        // header with no body: first a very large length, then zero.
        ASSERT_EQ(::write(sp.a, head.data(), 4), 4);
        EXPECT_THROW(readFrame(sp.b, deadline), ProtocolError);
    }
}

TEST(Codec, SilentOrClosedPeerGivesLinkErrors) {
    SocketPair sp;
    auto start = std::chrono::steady_clock::now();
    try {
        readFrame(sp.b, start + 100ms);
        FAIL();
    } catch (const LinkError& e) {
        EXPECT_TRUE(e.timedOut());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // Two bytes of a header and then end of stream must end in a LinkError that is not a timeout;
    // sp.a is set to -1 so the destructor does not close it twice.
    ASSERT_EQ(::write(sp.a, "\0\0", 2), 2);
    ::close(sp.a);
    sp.a = -1;
    try {
        readFrame(sp.b, std::chrono::steady_clock::now() + 10s);
        FAIL();
    } catch (const LinkError& e) {
        EXPECT_FALSE(e.timedOut());
    }
}

// Spaces around digits are accepted and 2.6 rounds to 3. Trailing letters, an array read as text
// and an int read as an array must throw instead.
TEST(Value, LenientReadsAndClearFailures) {
    EXPECT_EQ(Value("42").asInt(), 42);
    EXPECT_EQ(Value(" 7 ").asInt(), 7);
    EXPECT_EQ(Value(2.6).asInt(), 3);
    EXPECT_EQ(Value().asText(), "");
    EXPECT_TRUE(Value("True").asBool());
    EXPECT_THROW(Value("4x").asInt(), std::runtime_error);
    EXPECT_THROW(Value(Array{}).asText(), std::runtime_error);
    EXPECT_THROW(Value(1).array(), std::runtime_error);
}

TEST(Codec, ConnectsByNameAndByAddress) {
    ombrix::testsupport::TcpListener listener;
    ASSERT_TRUE(listener.Ok());
    const uint16_t port = listener.port;
    for (const char* host : {"127.0.0.1", "localhost"}) {
        int fd = connectTo(host, port, std::chrono::steady_clock::now() + 10s);
        EXPECT_GE(fd, 0) << host;
        ::close(fd);
    }
    // The .invalid top-level name never resolves, so the lookup must fail with LinkError.
    EXPECT_THROW(connectTo("no-such-host.invalid", port, std::chrono::steady_clock::now() + 10s),
                 LinkError);
}
