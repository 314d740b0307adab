/*
 * Tests TOEMHelper against real files in a temporary program folder. FakeComponent accepts a fixed
 * set of property names and records each set it accepts, and FakeForm hands out components by
 * exact name. The fixture writes OEM.ini and collects the log texts. The cases cover a missing
 * file, PARAMS overrides, component sections, damaged input and the size limit.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "oem/OEMHelper.h"
#include "testsupport/TempDir.h"

namespace ombrix {
namespace {

namespace fs = std::filesystem;

// A component with a fixed set of properties, recording what was set.
class FakeComponent : public IOemComponent {
public:
    // With hasCaption false every Caption set fails, which checks that rejected properties are not
    // counted.
    explicit FakeComponent(bool hasCaption) : hasCaption_(hasCaption) {}
    bool SetIntegerProperty(const std::string& name, std::int32_t v) override {
        // Names are compared exactly, so only these spellings are accepted.
        if (name != "Top" && name != "Left" && name != "Width" && name != "Height") return false;
        set.push_back(name + "=" + std::to_string(v));
        return true;
    }
    bool SetBooleanProperty(const std::string& name, bool v) override {
        // "VISIBLE" is listed as well, so an upper-case key from the file, passed through
        // unchanged, is accepted.
        if (name != "Visible" && name != "VISIBLE" && name != "Enabled") return false;
        set.push_back(name + "=" + (v ? "true" : "false"));
        return true;
    }
    bool SetStringProperty(const std::string& name, const std::string& v) override {
        if (!hasCaption_ || name != "Caption") return false;
        set.push_back(name + "=" + v);
        return true;
    }
    std::vector<std::string> set;

private:
    bool hasCaption_;
};

class FakeForm : public IOemForm {
public:
    explicit FakeForm(std::string cls) : cls_(std::move(cls)) {}
    std::string ClassName() const override { return cls_; }
    // std::map nodes do not move, so the returned pointer stays valid as long as the entry is not
    // erased.
    IOemComponent* FindComponent(const std::string& name) override {
        auto it = components.find(name);
        return it == components.end() ? nullptr : &it->second;
    }
    std::map<std::string, FakeComponent> components;

private:
    std::string cls_;
};

class OemFile : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string tmpl = ombrix::testsupport::MakeTempFolder("oem");
        // TOEMHelper expects the program folder with its trailing '/'.
        folder_ = std::string(tmpl) + "/";
    }
    void TearDown() override { fs::remove_all(folder_); }
    void Write(const std::string& text) {
        fs::create_directories(folder_ + "OEMFiles");
        // Binary mode keeps "\r\n" line ends exactly as written.
        std::ofstream(folder_ + "OEMFiles/OEM.ini", std::ios::binary) << text;
    }
    OemLogFn Logger() {
        // The level is dropped; the tests only search the texts.
        return [this](std::uint8_t, const std::string& t) { log_.push_back(t); };
    }
    std::string folder_;
    std::vector<std::string> log_;
};

TEST_F(OemFile, MissingFileKeepsTheBuiltInValues) {
    TOEMHelper oem(folder_, Logger());
    const OemParams defaults;
    EXPECT_EQ(oem.Params().appCaption, defaults.appCaption);
    EXPECT_EQ(oem.Params().nuvFAQURL, defaults.nuvFAQURL);
    EXPECT_TRUE(oem.Params().checkNewVersion);
    // An absent file logs nothing, because ReadFile reports a failed read only when stat finds the
    // file.
    EXPECT_TRUE(log_.empty());
    FakeForm main("TfrmMainUI");
    EXPECT_EQ(oem.ApplyToForm(main), 0);
    EXPECT_EQ(oem.FilePath(), folder_ + "OEMFiles/OEM.ini");
}

TEST_F(OemFile, ParamsOverrideOnlyWhatIsPresent) {
    // Lower-case [params] must still be found, the spaces around '=' trimmed, and the quotes
    // around the new-version address removed.
    Write(
        "[params]\r\nAppCaption = Branded Phone\r\nNUVFAQURL=http://faq.example/\r\n"
        "Check New Version=0\r\nAbout.LogoFile=logo.bmp\r\nNew Version "
        "URL=\"http://dl.example\"\r\n");
    TOEMHelper oem(folder_, Logger());
    const OemParams defaults;
    EXPECT_EQ(oem.Params().appCaption, "Branded Phone");
    EXPECT_EQ(oem.Params().nuvFAQURL, "http://faq.example/");
    EXPECT_EQ(oem.Params().serviceTermURL, defaults.serviceTermURL);
    EXPECT_FALSE(oem.Params().checkNewVersion);
    EXPECT_EQ(oem.Params().newVersionURL, "http://dl.example");
    EXPECT_EQ(oem.AboutLogoPath(), folder_ + "OEMFiles/logo.bmp");
    EXPECT_TRUE(log_.empty());
}

TEST_F(OemFile, ComponentSectionsOfTheFormsPrefix) {
    Write(
        "[Main.btnLogin]\nVISIBLE=yes\nCaption=Sign in\nWidth=abc\nColor=red\n"
        "[main.btnOther]\nVisible=1\nEnabled=TRUE\n"
        "[Main.lblNoCaption]\nCAPTION=ignored\n"
        "[Register.btnLogin]\nVisible=1\n"
        "[Main.btnTwice]\nTop=5\nTop=9\n"
        "[Main.notOnForm]\nVisible=1\n");
    TOEMHelper oem(folder_, Logger());
    FakeForm main("TFRMMAINUI");
    main.components.emplace("btnLogin", FakeComponent(true));
    main.components.emplace("btnOther", FakeComponent(true));
    main.components.emplace("lblNoCaption", FakeComponent(false));
    main.components.emplace("btnTwice", FakeComponent(true));
    // The 7 are: btnLogin 3 (VISIBLE=yes as false, Caption, Width=abc as 0, with Color ignored),
    // btnOther 2, lblNoCaption 0 (rejected) and btnTwice 2. The Register. and notOnForm sections
    // add nothing.
    EXPECT_EQ(oem.ApplyToForm(main), 7);
    EXPECT_EQ(main.components.at("btnLogin").set,
              (std::vector<std::string>{"VISIBLE=false", "Caption=Sign in", "Width=0"}));
    EXPECT_EQ(main.components.at("btnOther").set,
              (std::vector<std::string>{"Visible=true", "Enabled=true"}));
    EXPECT_TRUE(main.components.at("lblNoCaption").set.empty());
    // A repeated key is applied twice with its first value.
    EXPECT_EQ(main.components.at("btnTwice").set, (std::vector<std::string>{"Top=5", "Top=5"}));

    FakeForm about("TfrmAbout");
    about.components.emplace("btnLogin", FakeComponent(true));
    // No About. sections exist in this file, and TfrmOptions has no prefix at all.
    EXPECT_EQ(oem.ApplyToForm(about), 0);
    FakeForm other("TfrmOptions");
    EXPECT_EQ(oem.ApplyToForm(other), 0);
    EXPECT_EQ(TOEMHelper::FormPrefix("tfrmmobilereg"), "Register.");
}

TEST_F(OemFile, CorruptFileIsLoggedAndTheRestApplies) {
    // 91 is the literal's full length; without it the string would end at the first "\0".
    Write(
        std::string("\x89PNG\r\n\x1a\n\0\0\n[PARAMS\n[PARAMS]\nAppCaption=Still works\n"
                    "just some words\nCheck New Version=maybe\n",
                    91));
    TOEMHelper oem(folder_, Logger());
    EXPECT_EQ(oem.Params().appCaption, "Still works");
    // "maybe" is not a number, so the default true stays and one line is logged.
    EXPECT_TRUE(oem.Params().checkNewVersion);
    ASSERT_GE(log_.size(), 4u);
    std::string all;
    for (const auto& l : log_) all += l + "\n";
    EXPECT_NE(all.find("damaged"), std::string::npos) << all;
    EXPECT_NE(all.find("section header without ']'"), std::string::npos) << all;
    // Counting lines, "just some words" is the seventh: it follows three binary lines, the broken
    // header, [PARAMS] and AppCaption.
    EXPECT_NE(all.find("line 7: not a key=value line"), std::string::npos) << all;
    EXPECT_NE(all.find("\"Check New Version\" is not a number"), std::string::npos) << all;
}

// A file of 800,000 keys once held up every start by half a minute: a file over
// the bound is ignored and said, one within it is still read whole.
TEST_F(OemFile, AHugeFileIsIgnoredAndSaid) {
    std::string big = "[PARAMS]\nAppCaption=Huge\n[Main.btnLogin]\n";
    while (big.size() <= std::size_t(TOEMHelper::kMaxFileBytes)) big += "Color=red\n[x]\n";
    Write(big);
    {
        TOEMHelper oem(folder_, Logger());
        EXPECT_NE(oem.Params().appCaption, "Huge");
        FakeForm main("TFRMMAINUI");
        main.components.emplace("btnLogin", FakeComponent(true));
        // ApplyToForm re-reads the file and is refused again, so nothing is applied.
        EXPECT_EQ(oem.ApplyToForm(main), 0);
        ASSERT_FALSE(log_.empty());
        EXPECT_NE(log_[0].find("is too large"), std::string::npos) << log_[0];
    }
    // Just within the bound: many sections and repeated keys, and a few log lines.
    std::string within = "[PARAMS]\nAppCaption=Within\n[Main.btnLogin]\nVisible=1\n";
    // Each round adds a new [s<size>] section with a "no equals" problem line; the first Visible=0
    // still lands in Main.btnLogin.
    while (within.size() < std::size_t(TOEMHelper::kMaxFileBytes) - 100)
        within += "Visible=0\n[s" + std::to_string(within.size()) + "]\nno equals\n";
    Write(within);
    log_.clear();
    TOEMHelper oem(folder_, Logger());
    EXPECT_EQ(oem.Params().appCaption, "Within");
    FakeForm main("TFRMMAINUI");
    main.components.emplace("btnLogin", FakeComponent(true));
    // btnLogin holds Visible=1 and then Visible=0; both are applied with the first value, giving
    // two "Visible=true".
    EXPECT_EQ(oem.ApplyToForm(main), 2);
    EXPECT_EQ(main.components.at("btnLogin").set,
              (std::vector<std::string>{"Visible=true", "Visible=true"}));
    // Thousands of problem lines still give at most 20 lines plus one summary.
    EXPECT_LE(log_.size(), 50u);
}

}  // namespace
}  // namespace ombrix
