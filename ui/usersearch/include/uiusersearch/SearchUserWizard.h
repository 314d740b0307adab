// The user search wizard (criteria, results with paging, request sent) and
// the box shown when nobody was found. Searching and paging are
// app/usersearch's TUserSearch; the data server answers later on the main loop.
#pragma once

#include <QDialog>
#include <QPointer>
#include <functional>
#include <memory>
#include <vector>

#include "uibase/Forms.h"
#include "usersearch/UserSearch.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QTimer;
class QToolButton;
class QTreeWidget;

namespace ombrix::ui {

struct SearchWizardContext {
    std::shared_ptr<IUserSearchService> service;
    int32_t ownNumber = 0;
    std::function<void()> markUpdated;            // the data client's friend data changed
    std::function<void(int32_t)> onAddFriend;     // the controller's add-friend request
    std::function<void(int32_t)> onShowUserInfo;  // the user's information page
    std::function<void()> openInvite;             // the service's "invite" page
    QString programFolder;                        // holds data/*.txt
};

class TfrmSearchUserNotFound : public QDialog {
    Q_OBJECT
public:
    explicit TfrmSearchUserNotFound(std::function<void()> openInvite, QWidget* parent = nullptr);
    void Tick();  // one second passed
    int Remaining() const { return remaining_; }
    void ApplyCaptions();

protected:
    void changeEvent(QEvent* e) override;

private:
    void ShowRemaining();

    std::function<void()> openInvite_;
    QLabel* lblMessage_;
    QLabel* lblRemian_;
    QPushButton* btnOK_;
    QPushButton* btnInvite_;
    QTimer* timer_;
    int remaining_ = 5;
};

class TfrmSearchUser : public BaseForm {
    Q_OBJECT
public:
    TfrmSearchUser(SearchWizardContext context, QWidget* parent = nullptr);
    ~TfrmSearchUser() override;

    void SetMode(uint8_t mode);
    void SetEvents(std::function<void(int32_t)> onAddFriend,
                   std::function<void(int32_t)> onShowUserInfo);
    uint8_t Mode() const { return mode_; }
    void Next();
    void Back();
    void NextPage();
    void PriorPage();
    void ShowAll();
    void ShowDetails();
    // "criteria", "results" or "sent"
    QString CurrentPage() const;
    QString Info() const;
    TUserSearch& Search() { return *search_; }

    // The not-found box runs through here (tests answer it instead).
    std::function<void()> showNotFound;
    std::function<void(const QString&)> showMessage;

protected:
    void InitForm() override;
    void ApplyFontAndCaptions() override;

private:
    void answered(TUserSearch::Answer answer, int32_t code);
    void showPage();
    void fetchOutcome(TUserSearch::Outcome outcome);
    void pageChanged();
    void message(const QString& text);
    TSearchForm form() const;
    int32_t selectedNumber(bool* has) const;
    void loadList(QComboBox* box, const char* file);

    SearchWizardContext context_;
    std::unique_ptr<TUserSearch> search_;
    uint8_t mode_ = 0;
    QString infoBefore_;
    QStackedWidget* pages_;
    QWidget* tabSearchBCard_;
    QWidget* tabSearchResult_;
    QWidget* tabAddReturn_;
    QLineEdit* edtUserID_;
    QLineEdit* edtAlias_;
    QLineEdit* edtSearchByEmail_;
    QComboBox* cmbCountry_;
    QLineEdit* edtProvince_;
    QComboBox* cmbLanguage_;
    QComboBox* cmbTrade_;
    QComboBox* cmbGender_;
    QComboBox* cmbAge_;
    QCheckBox* cbxFree2Chat_;
    QLabel* lblFree2chat_;
    QTreeWidget* lsvUserList_;
    QLabel* lblInfo_;
    QToolButton* btnPriorPage_;
    QToolButton* btnNextPage_;
    QPushButton* btnAllPage_;
    QPushButton* btnDetialInfo_;
    QPushButton* btnBack_;
    QPushButton* btnNext_;
    QPushButton* btnCancel_;
    std::vector<std::pair<QLabel*, int>> labels_;
};

// The one wizard: made when none is open, else brought up with the new mode.
TfrmSearchUser* ShowSearchUserWizard(SearchWizardContext context, uint8_t mode,
                                     QWidget* parent = nullptr);

}  // namespace ombrix::ui
