// The data file from outside: one service per file, only the service's own file, a file it
// cannot write: the client hears of each failure and the log names the file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "appdb/Database.h"
#include "dsproto/Codec.h"
#include "service_process.h"
#include "testsupport/SmallDisk.h"
#include "testsupport/TempDir.h"

using namespace lsproc;

namespace datafiletest {

const std::string kFrom = "127.0.0.1";

dsproto::Array AddGroup(int id, const std::string& caption) {
    return {dsproto::Value(dsproto::kAddFriendGroup), dsproto::Value(id), dsproto::Value(caption)};
}

std::string Contents(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

int Mode(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// The file made read-only for whoever runs the test: root is held off by the immutable
// flag, others by the mode. False when neither can be had.
class ReadOnly {
public:
    explicit ReadOnly(const std::filesystem::path& p) : path_(p) {
        if (::geteuid() != 0) {
            ok_ = ::chmod(p.c_str(), 0400) == 0;
            return;
        }
        immutable_ = SetImmutable(true);
        ok_ = immutable_;
    }
    ~ReadOnly() {
        if (immutable_) SetImmutable(false);
    }
    bool Ok() const { return ok_; }

private:
    bool SetImmutable(bool on) {
        int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        ::close(fd);
        return done;
    }
    std::filesystem::path path_;
    bool ok_ = false;
    bool immutable_ = false;
};

}  // namespace datafiletest

using namespace datafiletest;

// A second service on the same file is refused in words that name it; the first goes on,
// and what it acknowledged, before and after, is all there at the next start.
TEST(DataFile, ASecondServiceOnTheFileIsRefusedAndNothingIsLost) {
    ombrix::testsupport::TempDir dir;
    const auto file = dir / "localservice.db";
    {
        ServiceProcess first({"--data-file", file.string()});
        ASSERT_TRUE(first.Ready()) << first.Output();
        const std::uint16_t data = first.Port("dataserver");
        for (int id = 10; id < 15; ++id)
            ASSERT_EQ((*AskData(kFrom, data, AddGroup(id, "A" + std::to_string(id))))[0].asInt(),
                      0);
        // The service's files are its own: the file and its journal are 0600.
        EXPECT_EQ(Mode(file), 0600);
        EXPECT_EQ(Mode(dir / "localservice.db-wal"), 0600);

        ServiceProcess second({"--data-file", file.string()});
        EXPECT_FALSE(second.Ready());
        auto status = second.WaitExit();
        ASSERT_TRUE(status);
        ASSERT_TRUE(WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), 1);
        EXPECT_NE(
            second.Output().find("data file " + file.string() + ": is in use by another service"),
            std::string::npos)
            << second.Output();

        for (int id = 15; id < 20; ++id)
            ASSERT_EQ((*AskData(kFrom, data, AddGroup(id, "A" + std::to_string(id))))[0].asInt(),
                      0);
        first.Kill();
    }
    ServiceProcess again({"--data-file", file.string()});
    ASSERT_TRUE(again.Ready()) << again.Output();
    const auto names = GroupNames(kFrom, again.Port("dataserver"));
    for (int id = 10; id < 20; ++id)
        EXPECT_NE(std::find(names.begin(), names.end(), "A" + std::to_string(id)), names.end())
            << id;
    EXPECT_EQ(again.Stop(), 0);
}

// A file that is not the service's own is refused, named, and left as it was.
TEST(DataFile, AFileThatIsNotTheServicesOwnIsRefusedAndLeftAlone) {
    ombrix::testsupport::TempDir dir;
    const auto foreign = dir / "notes.db";
    {
        appdb::Database db(foreign.string(), appdb::Database::Options{});
        db.exec(
            "CREATE TABLE notes (id INTEGER PRIMARY KEY, text TEXT);"
            "INSERT INTO notes (text) VALUES ('keep me');");
    }
    const auto marked = dir / "marked.db";
    {
        appdb::Database db(marked.string(), appdb::Database::Options{});
        db.exec("PRAGMA application_id=1234; CREATE TABLE account (number INTEGER);");
    }
    const auto damaged = dir / "damaged.db";
    std::ofstream(damaged, std::ios::binary) << std::string(8192, '\x5a');
    const auto folder = dir / "folder.db";
    std::filesystem::create_directory(folder);

    struct Case {
        std::filesystem::path file;
        std::string why;
    } cases[] = {
        {foreign, "is not a data file of this service (it holds 'notes')"},
        {marked, "belongs to another program"},
        {damaged, "not a database"},
        {folder, "cannot be opened"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.string());
        const std::string before = std::filesystem::is_regular_file(c.file) ? Contents(c.file) : "";
        ServiceProcess svc({"--data-file", c.file.string()});
        EXPECT_FALSE(svc.Ready());
        auto status = svc.WaitExit();
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
        EXPECT_NE(svc.Output().find("data file " + c.file.string() + ": "), std::string::npos)
            << svc.Output();
        EXPECT_NE(svc.Output().find(c.why), std::string::npos) << svc.Output();
        if (std::filesystem::is_regular_file(c.file)) {
            EXPECT_EQ(Contents(c.file), before);
        }
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "notes.db-wal"));
}

