// An exception thrown from the cold part of an optimised function is caught.
// GCC moves a function's unlikely blocks (its throws) into a separate "cold"
// part with an unwind entry of its own, and writes an empty entry for a cold
// part that ended up with no code; a linker that lets such an empty entry
// stand for the address where real cold code starts leaves that code without
// unwind information, and the throw ends the program instead of reaching its
// catch. This file is compiled optimised in every tree, in source order, so that
// the empty entry below and the cold part of ParseCount share their address.
#include <gtest/gtest.h>

#include <charconv>
#include <stdexcept>
#include <string>
#include <string_view>

namespace coldpath {

// The empty unwind entry GCC writes for an empty cold part.
asm(R"(
    .pushsection .text.unlikely,"ax",@progbits
    .cfi_startproc
    .cfi_endproc
    .popsection
)");

// Its throw lies in its cold part (nm lists "ParseCount(...) [clone .cold]").
[[gnu::noinline]] long ParseCount(std::string_view text) {
    long out = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec != std::errc() || end != text.data() + text.size()) [[unlikely]]
        throw std::runtime_error("not a count: '" + std::string(text) + "'");
    return out;
}

TEST(ColdPath, AThrowFromTheColdPartIsCaught) {
    EXPECT_EQ(ParseCount("42"), 42);
    for (std::string_view bad : {"4x", "", "x"}) {
        try {
            ParseCount(bad);
            ADD_FAILURE() << "no exception for '" << bad << "'";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), "not a count: '" + std::string(bad) + "'");
        }
    }
}

}  // namespace coldpath
