/*
 * Checks the MD5 routines against fixed digests, both through the one-call MD5Digest and through
 * the streaming sequence MD5Init, then any number of MD5Update calls, then MD5Final. Fed in
 * pieces, the stream must give the same digest whatever the piece size. Further cases cover
 * lengths around the 64-byte padding boundary and the zeroing of the context by MD5Final.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/Funbase.h"
#include "foundation/JxMD5.h"

namespace {

// Digests s in one call and turns the 16 bytes into hex; the expected strings are upper case, so
// BytesToHex must give upper case.
std::string Md5Hex(const std::string& s) {
    uint8_t d[16];
    jx::MD5Digest(d, s.data(), s.size());
    return jx::BytesToHex(d, 16);
}

struct Vector {
    const char* input;
    const char* digest;
};

// The test suite of RFC 1321.
const Vector kRfcVectors[] = {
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

TEST(MD5, RfcVectorsWholeAndInChunks) {
    for (const auto& v : kRfcVectors) {
        const std::string in = v.input;
        EXPECT_EQ(Md5Hex(in), v.digest) << '"' << in << '"';
        // Sizes 1, 3 and 7 split blocks unevenly; 63 and 64 sit just under and on the block size.
        // std::min trims the last piece, so the 80-byte input in chunks of 63 is fed as 63 then
        // 17, and the empty input is never fed at all.
        for (size_t chunk : {1u, 3u, 7u, 63u, 64u}) {
            jx::TMD5Context ctx;
            jx::MD5Init(ctx);
            for (size_t i = 0; i < in.size(); i += chunk)
                jx::MD5Update(ctx, in.data() + i, std::min(chunk, in.size() - i));
            uint8_t d[16];
            jx::MD5Final(ctx, d);
            EXPECT_EQ(jx::BytesToHex(d, 16), v.digest) << '"' << in << "\" in chunks of " << chunk;
        }
    }
}

// 55 bytes is the longest message whose padding and 8-byte length still fit one 64-byte block;
// from 56 on, a second block is needed.
TEST(MD5, LengthsAroundThePaddingBoundary) {
    // Digests of runs of 'a' (checked with an independent tool).
    const std::pair<size_t, const char*> cases[] = {
        {55, "EF1772B6DFF9A122358552954AD0DF65"},  {56, "3B0C8AC703F828B04C6C197006D17218"},
        {57, "652B906D60AF96844EBD21B674F35E93"},  {63, "B06521F39153D618550606BE297466D5"},
        {64, "014842D480B571495A4A0363793F7367"},  {65, "C743A45E0D2E6A95CB859ADAE0248435"},
        {128, "E510683B3F5FFE4093D021808BC6FF70"},
    };
    for (auto [n, want] : cases) EXPECT_EQ(Md5Hex(std::string(n, 'a')), want) << n;
}

TEST(MD5, FinalWipesTheContext) {
    jx::TMD5Context ctx;
    jx::MD5Init(ctx);
    jx::MD5Update(ctx, "abc", 3);
    uint8_t d[16];
    jx::MD5Final(ctx, d);
    // Read raw, every byte of the context must be zero once MD5Final has returned.
    const auto* bytes = reinterpret_cast<const uint8_t*>(&ctx);
    for (size_t i = 0; i < sizeof(ctx); ++i) ASSERT_EQ(bytes[i], 0) << i;
}

}  // namespace
