/*
 * Checks that ParseConfig turns the INI-style service text into a ServiceConfig, or into an error
 * naming a line and a reason, with no config. It also checks that LoadConfigFile reports a path it
 * cannot open, and that Utf8To16 and Utf16To8 convert both ways and refuse malformed UTF-8.
 * Accounts are looked up through FindByAlias and FindByNumber on the parsed config. The Md5 helper
 * rebuilds the key an account should get from its password.
 */
#include <gtest/gtest.h>

#include "foundation/JxMD5.h"
#include "localservice/config.h"

using namespace localservice;

namespace {

// Fills a 16-byte key with the MD5 digest of s, the form a password takes once an account is
// parsed.
Key16 Md5(std::string_view s) {
    Key16 k{};
    jx::MD5Digest(k.data(), s.data(), s.size());
    return k;
}

}  // namespace

TEST(LocalServiceConfig, ReadsAccountsSettingsAndRoutes) {
    // The text mixes CRLF and LF endings, holds a comment line, and pads "Number" with spaces. It
    // also writes the section and key as "[Account]" and "Number", so all of these must be
    // accepted as "[account]" and "number".
    auto r = ParseConfig(
        "# comment\r\n"
        "[service]\n"
        "address = 127.0.0.7\n"
        "locator_port = 0\n"
        "signalling_port = 18111\n"
        "voicemail_key = 000102030405060708090a0b0c0d0e0f\n"
        "dataserver_port = 0\n"
        "[relay]\n"
        "port = 3478\n"
        "user = ruser\n"
        "password = rpass\n"
        "[locator]\n"
        "list_own_server = no\n"
        "server = 127.0.0.2:18100\n"
        "relay = 10.0.0.1:3478:3479:turnuser:turnpass\n"
        "tunnel = 10.0.0.2:443\n"
        "proxy = 10.0.0.3:8080\n"
        "[Account]\n"
        "  Number = 10001  \n"
        "alias = Zoë\n"
        "password = secret\n"
        "name = Zoe Demo\n"
        "bind = 5550001\n"
        "bind = 5550002\n"
        "account_value = -5\n"
        "voicemail = 3, 1\n"
        "[account]\n"
        "number = 10002\n"
        "key = 0123456789ABCDEF0123456789abcdef\n");
    // Streaming the error text makes a failed parse show its line and reason.
    ASSERT_FALSE(r.error) << r.error->Text();
    const ServiceConfig& c = *r.config;
    EXPECT_EQ(c.address, "127.0.0.7");
    EXPECT_EQ(c.locatorPort, 0);
    EXPECT_EQ(c.signallingPort, 18111);
    // The voicemail key is 32 hex digits, 00 through 0f, so its last byte is 0x0f.
    EXPECT_EQ(c.voicemailKey[15], 0x0f);
    EXPECT_FALSE(c.listOwnServer);
    EXPECT_EQ(c.dataServerPort, 0);
    ASSERT_TRUE(c.relay);
    EXPECT_EQ(c.relay->port, 3478);
    EXPECT_EQ(c.relay->user, "ruser");
    EXPECT_EQ(c.relay->password, "rpass");
    // Each of the four [locator] lines (server, relay, tunnel, proxy) becomes one route, in file
    // order, so index 1 is the relay and index 3 is the proxy.
    ASSERT_EQ(c.routes.size(), 4u);
    EXPECT_EQ(c.routes[1].kind, RouteEntry::Kind::Relay);
    // A relay route reads host:port:second_port:user:password, so 3479 comes from the third field
    // and "turnpass" from the fifth.
    EXPECT_EQ(c.routes[1].secondPort, 3479);
    EXPECT_EQ(c.routes[1].password, "turnpass");
    EXPECT_EQ(c.routes[3].kind, RouteEntry::Kind::Proxy);

    ASSERT_EQ(c.accounts.size(), 2u);
    const Account& a = c.accounts[0];
    EXPECT_EQ(a.number, 10001);
    // The UTF-8 alias "Zoë" is kept as UTF-16.
    EXPECT_EQ(a.alias16, u"Zo\u00EB");
    // Only the digest of the password is kept, as the account key.
    EXPECT_EQ(a.key, Md5("secret"));
    EXPECT_EQ(a.displayName, "Zoe Demo");
    // Repeated bind lines add up in file order rather than replacing each other.
    EXPECT_EQ(a.boundNumbers, (std::vector<std::string>{"5550001", "5550002"}));
    EXPECT_EQ(a.accountValue, -5);
    ASSERT_TRUE(a.voicemail);
    EXPECT_EQ(*a.voicemail, std::make_pair(3, 1));
    // The hex key is read two digits per byte, in either case: "01" gives the first byte and "ef"
    // the last.
    EXPECT_EQ(c.accounts[1].key[0], 0x01);
    EXPECT_EQ(c.accounts[1].key[15], 0xef);
    EXPECT_EQ(c.FindByAlias(u"Zo\u00EB"), &c.accounts[0]);
    // Alias lookup is case-sensitive: a lowercase "z" finds nothing.
    EXPECT_EQ(c.FindByAlias(u"zo\u00EB"), nullptr);
    EXPECT_EQ(c.FindByNumber(10002), &c.accounts[1]);
}

