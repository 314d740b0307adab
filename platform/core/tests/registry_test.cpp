/*
 * Tests RegistryStore, which keeps registry-style keys and typed values under two roots in one
 * regedit text file inside a given folder. A store loads the file when constructed. It saves by
 * writing a new file that replaces the old one, and a Batch holds the save until the batch ends.
 * Lookups ignore case, while stored names keep the spelling first written. A file that fails to
 * parse, or that belongs to another user, marks the store broken and is left untouched. A failed
 * save keeps the value in memory for a later Flush.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "platform/registry.h"
#include "test_util.h"
#include "testsupport/SmallDisk.h"

using namespace platform;

namespace {

const char* kBase = "Software\\Tarv1511\\Ombrix\\1.0";
// Backslashes, quotes, spaces, bytes above 0x7F and an equals sign, each of which the text form
// must escape or carry as it is.
const std::string kTricky = "C:\\Program Files\\\"Ombrix\"\\ \xC3\xBC \xE4\xB8\xAD=\\\"";

// Permission bits only, so the checks compare against 0600 and 0700.
mode_t ModeOf(const std::filesystem::path& p) {
    struct stat st {};
    stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

// A changed inode shows the file was replaced rather than rewritten in place.
ino_t InodeOf(const std::filesystem::path& p) {
    struct stat st {};
    stat(p.c_str(), &st);
    return st.st_ino;
}

}  // namespace

TEST(Registry, RoundTripsKeysNamesAndTypesThroughTheFile) {
    TempDir dir;
    const auto folder = dir / "ombrix";
    std::vector<std::uint8_t> blob(200);
    // Since 7 and 256 share no factor, the 200 bytes all differ; i = 40 gives 280, stored as 24.
    for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<std::uint8_t>(i * 7);
    const std::string cmd = "\"/opt/ombrix/Ombrix\" \"%1\"";
    {
        RegistryStore reg(folder);
        ASSERT_FALSE(reg.IsBroken());
        ASSERT_TRUE(reg.WriteDword(RegRoot::CurrentUser, kBase, "VAD Level", 10));
        // The largest dword, to check that the top bit survives the round trip.
        ASSERT_TRUE(reg.WriteDword(RegRoot::CurrentUser, kBase, "Playback Device", 0xFFFFFFFF));
        ASSERT_TRUE(reg.WriteString(RegRoot::CurrentUser, kBase, "NuvPath", kTricky));
        ASSERT_TRUE(reg.WriteString(RegRoot::CurrentUser, kBase, "Two Lines", "a\r\nb\tc"));
        // An empty string and an empty binary are stored values, distinct from a missing one.
        ASSERT_TRUE(reg.WriteString(RegRoot::CurrentUser, kBase, "Empty", ""));
        ASSERT_TRUE(reg.WriteBinary(RegRoot::CurrentUser, kBase, "Bounds", blob));
        ASSERT_TRUE(reg.WriteBinary(RegRoot::CurrentUser, kBase, "Nothing", {}));
        ASSERT_TRUE(reg.WriteDword(RegRoot::CurrentUser, std::string(kBase) + "\\Users",
                                   "Last User", 1234567));
        ASSERT_TRUE(reg.WriteString(RegRoot::CurrentUser, std::string(kBase) + "\\DoubleLineGW",
                                    "Default Line", "NUV"));
        // An empty value name is the key's default, written as @ in the file.
        ASSERT_TRUE(reg.WriteString(RegRoot::ClassesRoot, "nuvcall", "", "URL: NuvCall Protocol"));
        ASSERT_TRUE(reg.WriteString(RegRoot::ClassesRoot, "nuvcall", "URL Protocol", ""));
        ASSERT_TRUE(
            reg.WriteString(RegRoot::ClassesRoot, "nuvcall\\shell\\open\\command", "", cmd));
        // A key with no values still has to appear in the file and survive a reload.
        ASSERT_TRUE(reg.CreateKey(RegRoot::CurrentUser, "Software\\Empty Key"));
    }

    const std::string text = ReadFile(folder / RegistryStore::kFileName);
    // rfind from position 0 can only match at the start, so this asserts the file begins with the
    // REGEDIT4 header.
    EXPECT_EQ(text.rfind("REGEDIT4\n", 0), 0u);
    EXPECT_NE(text.find("[HKEY_CURRENT_USER\\Software\\Tarv1511\\Ombrix\\1.0]\n"),
              std::string::npos);
    // Dwords are written as eight lowercase hex digits, so 10 becomes 0000000a.
    EXPECT_NE(text.find("\"VAD Level\"=dword:0000000a\n"), std::string::npos);
    // In the file each quote of the command gets a backslash, and the default value is written as
    // @.
    EXPECT_NE(text.find("[HKEY_CLASSES_ROOT\\nuvcall\\shell\\open\\command]\n"
                        "@=\"\\\"/opt/ombrix/Ombrix\\\" \\\"%1\\\"\"\n"),
              std::string::npos);
    EXPECT_EQ(ModeOf(folder / RegistryStore::kFileName), 0600u);
    EXPECT_EQ(ModeOf(folder), 0700u);

    RegistryStore again(folder);
    ASSERT_FALSE(again.IsBroken()) << again.LoadError();
    // Lookups ignore case, as the registry does.
    const char* other = "software\\TARV1511\\ombrix\\1.0";
    EXPECT_EQ(again.ReadDword(RegRoot::CurrentUser, other, "vad level"), 10u);
    EXPECT_EQ(again.ReadDword(RegRoot::CurrentUser, kBase, "Playback Device"), 0xFFFFFFFFu);
    EXPECT_EQ(again.ReadString(RegRoot::CurrentUser, kBase, "NuvPath"), kTricky);
    EXPECT_EQ(again.ReadString(RegRoot::CurrentUser, kBase, "Two Lines"), "a\r\nb\tc");
    EXPECT_EQ(again.ReadString(RegRoot::CurrentUser, kBase, "Empty"), "");
    EXPECT_EQ(again.ReadBinary(RegRoot::CurrentUser, kBase, "Bounds"), blob);
    EXPECT_EQ(again.ReadBinary(RegRoot::CurrentUser, kBase, "Nothing"),
              std::vector<std::uint8_t>{});
    EXPECT_EQ(again.ReadDword(RegRoot::CurrentUser, std::string(kBase) + "\\users", "Last User"),
              1234567u);
    EXPECT_EQ(again.ReadString(RegRoot::CurrentUser, std::string(kBase) + "\\DoubleLineGW",
                               "Default Line"),
              "NUV");
    EXPECT_EQ(again.ReadString(RegRoot::ClassesRoot, "NUVCALL", ""), "URL: NuvCall Protocol");
    EXPECT_EQ(again.ReadString(RegRoot::ClassesRoot, "nuvcall\\shell\\open\\command", ""), cmd);
    EXPECT_TRUE(again.KeyExists(RegRoot::CurrentUser, "Software\\Empty Key"));
    EXPECT_FALSE(again.KeyExists(RegRoot::ClassesRoot, "callto\\shell\\open\\command"));
    EXPECT_FALSE(again.KeyExists(RegRoot::CurrentUser, "Software\\Tarv1511\\Ombrix\\1.0\\Nope"));
    // Enumeration gives the names as created.
    EXPECT_EQ(again.SubKeys(RegRoot::CurrentUser, kBase),
              (std::vector<std::string>{"DoubleLineGW", "Users"}));
    // The default value appears among the names as an empty string, ahead of URL Protocol, which
    // was written after it.
    EXPECT_EQ(again.ValueNames(RegRoot::ClassesRoot, "nuvcall"),
              (std::vector<std::string>{"", "URL Protocol"}));
    // A read of another type finds nothing.
    EXPECT_FALSE(again.ReadString(RegRoot::CurrentUser, kBase, "VAD Level").has_value());
    EXPECT_FALSE(again.ReadDword(RegRoot::CurrentUser, kBase, "NuvPath").has_value());
}

TEST(Registry, WritesReplaceTheFileAndLeaveNoTemporaries) {
    TempDir dir;
    RegistryStore reg(dir.path());
    ASSERT_TRUE(reg.WriteDword(RegRoot::CurrentUser, kBase, "A", 1));
    const auto file = reg.FilePath();
    const ino_t before = InodeOf(file);
    // This name differs from A only in case, so it replaces that value; the listing below shows
    // the stored name keeps the spelling A.
    ASSERT_TRUE(reg.WriteDword(RegRoot::CurrentUser, kBase, "a", 2));  // same value, other case
    EXPECT_NE(InodeOf(file), before);  // renamed over, never rewritten in place
    EXPECT_EQ(ModeOf(file), 0600u);
    EXPECT_EQ(reg.ValueNames(RegRoot::CurrentUser, kBase), std::vector<std::string>{"A"});
    int entries = 0;
    // Only the settings file remains; no temporary from either save is left behind.
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        ++entries;
        EXPECT_EQ(e.path().filename(), RegistryStore::kFileName);
    }
    EXPECT_EQ(entries, 1);

    // A batch writes once, at its end.
    {
        RegistryStore::Batch batch(reg);
        reg.WriteDword(RegRoot::CurrentUser, kBase, "B", 3);
        reg.WriteString(RegRoot::CurrentUser, kBase, "C", "x");
        // Mid-batch, the new value is in memory but not yet in the file; the end of the Batch
        // saves both values at once.
        EXPECT_EQ(ReadFile(file).find("\"B\""), std::string::npos);
    }
    EXPECT_EQ(RegistryStore(dir.path()).ReadDword(RegRoot::CurrentUser, kBase, "B"), 3u);
}

TEST(Registry, DeletesKeysWithTheirSubtreeAndValues) {
    TempDir dir;
    RegistryStore reg(dir.path());
    reg.WriteString(RegRoot::ClassesRoot, "nuvcall\\shell\\open\\command", "", "x");
    reg.WriteString(RegRoot::ClassesRoot, "nuvcall\\DefaultIcon", "", "y");
    reg.WriteDword(RegRoot::CurrentUser, "Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                   "Other", 1);
    reg.WriteString(RegRoot::CurrentUser, "Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                    "Ombrix", "\"/x\"");

    EXPECT_TRUE(reg.DeleteValue(RegRoot::CurrentUser,
                                "Software\\Microsoft\\Windows\\CurrentVersion\\Run", "OMBRIX"));
    EXPECT_FALSE(reg.DeleteValue(RegRoot::CurrentUser,
                                 "Software\\Microsoft\\Windows\\CurrentVersion\\Run", "Ombrix"));
    EXPECT_FALSE(reg.DeleteValue(RegRoot::CurrentUser, "No\\Such", "Ombrix"));
    // Removes shell with its whole subtree, whatever the case spelling, while the sibling
    // DefaultIcon stays. Deleting it again, or deleting the empty path, reports false.
    EXPECT_TRUE(reg.DeleteKey(RegRoot::ClassesRoot, "NuvCall\\Shell"));
    EXPECT_FALSE(reg.KeyExists(RegRoot::ClassesRoot, "nuvcall\\shell\\open\\command"));
    EXPECT_TRUE(reg.KeyExists(RegRoot::ClassesRoot, "nuvcall\\DefaultIcon"));
    EXPECT_FALSE(reg.DeleteKey(RegRoot::ClassesRoot, "nuvcall\\shell"));
    EXPECT_FALSE(reg.DeleteKey(RegRoot::ClassesRoot, ""));

    RegistryStore again(dir.path());
    EXPECT_FALSE(again.KeyExists(RegRoot::ClassesRoot, "nuvcall\\shell"));
    EXPECT_EQ(
        again.ValueNames(RegRoot::CurrentUser, "Software\\Microsoft\\Windows\\CurrentVersion\\Run"),
        std::vector<std::string>{"Other"});
}

TEST(Registry, ReadsHandWrittenRegeditText) {
    TempDir dir;
    // Regedit text as a person might write it. It has CRLF line ends, a blank line and a ;
    // comment. It also has a hex list continued on an indented line after a trailing backslash,
    // escaped backslashes, @ for the default value and a hex(1) string.
    WriteFile(dir / RegistryStore::kFileName,
              "REGEDIT4\r\n\r\n; a comment\r\n"
              "[HKEY_CURRENT_USER\\Software\\Tarv1511\\Ombrix\\1.0]\r\n"
              "\"Bin\"=hex:01,02,\\\r\n  03,FF\r\n"
              "\"Path\"=\"C:\\\\x\\\\\"\r\n"
              "@=\"default\"\r\n"
              "\"Text\"=hex(1):61,0a,62,00\r\n");
    RegistryStore reg(dir.path());
    ASSERT_FALSE(reg.IsBroken()) << reg.LoadError();
    EXPECT_EQ(reg.ReadBinary(RegRoot::CurrentUser, kBase, "Bin"),
              (std::vector<std::uint8_t>{1, 2, 3, 0xFF}));
    EXPECT_EQ(reg.ReadString(RegRoot::CurrentUser, kBase, "Path"), "C:\\x\\");
    EXPECT_EQ(reg.ReadString(RegRoot::CurrentUser, kBase, ""), "default");
    // Four bytes give a three-character string, so the trailing zero byte is not part of the
    // value.
    EXPECT_EQ(reg.ReadString(RegRoot::CurrentUser, kBase, "Text"), "a\nb");
}

TEST(Registry, CorruptFileIsReportedAndNeverOverwritten) {
    const std::string head = "REGEDIT4\n[HKEY_CURRENT_USER\\Software]\n";
    // Each entry has one fault: no header, a value before any key, an unterminated or badly
    // escaped string, a dword of wrong length or digit, an odd hex byte, an unknown type, a
    // missing =, an unknown root, an unclosed key, or NUL bytes. The last two give explicit
    // lengths, so the std::string keeps the embedded NUL instead of stopping at it.
    const std::vector<std::string> bad = {
        "garbage\n",
        "REGEDIT4\n\"a\"=\"value before any key\"\n",
        head + "\"a\"=\"unterminated\n",
        head + "\"a\"=\"bad \\q escape\"\n",
        head + "\"a\"=dword:12\n",
        head + "\"a\"=dword:0000000g\n",
        head + "\"a\"=hex:01,2\n",
        head + "\"a\"=qword:00\n",
        head + "\"a\"\"b\"\n",
        "REGEDIT4\n[HKEY_NOWHERE\\x]\n",
        "REGEDIT4\n[HKEY_CURRENT_USER\\x\n",
        // NUL bytes (a damaged sector, a bad editor) in a key or a value name.
        std::string("REGEDIT4\n[HKEY_CURRENT_USER\\Soft\0ware]\n\"a\"=\"b\"\n", 47),
        head + std::string("\"a\0b\"=\"c\"\n", 10),
    };
    for (const auto& content : bad) {
        SCOPED_TRACE(content);
        TempDir dir;
        const auto file = dir / RegistryStore::kFileName;
        WriteFile(file, content);
        RegistryStore reg(dir.path());
        EXPECT_TRUE(reg.IsBroken());
        EXPECT_NE(reg.LoadError().find("corrupt registry file"), std::string::npos)
            << reg.LoadError();
        std::string error;
        // A write on a broken store fails with a reason that states the refusal, and the file
        // keeps its exact bytes.
        EXPECT_FALSE(reg.WriteDword(RegRoot::CurrentUser, "Software", "x", 1, &error));
        EXPECT_NE(error.find("not overwriting"), std::string::npos);
        EXPECT_EQ(ReadFile(file), content);
    }

    // The owner may choose to set the bad file aside and start over.
    TempDir dir;
    WriteFile(dir / RegistryStore::kFileName, "garbage");
    RegistryStore reg(dir.path());
    ASSERT_TRUE(reg.IsBroken());
    // DiscardCorruptFile moves the file aside as registry.reg.bad with its content, after which
    // the store accepts writes and saves a fresh file.
    ASSERT_TRUE(reg.DiscardCorruptFile());
    EXPECT_EQ(ReadFile(dir / "registry.reg.bad"), "garbage");
    EXPECT_TRUE(reg.WriteDword(RegRoot::CurrentUser, "Software", "x", 1));
    EXPECT_EQ(RegistryStore(dir.path()).ReadDword(RegRoot::CurrentUser, "Software", "x"), 1u);
}

// In a home another user can write, a settings file that user planted is neither
// read nor rewritten as this user's own.
TEST(Registry, AFileOwnedByAnotherUserIsRefusedAndLeftAlone) {
    // Changing the file's owner to another uid with chown needs root.
    if (geteuid() != 0) GTEST_SKIP() << "not root: cannot give a file to another user";
    TempDir dir;
    const auto file = dir / RegistryStore::kFileName;
    const std::string planted = std::string("REGEDIT4\n[HKEY_CURRENT_USER\\") + kBase +
                                "]\n\"DataServer\"=\"evil.example\"\n";
    WriteFile(file, planted);
    ASSERT_EQ(chown(file.c_str(), 4243, 4243), 0);
    RegistryStore reg(dir.path());
    // The store is broken and foreign: the planted value cannot be read, the write fails, and the
    // file keeps both its bytes and its owner.
    EXPECT_TRUE(reg.IsBroken());
    EXPECT_TRUE(reg.IsForeign());
    EXPECT_NE(reg.LoadError().find("another user"), std::string::npos) << reg.LoadError();
    EXPECT_EQ(reg.ReadString(RegRoot::CurrentUser, kBase, "DataServer"), std::nullopt);
    std::string error;
    EXPECT_FALSE(reg.WriteDword(RegRoot::CurrentUser, kBase, "x", 1, &error));
    EXPECT_EQ(ReadFile(file), planted);
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4243u);
}

TEST(Registry, MissingOrEmptyFileIsAnEmptyRegistry) {
    TempDir dir;
    // A folder that does not exist yet loads as empty, and constructing the store does not create
    // it; an empty file also loads as empty.
    RegistryStore missing(dir / "not-yet");
    EXPECT_FALSE(missing.IsBroken());
    EXPECT_FALSE(std::filesystem::exists(dir / "not-yet"));  // nothing written by reading
    WriteFile(dir / RegistryStore::kFileName, "");
    RegistryStore empty(dir.path());
    EXPECT_FALSE(empty.IsBroken());
    EXPECT_TRUE(empty.SubKeys(RegRoot::CurrentUser, "").empty());
}

TEST(Registry, ConcurrentWritersLoseNothing) {
    TempDir dir;
    RegistryStore reg(dir.path());
    std::vector<std::thread> threads;
    // Four threads each write 25 differently named values into one store with reads in between, so
    // 100 names must reach the reloaded file.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                reg.WriteDword(RegRoot::CurrentUser, kBase,
                               "T" + std::to_string(t) + "_" + std::to_string(i), i);
                reg.ReadDword(RegRoot::CurrentUser, kBase, "T0_0");
            }
        });
    }
    for (auto& th : threads) th.join();
    RegistryStore again(dir.path());
    EXPECT_EQ(again.ValueNames(RegRoot::CurrentUser, kBase).size(), 100u);
    EXPECT_EQ(again.ReadDword(RegRoot::CurrentUser, kBase, "T3_24"), 24u);
}

TEST(Registry, ManyValuesInOneKeyKeepTheirOrderThroughDeletesAndReload) {
    TempDir dir;
    {
        // 20000 values, V0 to V19999, all 0xabcd, in one key, built as text so that loading is
        // tested at that size.
        std::string text = "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Many]\n";
        for (int i = 0; i < 20000; ++i)
            text += "\"V" + std::to_string(i) + "\"=dword:" + "0000" + "abcd\n";
        text += "\"v7\"=dword:00000007\n";  // the same name in another case replaces
        WriteFile(dir.path() / RegistryStore::kFileName, text);
    }
    RegistryStore reg(dir.path());
    ASSERT_FALSE(reg.IsBroken()) << reg.LoadError();
    // v7 replaced V7 rather than adding a new name, which the final count of 19999 confirms.
    EXPECT_EQ(reg.ReadDword(RegRoot::CurrentUser, "Software\\Many", "V7"), 7u);
    {
        RegistryStore::Batch batch(reg);
        EXPECT_TRUE(reg.DeleteValue(RegRoot::CurrentUser, "Software\\Many", "v0"));
        EXPECT_TRUE(reg.DeleteValue(RegRoot::CurrentUser, "Software\\Many", "V10000"));
        // Inside a batch the deletion already counts, so a second delete of the same name reports
        // false.
        EXPECT_FALSE(reg.DeleteValue(RegRoot::CurrentUser, "Software\\Many", "V10000"));
        EXPECT_TRUE(reg.WriteDword(RegRoot::CurrentUser, "Software\\Many", "V19999", 1));
        EXPECT_TRUE(reg.WriteDword(RegRoot::CurrentUser, "Software\\Many", "New", 2));
    }
    RegistryStore again(dir.path());
    const auto names = again.ValueNames(RegRoot::CurrentUser, "Software\\Many");
    // 20000 less the two deletes, plus New, gives 19999; V19999 was overwritten, not added. With
    // V0 gone, V9999 moves to index 9998, and the removal of V10000 puts V10001 at 9999, while New
    // comes last.
    ASSERT_EQ(names.size(), 19999u);
    EXPECT_EQ(names.front(), "V1");
    EXPECT_EQ(names[9998], "V9999");
    EXPECT_EQ(names[9999], "V10001");
    EXPECT_EQ(names.back(), "New");
    EXPECT_EQ(again.ReadDword(RegRoot::CurrentUser, "Software\\Many", "v19999"), 1u);
    EXPECT_EQ(again.ReadDword(RegRoot::CurrentUser, "Software\\Many", "V10001"), 0xabcdu);
    EXPECT_FALSE(again.ValueExists(RegRoot::CurrentUser, "Software\\Many", "V0"));
}

TEST(Registry, ASaveCutShortLeavesNothingAfterTheNextLoad) {
    TempDir dir;
    {
        RegistryStore reg(dir.path());
        ASSERT_TRUE(reg.WriteDword(RegRoot::CurrentUser, kBase, "A", 1));
    }
    // What a save killed before its rename leaves behind, and a neighbour's file.
    WriteFile(dir.path() / "registry.reg.a1B2c3", "REGEDIT4\n[HKEY_CURRENT_USER\\Software");
    WriteFile(dir.path() / "registry.reg.bad", "kept");
    RegistryStore reg(dir.path());
    EXPECT_EQ(reg.ReadDword(RegRoot::CurrentUser, kBase, "A"), 1u);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "registry.reg.a1B2c3"));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "registry.reg.bad"));
}

// The disk is full as a value is written: the write says why, naming the file; the file keeps
// what it held and no temporary is left; the value stays in the store, and the next write
// with room stores it.
TEST(Registry, AWriteTheFullDiskRefusesSaysWhyAndTheNextOneStoresIt) {
    ombrix::testsupport::SmallDisk disk;
    // Skipped, with SmallDisk's reason, when the small disk cannot be set up.
    if (!disk.Ready()) GTEST_SKIP() << disk.WhyNot();
    RegistryStore reg(disk.path() / "reg");
    ASSERT_TRUE(reg.WriteDword(RegRoot::CurrentUser, kBase, "A", 1));
    const std::filesystem::path file = reg.FilePath();
    const std::string before = ReadFile(file);
    disk.Fill();

    std::string error;
    EXPECT_FALSE(reg.WriteDword(RegRoot::CurrentUser, kBase, "B", 2, &error));
    // The message gives the file path followed by the system's text for the failed write, and
    // SaveError keeps the same text.
    EXPECT_EQ(error, "cannot write " + file.string() + ": No space left on device");
    EXPECT_EQ(reg.SaveError(), error);
    EXPECT_EQ(ReadFile(file), before);
    // One directory entry remains: the settings file alone, with no temporary.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()),
                            std::filesystem::directory_iterator()),
              1);
    // The value stays readable from memory, though it was not saved.
    EXPECT_EQ(reg.ReadDword(RegRoot::CurrentUser, kBase, "B"), 2u);

    disk.Free();
    // Flush saves what the failed write left unsaved and clears SaveError; a fresh store then
    // reads B from disk.
    EXPECT_TRUE(reg.Flush());
    EXPECT_EQ(reg.SaveError(), "");
    RegistryStore again(disk.path() / "reg");
    EXPECT_EQ(again.ReadDword(RegRoot::CurrentUser, kBase, "B"), 2u);
}
