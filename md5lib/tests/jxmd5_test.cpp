/*
 * Checks Jx_md5 three ways: against fixed digests of short strings, against the foundation's
 * jx::MD5Digest for many lengths of one buffer, and with four threads hashing different messages
 * at once, each result compared with the expected digest.
 */
#include "jxmd5.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "foundation/Funbase.h"
#include "foundation/JxMD5.h"

namespace {

// Hex of Jx_md5's digest, also checking that it returns 0.
std::string JxHex(const void* data, uint32_t len) {
    uint8_t d[16];
    EXPECT_EQ(Jx_md5(d, data, len), 0);
    return jx::BytesToHex(d, 16);
}

TEST(JxMd5, RfcVectors) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "D41D8CD98F00B204E9800998ECF8427E"},
        {"a", "0CC175B9C0F1B6A831C399E269772661"},
        {"abc", "900150983CD24FB0D6963F7D28E17F72"},
        {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
        {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "D174AB98D277D9F5A5611C2C9F419D9F"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57EDF4A22BE3C955AC49DA2E2107B67A"},
    };
    for (auto [in, want] : cases)
        EXPECT_EQ(JxHex(in, static_cast<uint32_t>(std::string(in).size())), want) << in;
    // Length 0 never reads the data.
    EXPECT_EQ(JxHex(nullptr, 0), "D41D8CD98F00B204E9800998ECF8427E");
}

TEST(JxMd5, EqualsFoundationDigestAcrossBlockBoundaries) {
    std::vector<uint8_t> data(5000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
    // Lengths near 56 and 120 change how much padding follows, and 63 to 65 and 127 to 129 cross
    // block edges; every length below 200 is added too.
    std::vector<uint32_t> lengths = {1,   55,  56,  57,  63,  64,   65,
                                     119, 120, 127, 128, 129, 4999, 5000};
    for (uint32_t n = 0; n < 200; ++n) lengths.push_back(n);
    for (uint32_t n : lengths) {
        uint8_t ours[16];
        jx::MD5Digest(ours, data.data(), n);
        EXPECT_EQ(JxHex(data.data(), n), jx::BytesToHex(ours, 16)) << n;
    }
}

TEST(JxMd5, CallsOnSeveralThreadsAreIndependent) {
    std::vector<std::thread> threads;
    // One failure counter per thread, each written only by its own thread and read after join.
    std::vector<int> bad(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &bad] {
            // Each thread hashes a message of its own length and letter (100, 137, 174 and 211
            // bytes) 300 times.
            std::string msg(static_cast<size_t>(100 + t * 37), static_cast<char>('a' + t));
            uint8_t want[16];
            jx::MD5Digest(want, msg.data(), msg.size());
            for (int i = 0; i < 300; ++i) {
                uint8_t got[16];
                Jx_md5(got, msg.data(), static_cast<uint32_t>(msg.size()));
                if (!jx::CompareBytes(got, want, 16)) ++bad[static_cast<size_t>(t)];
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad, std::vector<int>(4, 0));
}

}  // namespace
