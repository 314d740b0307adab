// The options dialog round trip through the registry store.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QRadioButton>
#include <QTabWidget>
#include <QTimer>
#include <filesystem>

#include "appdb/UserData.h"
#include "testsupport/TempDir.h"
#include "textfiles/TextFiles.h"
#include "uidialogs/OptionsDialog.h"

namespace {

namespace fs = std::filesystem;
using ombrix::TimOptions;
using ombrix::ui::OptionsDialog;

class OptionsDialogTest : public ::testing::Test {
protected:
    // Refused: the dialog says why in a box, which is closed here; its text is returned.
    std::string RefusedWith(OptionsDialog& d) {
        std::string said;
        QTimer::singleShot(0, [&] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                said = box->text().toStdString();
                box->accept();
            }
        });
        EXPECT_FALSE(d.TryAccept());
        return said;
    }
    // Loading and saving once writes registry.reg with the defaults, so the cancel test has bytes
    // to compare.
    void SetUp() override {
        const std::string tmpl = ombrix::testsupport::MakeTempFolder("optdlg");
        dir_ = tmpl;
        registry_ = std::make_unique<platform::RegistryStore>(dir_ + "/reg");
        options_ = Make();
        options_->Load();
        options_->Save();
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Every instance shares the fixture's registry store and has fixed paths and one wave-in and
    // one wave-out device. A second instance therefore reloads exactly what the first one saved.
    std::unique_ptr<TimOptions> Make() {
        ombrix::OptionsEnvironment env;
        env.registry = registry_.get();
        env.programPath = "/opt/ombrix/ombrix";
        env.configHome = dir_ + "/config";
        env.dataHome = dir_ + "/data";
        env.waveOutCount = [] { return 1; };
        env.waveInCount = [] { return 1; };
        return std::make_unique<TimOptions>(env, nullptr);
    }
    // Returns an empty string when the file cannot be read, because the result of ReadFileBytes is
    // ignored.
    std::string File() {
        std::string bytes;
        ombrix::ReadFileBytes((fs::path(dir_) / "reg" / "registry.reg").string(), bytes);
        return bytes;
    }
    // Looks a widget up by object name. When it is missing, the failed expectation names it and
    // null is returned.
    template <typename T>
    T* Get(OptionsDialog& d, const char* name) {
        T* w = d.findChild<T*>(name);
        EXPECT_NE(w, nullptr) << name;
        return w;
    }

    std::string dir_;
    std::unique_ptr<platform::RegistryStore> registry_;
    std::unique_ptr<TimOptions> options_;
};

// Unchecking cbxAnyKeyAnswer is expected to reload as AnswerMode 0, and the PSTN radio as
// DefaultLine "PSTN".
TEST_F(OptionsDialogTest, OkWritesTheControlsBackAndTheyReloadFromTheStore) {
    OptionsDialog d(*options_, true, {});
    Get<QCheckBox>(d, "cbxUseProxy")->setChecked(true);
    Get<QLineEdit>(d, "edtProxyAddr")->setText("proxy.example");
    Get<QLineEdit>(d, "edtProxyPort")->setText("8080");
    Get<QCheckBox>(d, "cbxAnyKeyAnswer")->setChecked(false);
    Get<QCheckBox>(d, "cbxKeypadMapper")->setChecked(true);
    Get<QRadioButton>(d, "rbtLineDefault_PSTN")->setChecked(true);
    ASSERT_TRUE(d.TryAccept());
    // TryAccept only writes the controls into the options object; reaching the store needs this
    // explicit Save.
    options_->Save();

    auto again = Make();
    again->Load();
    EXPECT_TRUE(again->UseProxy);
    EXPECT_EQ(again->ProxyAddress, "proxy.example");
    EXPECT_EQ(again->ProxyPort, 8080);
    EXPECT_EQ(again->AnswerMode, 0);
    EXPECT_TRUE(again->KeypadMapped);
    EXPECT_EQ(again->DefaultLine, "PSTN");
}

TEST_F(OptionsDialogTest, CancelLeavesTheFileByteIdentical) {
    const std::string before = File();
    ASSERT_FALSE(before.empty());
    {
        OptionsDialog d(*options_, false, {});
        Get<QCheckBox>(d, "cbxUseSTunnel")->setChecked(true);
        Get<QCheckBox>(d, "cbxAutoRUN")->setChecked(!options_->AutoRun);
        d.reject();
    }
    options_->Save();
    EXPECT_EQ(File(), before);
}

