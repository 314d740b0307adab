/*
 * Drives one search wizard per test against a local data server whose profiles come from the
 * lambda in SetUp, reached through a blocking search service over the data client. The wizard's
 * message and not-found boxes are swapped for recorders, and the add-friend and user-info
 * callbacks collect numbers. Each test then checks what the server received, which page is shown
 * and what left through the callbacks. The last test covers the not-found box alone, advancing its
 * countdown by hand with Tick.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>
#include <tuple>

#include "SearchServer.h"
#include "dataserver/DataClient.h"
#include "dsproto/Codec.h"
#include "lang/LangStrings.h"
#include "localdataserver/DataServer.h"
#include "uibase/UiText.h"
#include "uiusersearch/SearchUserWizard.h"
#include "usersearch/BlockingSearch.h"

using namespace ombrix;
using namespace ombrix::ui;
using dsproto::Value;

namespace {

class SearchWizardWindow : public ::testing::Test {
protected:
    void SetUp() override {
        LoadLanguageFile(OMBRIX_BIN_DIR "/English.lang", "", {});
        // Profiles are made per number: alias user<n>, age 61 for 1004 and 30 for the rest, sex
        // "1" for odd and "0" for even numbers, and the long country only for 1002; the band and
        // layout tests below rely on these values.
        std::tie(server, client) = searchtest::StartSearchServer([](int n) {
            return searchtest::Profile{
                {"Alias", Value("user" + std::to_string(n))},
                {"Age", Value(n == 1004 ? 61 : 30)},
                {"Sex", Value(std::string(n % 2 ? "1" : "0"))},
                {"COUNTRY_REGION",
                 Value(std::string(n == 1002 ? "Bosnia and Herzegovina" : "China"))}};
        });
        SearchWizardContext c;
        c.service = std::make_shared<TBlockingSearch>(*client);
        c.ownNumber = 1001;
        c.markUpdated = [this] { client->SetUpdated(); };
        c.onAddFriend = [this](int32_t n) { added.push_back(n); };
        c.onShowUserInfo = [this](int32_t n) { shown.push_back(n); };
        c.programFolder = OMBRIX_BIN_DIR;
        wizard = ShowSearchUserWizard(c, 0);
        // Replacing both boxes keeps modal dialogs from blocking the test; the recorded messages
        // and not-found count are checked instead.
        wizard->showMessage = [this](const QString& m) { messages.push_back(m); };
        wizard->showNotFound = [this] { ++notFound; };
    }
    // Processing events and delivering deferred deletes runs any pending deleteLater now, before
    // the next test opens its own wizard.
    void TearDown() override {
        if (wizard) wizard->close();
        QApplication::processEvents();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    int searches() const { return server->CommandCount(dsproto::kSearchUsers); }
    // The criteria are the last element of the newest search request; these tests read index 0 as
    // the free-to-chat flag, 1 and 2 as the age band and 3 as the country.
    dsproto::Array lastCriteria() const {
        auto req = server->LastRequest(dsproto::kSearchUsers);
        return req.back().array();
    }
    template <typename T>
    T* child(const char* name) {
        return wizard->findChild<T*>(name);
    }
    QPushButton* next() { return child<QPushButton>("btnNext"); }

    std::unique_ptr<localdataserver::DataServer> server;
    std::unique_ptr<dataserver::TdmDataClient> client;
    QPointer<TfrmSearchUser> wizard;
    std::vector<int32_t> added, shown;
    std::vector<QString> messages;
    int notFound = 0;
};

TEST_F(SearchWizardWindow, ListsComeFromTheDataFilesAndAnEmptyFormSendsNothing) {
    EXPECT_TRUE(client->Updated());
    EXPECT_GT(child<QComboBox>("cmbCountry")->count(), 10);
    EXPECT_EQ(child<QComboBox>("cmbCountry")->currentIndex(), 0);
    EXPECT_GT(child<QComboBox>("cmbLanguage")->count(), 5);
    EXPECT_GT(child<QComboBox>("cmbTrade")->count(), 5);
    EXPECT_EQ(child<QComboBox>("cmbAge")->count(), 8);
    EXPECT_EQ(child<QComboBox>("cmbGender")->itemText(1), Tr(2571));
    EXPECT_FALSE(child<QPushButton>("btnBack")->isVisible());

    // The text abc in the user ID field is refused before sending: no request is counted, one
    // message appears and the criteria page stays.
    child<QLineEdit>("edtUserID")->setText("abc");
    next()->click();
    EXPECT_EQ(searches(), 0);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], Tr(2573));
    EXPECT_EQ(wizard->CurrentPage(), "criteria");
}

TEST_F(SearchWizardWindow, BandAndListCriteriaReachTheServerAndPagingBackFetchesNothing) {
    // Age index 7 goes out as the band 50 to 199, so only 1004, aged 61, matches; its even number
    // gives sex "0", shown as Tr(2572).
    child<QComboBox>("cmbAge")->setCurrentIndex(7);
    next()->click();
    ASSERT_EQ(searches(), 1);
    auto c = lastCriteria();
    EXPECT_EQ(c[1].asInt(), 50);
    EXPECT_EQ(c[2].asInt(), 199);
    EXPECT_EQ(c[3].asText(), "");
    EXPECT_EQ(wizard->CurrentPage(), "results");
    auto* list = child<QTreeWidget>("lsvUserList");
    ASSERT_EQ(list->topLevelItemCount(), 1);
    EXPECT_EQ(list->topLevelItem(0)->text(0), "1004");
    EXPECT_EQ(list->topLevelItem(0)->text(2), Tr(2572));
    EXPECT_EQ(next()->text(), Tr(2590));

    child<QPushButton>("btnBack")->click();
    EXPECT_EQ(wizard->CurrentPage(), "criteria");
    child<QComboBox>("cmbAge")->setCurrentIndex(0);
    auto* country = child<QComboBox>("cmbCountry");
    country->setCurrentIndex(country->findText("China"));
    child<QCheckBox>("cbxFree2Chat")->setChecked(false);
    // The box was cleared above, so the first click checks it and the second clears it again,
    // which is why the criteria carry false.
    QTest::mouseClick(child<QLabel>("lblFree2chat"), Qt::LeftButton);  // toggles the box
    EXPECT_TRUE(child<QCheckBox>("cbxFree2Chat")->isChecked());
    QTest::mouseClick(child<QLabel>("lblFree2chat"), Qt::LeftButton);
    next()->click();
    c = lastCriteria();
    EXPECT_EQ(c[3].asText(), "China");
    EXPECT_FALSE(c[0].asBool());
    EXPECT_EQ(wizard->Info(), TrFormat(2567, {"1"}));
    EXPECT_FALSE(child<QToolButton>("btnPriorPage")->isEnabled());

    // After two searches the next-page button sends a third, whose element 3 is the page number 2.
    child<QToolButton>("btnNextPage")->click();  // page 2 of the four in China
    EXPECT_EQ(searches(), 3);
    EXPECT_EQ(server->LastRequest(dsproto::kSearchUsers)[3].asInt(), 2);
    EXPECT_EQ(wizard->Info(), TrFormat(2567, {"2"}));
    EXPECT_TRUE(child<QToolButton>("btnPriorPage")->isEnabled());
    child<QToolButton>("btnPriorPage")->click();
    EXPECT_EQ(wizard->Info(), TrFormat(2567, {"1"}));
    // Going back and forward again reuses the stored page 2, so the count stays at 3.
    child<QToolButton>("btnNextPage")->click();
    EXPECT_EQ(searches(), 3);  // page 2 again from memory
    EXPECT_EQ(list->topLevelItem(0)->text(0), "1004");
}

TEST_F(SearchWizardWindow, OwnNumberRefusedAndAnAddFriendRequestLeavesThroughTheCallback) {
    // The test expects both 1001 and 1002 for this upper-case alias, with the own number in the
    // first, selected row.
    child<QLineEdit>("edtAlias")->setText("USER100");
    next()->click();
    auto* list = child<QTreeWidget>("lsvUserList");
    ASSERT_EQ(list->topLevelItem(0)->text(0), "1001");  // selected: the own number
    next()->click();
    EXPECT_EQ(messages.back(), Tr(2588));
    EXPECT_EQ(wizard->CurrentPage(), "results");
    EXPECT_TRUE(added.empty());

    list->setCurrentItem(list->topLevelItem(1));
    child<QPushButton>("btnDetialInfo")->click();
    EXPECT_EQ(shown, std::vector<int32_t>{1002});
    // With 1002 selected, Next hands the number to onAddFriend and opens the sent page, where
    // Cancel hides and Next reads Tr(1014); Back restores the results and Cancel.
    next()->click();
    EXPECT_EQ(added, std::vector<int32_t>{1002});
    EXPECT_EQ(wizard->CurrentPage(), "sent");
    EXPECT_FALSE(child<QPushButton>("btnCancel")->isVisible());
    EXPECT_EQ(next()->text(), Tr(1014));
    child<QPushButton>("btnBack")->click();
    EXPECT_EQ(wizard->CurrentPage(), "results");
    EXPECT_TRUE(child<QPushButton>("btnCancel")->isVisible());
}

// Every column of a result, the country included, is seen whole without scrolling,
// at the wizard's first size and when it is made larger.
TEST_F(SearchWizardWindow, ResultColumnsShowTheirTextsWhole) {
    child<QLineEdit>("edtAlias")->setText("USER100");
    next()->click();  // 1001 and 1002, the long country
    ASSERT_EQ(wizard->CurrentPage(), "results");
    auto* list = child<QTreeWidget>("lsvUserList");
    ASSERT_EQ(list->topLevelItemCount(), 2);
    ASSERT_EQ(list->topLevelItem(1)->text(4), "Bosnia and Herzegovina");
    // Each pass resizes, then processes events so layout and column widths settle before
    // measuring.
    for (const QSize size : {wizard->size(), QSize(800, 560), QSize(1100, 700)}) {
        SCOPED_TRACE(size.width());
        wizard->resize(size);
        QApplication::processEvents();
        EXPECT_FALSE(list->horizontalScrollBar()->isVisible());
        for (int row = 0; row < list->topLevelItemCount(); ++row) {
            QTreeWidgetItem* item = list->topLevelItem(row);
            for (int col = 0; col < list->columnCount(); ++col) {
                // The cell is the row's rectangle cut to the column's header section; it must be
                // at least as wide as the text's advance and end inside the viewport.
                const QRect cell = list->visualItemRect(item).intersected(
                    QRect(list->header()->sectionViewportPosition(col), 0,
                          list->header()->sectionSize(col), list->viewport()->height()));
                const int textWidth = list->fontMetrics().horizontalAdvance(item->text(col));
                EXPECT_GE(cell.width(), textWidth)
                    << "column " << col << " " << item->text(col).toStdString();
                EXPECT_LE(cell.right(), list->viewport()->width()) << "column " << col;
            }
        }
    }
}

TEST_F(SearchWizardWindow, NobodyFoundServerErrorsAndOneWizardForBothModes) {
    // No profile holds 4242, so the not-found hook runs once and the criteria page stays.
    child<QLineEdit>("edtUserID")->setText("4242");
    next()->click();
    EXPECT_EQ(notFound, 1);
    EXPECT_EQ(wizard->CurrentPage(), "criteria");

    server->SetFault(dsproto::kSearchUsers, {localdataserver::Fault::Refuse, 6});
    child<QLineEdit>("edtUserID")->setText("1002");
    next()->click();
    EXPECT_EQ(wizard->Info(), Tr(2565));
    EXPECT_EQ(wizard->CurrentPage(), "criteria");

    SearchWizardContext again;
    // A second call, even with an empty context, returns the open wizard and only switches its
    // mode.
    TfrmSearchUser* same = ShowSearchUserWizard(again, 1);
    EXPECT_EQ(same, wizard.data());
    EXPECT_EQ(same->Mode(), 1);
}

TEST(SearchUserNotFound, ClosesItselfAfterFiveSecondsAndInviteOpensThePage) {
    LoadLanguageFile(OMBRIX_BIN_DIR "/English.lang", "", {});
    int invites = 0;
    TfrmSearchUserNotFound box([&] { ++invites; });
    box.show();
    EXPECT_EQ(box.findChild<QLabel*>("lblRemian")->text(), "closes in 5 s");
    // Four ticks count 5 down to 1 with the box still up; the fifth accepts and hides it.
    for (int i = 0; i < 4; ++i) box.Tick();
    EXPECT_TRUE(box.isVisible());
    EXPECT_EQ(box.findChild<QLabel*>("lblRemian")->text(), "closes in 1 s");
    box.Tick();
    EXPECT_EQ(box.result(), QDialog::Accepted);
    EXPECT_FALSE(box.isVisible());

    TfrmSearchUserNotFound other([&] { ++invites; });
    other.findChild<QPushButton*>("btnInvite")->click();
    EXPECT_EQ(invites, 1);
}

}  // namespace