// A data file the service cannot write: it serves what the file holds, every change is
// refused with an answer (code 5), and the log names the file and the reason.
TEST(DataFile, AReadOnlyFileRefusesEveryChangeInWords) {
    ombrix::testsupport::TempDir dir;
    const auto file = dir / "localservice.db";
    {
        ServiceProcess svc({"--data-file", file.string()});
        ASSERT_TRUE(svc.Ready()) << svc.Output();
        ASSERT_EQ((*AskData(kFrom, svc.Port("dataserver"), AddGroup(7, "Kept")))[0].asInt(), 0);
        ASSERT_EQ(svc.Stop(), 0);
    }
    ReadOnly readOnly(file);
    if (!readOnly.Ok()) GTEST_SKIP() << "cannot make " << file << " read-only here";
    ServiceProcess svc({"--data-file", file.string()});
    ASSERT_TRUE(svc.Ready()) << svc.Output();
    EXPECT_TRUE(svc.WaitOutput("data file " + file.string() + " can only be read")) << svc.Output();
    const std::uint16_t data = svc.Port("dataserver");
    auto names = GroupNames(kFrom, data);
    EXPECT_NE(std::find(names.begin(), names.end(), "Kept"), names.end());
    auto refused = AskData(kFrom, data, AddGroup(8, "Lost"));
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)[0].asInt(), 1);
    EXPECT_EQ((*refused)[2].asInt(), 5);
    EXPECT_TRUE(svc.WaitOutput("data file " + file.string() + ": change of 10001 not written"))
        << svc.Output();
    names = GroupNames(kFrom, data);
    EXPECT_EQ(std::find(names.begin(), names.end(), "Lost"), names.end());
    EXPECT_EQ(svc.Stop(), 0);
}

// A full disk: changes are refused with an answer and the log says why; what was
// acknowledged stays, and once there is room again changes are taken.
TEST(DataFile, AFullDiskRefusesChangesAndKeepsWhatWasAcknowledged) {
    ombrix::testsupport::SmallDisk disk(4u << 20);
    if (!disk.Ready()) GTEST_SKIP() << disk.WhyNot();
    const auto file = disk.path() / "localservice.db";
    std::vector<std::string> acknowledged;
    {
        ServiceProcess svc({"--data-file", file.string()});
        ASSERT_TRUE(svc.Ready()) << svc.Output();
        const std::uint16_t data = svc.Port("dataserver");
        ASSERT_EQ((*AskData(kFrom, data, AddGroup(10, "Before")))[0].asInt(), 0);
        acknowledged.push_back("Before");
        disk.Fill();
        int refusals = 0;
        // Writes may still fit in pages the file has; a bounded run fills them.
        for (int id = 11; id < 200 && refusals == 0; ++id) {
            const std::string caption = "Full" + std::to_string(id) + std::string(2000, 'x');
            auto answer = AskData(kFrom, data, AddGroup(id, caption));
            ASSERT_TRUE(answer);
            if ((*answer)[0].asInt() == 0)
                acknowledged.push_back(caption);
            else
                refusals += (*answer)[2].asInt() == 5 ? 1 : 100;
        }
        EXPECT_EQ(refusals, 1);
        EXPECT_TRUE(svc.WaitOutput("data file " + file.string() + ": change of 10001 not written"))
            << svc.Output();
        disk.Free();
        ASSERT_EQ((*AskData(kFrom, data, AddGroup(300, "After")))[0].asInt(), 0);
        acknowledged.push_back("After");
        svc.Kill();
    }
    ServiceProcess again({"--data-file", file.string()});
    ASSERT_TRUE(again.Ready()) << again.Output();
    const auto names = GroupNames(kFrom, again.Port("dataserver"));
    for (const auto& caption : acknowledged)
        EXPECT_NE(std::find(names.begin(), names.end(), caption), names.end())
            << caption.substr(0, 12);
    EXPECT_EQ(again.Stop(), 0);
}
