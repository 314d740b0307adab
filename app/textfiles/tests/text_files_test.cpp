/*
 * Checks the text file helpers: every byte-order mark round-trips a text with multi-byte
 * characters, damaged input is replaced and counted, every line end splits, and atomic writes
 * leave only the target with its mode. A replacement fsync lets one test fail the sync on demand;
 * it then checks the error text, the open descriptor count and that the old file is untouched.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "testsupport/TempDir.h"
#include "textfiles/TextFiles.h"

namespace {
std::atomic<bool> g_failSync{false};
}

// This program's own fsync, found before the C library's, so a test can make the
// disk refuse to sync.
extern "C" int fsync(int fd) {
    // The flag is read on each call, so only syncs between setting and clearing it fail, with EIO.
    if (g_failSync) {
        errno = EIO;
        return -1;
    }
    // This calls the kernel directly, because calling fsync here would call this function again.
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace ombrix {
namespace {

TEST(TextFiles, DecodesEveryByteOrderMark) {
    // The text mixes ASCII with a three-byte and a four-byte UTF-8 sequence; the four-byte one
    // becomes a surrogate pair in UTF-16.
    const std::string text = "100=English \xE2\x82\xAC \xF0\x9F\x98\x80";
    const std::string le = EncodeUtf16LeWithBom(text);
    ASSERT_EQ(le.substr(0, 2), "\xFF\xFE");
    std::string be = "\xFE\xFF";
    // Swapping each two-byte unit after the mark turns the little-endian bytes into big-endian
    // ones.
    for (std::size_t i = 2; i < le.size(); i += 2) {
        be.push_back(le[i + 1]);
        be.push_back(le[i]);
    }
    // The last entry has no mark and comes back unchanged, read as UTF-8.
    for (const std::string& bytes : {le, be, "\xEF\xBB\xBF" + text, text}) {
        DecodedText d = DecodeTextBytes(bytes);
        EXPECT_EQ(d.text, text);
        EXPECT_EQ(d.badSequences, 0u);
    }
    EXPECT_EQ(DecodeTextBytes(le).encoding, TextEncoding::Utf16Le);
    EXPECT_EQ(DecodeTextBytes(be).encoding, TextEncoding::Utf16Be);
}

TEST(TextFiles, DamagedBytesAreReplacedAndCounted) {
    // Odd UTF-16 length and a lone surrogate.
    DecodedText d =
        DecodeTextBytes(std::string("\xFF\xFE"
                                    "A\0\x00\xD8"
                                    "B",
                                    7));
    // After FF FE, 'A' 00 is U+0041, 00 D8 is the lone surrogate 0xD800, and 'B' is the odd byte.
    // That gives two bad sequences, each shown as one U+FFFD.
    EXPECT_EQ(d.badSequences, 2u);
    EXPECT_EQ(d.text, "A\xEF\xBF\xBD\xEF\xBF\xBD");
    // C3 needs a continuation byte but '(' follows, and FF starts no sequence, which makes two bad
    // sequences.
    DecodedText u = DecodeTextBytes("a\xC3(b\xFF");
    EXPECT_EQ(u.badSequences, 2u);
}

TEST(TextFiles, SplitLinesTakesEveryLineEnd) {
    EXPECT_EQ(SplitLines("a\r\nb\nc\rd"), (std::vector<std::string>{"a", "b", "c", "d"}));
    // Of the two CR LF pairs, the first ends "a" and the second ends an empty line, and nothing
    // follows.
    EXPECT_EQ(SplitLines("a\r\n\r\n"), (std::vector<std::string>{"a", ""}));
    EXPECT_TRUE(SplitLines("").empty());
}

TEST(TextFiles, AtomicWriteReplacesWithPrivateMode) {
    const std::string tmpl = ombrix::testsupport::MakeTempFolder("textfiles");
    const std::string path = std::string(tmpl) + "/f.dat";
    ASSERT_TRUE(WriteFileAtomic(path, "one", 0600));
    ASSERT_TRUE(WriteFileAtomic(path, "two", 0600));
    std::string bytes;
    ASSERT_TRUE(ReadFileBytes(path, bytes));
    EXPECT_EQ(bytes, "two");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The 0600 mode survives the second write too, because each write creates a new temp file with
    // that mode.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Nothing is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmpl),
                            std::filesystem::directory_iterator()),
              1);
    std::string err;
    // A missing folder fails at create and fills err.
    EXPECT_FALSE(WriteFileAtomic(std::string(tmpl) + "/missing/f", "x", 0600, &err));
    EXPECT_FALSE(err.empty());
    std::filesystem::remove_all(tmpl);
}

TEST(TextFiles, FailedSyncReportsAndClosesTheFile) {
    const std::string tmpl = ombrix::testsupport::MakeTempFolder("textfiles");
    const std::string path = std::string(tmpl) + "/f.dat";
    ASSERT_TRUE(WriteFileAtomic(path, "old", 0600));
    auto openFiles = [] {
        // Each entry in /proc/self/fd is an open descriptor; the listing's own descriptor is in
        // both counts.
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                             std::filesystem::directory_iterator());
    };
    const auto before = openFiles();
    std::string err;
    g_failSync = true;
    const bool written = WriteFileAtomic(path, "new", 0600, &err);
    g_failSync = false;
    EXPECT_FALSE(written);
    EXPECT_NE(err.find("sync"), std::string::npos) << err;
    EXPECT_EQ(openFiles(), before) << "the temp file's descriptor leaked";
    std::string bytes;
    ASSERT_TRUE(ReadFileBytes(path, bytes));
    // The old file, and only it, remains, because the failed write removed its temp file before
    // any rename.
    EXPECT_EQ(bytes, "old");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmpl),
                            std::filesystem::directory_iterator()),
              1);
    std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace ombrix