// Value errors cite their own line. Checks made once an account or section is complete cite its
// header line: a missing password, a reused number or alias, a second [relay], an account that is
// its own friend. A friend may name an account declared later in the file.
TEST(LocalServiceConfig, BadFilesNameTheLineAndTheReason) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"[account]\nnumber = 12ab\npassword = x\n",
         "line 2: number must be a positive decimal number"},
        {"[account]\nnumber = 0\npassword = x\n",
         "line 2: number must be a positive decimal number"},
        {"\n[account]\nnumber = 5\n", "line 2: account 5 has no password"},
        {"[account]\npassword = x\n", "line 1: account has no number"},
        {"[account]\nnumber=1\npassword=a\n[account]\nnumber=1\npassword=b\n",
         "line 4: number 1 used twice"},
        {"[account]\nnumber=1\nalias=x\npassword=a\n[account]\nnumber=2\nalias=x\npassword=b\n",
         "line 5: alias 'x' used twice"},
        {"[account]\nnumber=1\npassword=a\nkey=00000000000000000000000000000000\n",
         "line 4: password or key given twice"},
        {"[account]\nnumber=1\nkey=0011\n", "line 3: key must be 32 hexadecimal digits"},
        {"[account]\nnumber=1\nalias=\xC3\x28\n", "line 3: alias is not valid UTF-8"},
        {"[account]\nnumber=1\nvoicemail=3\n", "line 3: voicemail must be new,old (two counts)"},
        {"[account]\nnumber=1\ncolour=red\n", "line 3: unknown key 'colour' in [account]"},
        {"[account]\nnumber=1\npassword=a\nfriend=2\n", "line 4: friend 2 is not an account here"},
        {"[account]\nnumber=1\npassword=a\nfriend=x\n",
         "line 4: friend must be the number of another account"},
        {"[account]\nnumber=1\npassword=a\nfriend=1\n", "line 1: account 1 is its own friend"},
        {"[account]\nnumber=1\npassword=a\nfriend=2\nfriend=2\n[account]\nnumber=2\npassword=b\n",
         "line 5: friend 2 given twice"},
        {"number = 1\n", "line 1: 'number' outside a section"},
        {"[accounts]\n", "line 1: unknown section [accounts]"},
        {"[service\n", "line 1: section header without closing ']'"},
        {"[service]\njust words\n", "line 2: expected 'key = value'"},
        {"[service]\nlocator_port = 65536\n", "line 2: '65536' is not a port number"},
        {"[service]\naddress = localhost\n", "line 2: 'localhost' is not an IPv4 address"},
        {"[locator]\nserver = 127.0.0.1\n", "line 2: server must be host:port"},
        {"[locator]\nserver = 127.0.0.1:0\n", "line 2: '0' is not a port number"},
        {"[locator]\nrelay = 1.2.3.4:1:2:user\n",
         "line 2: relay must be host:port:second_port:user:password"},
        {"# relay\n[relay]\nport = 1\n", "line 2: [relay] needs a user and a password"},
        {"[relay]\nuser = a:b\n", "line 2: relay user must be 1 to 31 characters without ':'"},
        {"[relay]\nuser=a\npassword=b\n[relay]\n", "line 4: [relay] given twice"},
        {"[relay]\nhost = 1.2.3.4\n", "line 2: unknown key 'host' in [relay]"},
        {"[locator]\nrelay = 1.2.3.4:1:2:user:0123456789012345678901234567890123\n",
         "line 2: relay user and password must be 1 to 31 characters"},
    };
    for (const auto& c : cases) {
        auto r = ParseConfig(c.text);
        ASSERT_TRUE(r.error) << c.text;
        EXPECT_FALSE(r.config);
        EXPECT_EQ(r.error->Text(), c.error) << c.text;
    }
    // The alias must fit one attribute: 126 UTF-16 units.
    std::string a126(126, 'a');
    // 126 ASCII letters are 126 UTF-16 units and pass; one more letter is refused.
    EXPECT_FALSE(ParseConfig("[account]\nnumber=1\npassword=p\nalias=" + a126 + "\n").error);
    auto r = ParseConfig("[account]\nnumber=1\npassword=p\nalias=" + a126 + "a\n");
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->Text(), "line 4: alias must be 1 to 126 UTF-16 units");
}

TEST(LocalServiceConfig, MissingFileIsReported) {
    // The error text names the path exactly as it was given.
    auto r = LoadConfigFile("/nonexistent/dir/x.conf");
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->Text(), "cannot open /nonexistent/dir/x.conf");
}

TEST(LocalServiceConfig, Utf8AndUtf16RoundTrip) {
    // The four characters take 1, 2, 3 and 4 UTF-8 bytes; the last becomes a surrogate pair in
    // UTF-16.
    const std::string text = "a\u00E9\u4E2D\U0001F600";
    auto wide = Utf8To16(text);
    ASSERT_TRUE(wide);
    EXPECT_EQ(*wide, u"a\u00E9\u4E2D\U0001F600");
    EXPECT_EQ(Utf16To8(*wide), text);
    // Overlong forms, lone surrogates and cut sequences are refused.
    for (const char* bad : {"\xC0\x80", "\xED\xA0\x80", "\xE4\xB8", "\xF8\x88\x80\x80\x80"})
        EXPECT_FALSE(Utf8To16(bad)) << bad;
}