// The mask starts as 8|4. After every row's check is flipped, the expected result is 1|2|16, which
// holds when the codec bits are 1, 2, 4, 8 and 16. The renamed rows show that saving follows row
// order, not row text.
TEST_F(OptionsDialogTest, CodecListSavesEachRowsBitWhateverItsText) {
    // The rows may be shown translated: what is saved follows the row, not its text.
    options_->SelectedVoiceCodecs = 8 | 4;
    OptionsDialog d(*options_, false, {});
    auto* list = Get<QListWidget>(d, "clbVoiceCodecs");
    ASSERT_EQ(list->count(), int(std::size(ombrix::kVoiceCodecs)));
    for (int i = 0; i < list->count(); ++i) {
        const auto& codec = ombrix::kVoiceCodecs[i];
        QListWidgetItem* item = list->item(i);
        EXPECT_EQ(item->text(), codec.name);
        EXPECT_EQ(item->checkState() == Qt::Checked, codec.bit == 8 || codec.bit == 4)
            << codec.name;
        item->setText(QString("#%1").arg(i));
        // Flip every row: the checked ones go, the others come.
        item->setCheckState(item->checkState() == Qt::Checked ? Qt::Unchecked : Qt::Checked);
    }
    ASSERT_TRUE(d.TryAccept());
    EXPECT_EQ(options_->SelectedVoiceCodecs, 1 | 2 | 16);
}

// Non-numeric and empty port text are accepted as 0, and 65535 is accepted. 65536 and 99999 are
// refused with a message box.
TEST_F(OptionsDialogTest, PortBoxesAndInterplay) {
    struct Case {
        const char* text;
        bool accepted;
        int port;
    };
    for (const Case& c : {Case{"abc", true, 0}, Case{"", true, 0}, Case{"65535", true, 65535},
                          Case{"65536", false, -1}, Case{"99999", false, -1}}) {
        // Reset to 1 before each case, so that a refused case shows up as the port left unchanged.
        options_->ProxyPort = 1;
        OptionsDialog d(*options_, false, {});
        Get<QCheckBox>(d, "cbxUseProxy")->setChecked(true);
        Get<QLineEdit>(d, "edtProxyPort")->setText(c.text);
        if (c.accepted)
            EXPECT_TRUE(d.TryAccept()) << c.text;
        else
            EXPECT_FALSE(RefusedWith(d).empty()) << c.text;
        EXPECT_EQ(options_->ProxyPort, c.accepted ? c.port : 1) << c.text;
    }

    // Checking the tunnel unchecks the proxy and disables the proxy address. The local-client box
    // is enabled only with the tunnel. Checking it disables the tunnel client address. Checking
    // the proxy again unchecks the tunnel and disables the local-client box.
    OptionsDialog d(*options_, false, {});
    auto* proxy = Get<QCheckBox>(d, "cbxUseProxy");
    auto* tunnel = Get<QCheckBox>(d, "cbxUseSTunnel");
    auto* local = Get<QCheckBox>(d, "cbxUseLocalSTunnelClient");
    proxy->setChecked(true);
    tunnel->setChecked(true);
    EXPECT_FALSE(proxy->isChecked());
    EXPECT_FALSE(Get<QLineEdit>(d, "edtProxyAddr")->isEnabled());
    EXPECT_TRUE(local->isEnabled());
    local->setChecked(true);
    EXPECT_FALSE(Get<QLineEdit>(d, "edtSTunnelClientAddr")->isEnabled());
    proxy->setChecked(true);
    EXPECT_FALSE(tunnel->isChecked());
    EXPECT_FALSE(local->isEnabled());
    ASSERT_TRUE(d.TryAccept());
    EXPECT_FALSE(options_->UseLocalSTunnelClient);  // disabled box saves false
}

// Tab 4, the gateway page, shows only when the constructor is asked for it. In this setup tab 0 is
// hidden while tab 1 shows.
TEST_F(OptionsDialogTest, GatewayPageOnlyWhenAskedAndVoicemailPasswordChecked) {
    {
        OptionsDialog d(*options_, false, {});
        auto* tabs = Get<QTabWidget>(d, "pgcConfig");
        EXPECT_FALSE(tabs->isTabVisible(4));
        EXPECT_FALSE(tabs->isTabVisible(0));
        EXPECT_TRUE(tabs->isTabVisible(1));
    }
    OptionsDialog d(*options_, true, {});
    EXPECT_TRUE(Get<QTabWidget>(d, "pgcConfig")->isTabVisible(4));
    Get<QCheckBox>(d, "cbxVM_AutoLogin")->setChecked(true);
    // Voicemail auto-login with an empty password is refused; "1234" is then accepted and stored
    // in the account.
    Get<QLineEdit>(d, "edtVM_Passwd")->setText("");
    EXPECT_FALSE(RefusedWith(d).empty());
    Get<QLineEdit>(d, "edtVM_Passwd")->setText("1234");
    EXPECT_TRUE(d.TryAccept());
    EXPECT_EQ(options_->Account.VMPasswd, "1234");
}

}  // namespace
