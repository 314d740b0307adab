// The address book's windows: the card window, the contact editor and the
// group editor. Decisions are app/addressbook's; these only show and forward.
#pragma once

#include <QDialog>
#include <QMainWindow>
#include <QMessageBox>
#include <functional>
#include <map>

#include "addressbook/AddressBook.h"

class QAction;
class QComboBox;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QToolBar;
class QToolButton;

namespace ombrix::ui {

// The address book's message boxes and its mail links. Each window is handed
// the one its views were given; tests give their own to answer the boxes.
class BookPrompts {
public:
    virtual ~BookPrompts() = default;
    virtual QMessageBox::StandardButton Ask(QWidget* parent, QMessageBox::Icon icon,
                                            const QString& text,
                                            QMessageBox::StandardButtons buttons,
                                            QMessageBox::StandardButton def);
    virtual void OpenUrl(const std::string& url);
    void Info(QWidget* parent, const QString& text) {
        Ask(parent, QMessageBox::Information, text, QMessageBox::Ok, QMessageBox::Ok);
    }
};

class TfrmCMMainUI : public QMainWindow, public IAddressBookWindow {
    Q_OBJECT
public:
    TfrmCMMainUI(TContactMgmt& manager, BookPrompts& prompts);
    ~TfrmCMMainUI() override;

    // IAddressBookWindow
    void SetCaption(const std::u16string& caption) override;
    void SetBusy(bool busy) override;
    void ClearCards() override;
    void ShowOwnerCard(const TimContact& own) override;
    void AddCard(const ContactPtr& contact) override;
    void RefreshCard(const ContactPtr& contact) override;
    void RemoveCard(int32_t contactId) override;
    void ShowWindow() override;
    void AskAddContact(std::string number) override;

    void ApplyCaptions();
    void JumpTo(char16_t key);
    void BuildCallMenus();
    void DeleteFocused();
    void DeleteSelected();
    void SendMail();
    ContactPtr FocusedContact() const;
    int CardCount() const;
    QListWidget* Cards() const { return cards_; }
    QMenu* CallMenu() const { return menuItemCalls_; }

protected:
    void changeEvent(QEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    void fillCard(QListWidgetItem* item, const TimContact& c);
    QListWidgetItem* itemOf(int32_t contactId) const;
    ContactPtr contactOf(const QListWidgetItem* item) const;
    void callMenuClick(const std::string& number);

    TContactMgmt& manager_;
    BookPrompts& prompts_;
    std::map<int32_t, ContactPtr> contacts_;  // card data by ContactID
    int32_t ownId_ = 0;
    QListWidget* cards_;
    QAction* actNewContact_;
    QAction* actDelContact_;
    QAction* actPropContact_;
    QAction* actSendMail_;
    QAction* actClose_;
    QToolBar* toolbar_;
    QToolBar* jumpBar_;
    QToolButton* btnCalls_;
    QMenu* menuItemFile_;
    QMenu* menuItemEdit_;
    QMenu* menuItemTools_;
    QMenu* menuItemCalls_;
    QMenu* popupMenuCalls_;
    QMenu* popupMenuTool_;
    QMenu* menuItemToolCall_;
    QAction* menuItemClose_;
    QAction* menuItemSendMail_;
    QAction* menuItemToolSendMail_;
};

class TfrmEditContact : public QDialog, public IContactEditor {
    Q_OBJECT
public:
    TfrmEditContact(TContactMgmt& manager, BookPrompts& prompts, ContactPtr contact,
                    EditorMode mode, QWidget* parent = nullptr);
    ~TfrmEditContact() override;

    // IContactEditor
    void ShowEditor() override;
    void CloseEditor() override;

    void ShowContact();
    void FillGroups();
    int32_t SelectedGroupID() const;
    TimContact ReadFields() const;
    void SuggestDisplayAs();
    void ApplyCaptions();
    // OK; false when the editor stays open.
    bool OkClick();
    const TContactEditorModel& Model() const { return model_; }

protected:
    void changeEvent(QEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;
    void reject() override { close(); }

private:
    // The box of a column: its name and length from the contact field table.
    QLineEdit* edit(const char* column);
    void updateCaption();

    TContactMgmt& manager_;
    BookPrompts& prompts_;
    TContactEditorModel model_;
    bool forced_ = false;
    bool reported_ = false;
    std::map<std::string, QLineEdit*> edits_;
    QComboBox* cmbGroup_;
    QComboBox* cmbDisplayAs_;
    QPlainTextEdit* memRemark_;
    QPushButton* btnOK_;
    QPushButton* btnCancel_;
    std::map<int, class QLabel*> labels_;  // by text id
};

class TfrmCmEditGroup : public QDialog {
    Q_OBJECT
public:
    TfrmCmEditGroup(TContactMgmt& manager, BookPrompts& prompts, QWidget* parent = nullptr);
    void FillList();
    void ApplyCaptions();
    bool Changed() const { return model_.Changed(); }
    int32_t SelectedGroupId() const;

protected:
    void changeEvent(QEvent* e) override;

private:
    void show(int textId);

    TContactMgmt& manager_;
    BookPrompts& prompts_;
    TGroupEditorModel model_;
    class QLabel* lblGroupName_;
    QLineEdit* edtGroupName_;
    QPushButton* btnAdd_;
    QPushButton* btnReplace_;
    QPushButton* btnDel_;
    QListWidget* lstGroup_;
    QPushButton* btnOK_;
    QPushButton* btnCancel_;
};

// Modal group editor; true when the groups changed.
bool EditContactGroups(TContactMgmt& manager, BookPrompts& prompts, QWidget* parent);

// The Qt windows for the contact manager.
class QtContactViews : public IContactViews {
public:
    // Message boxes of the Qt kind.
    QtContactViews() : prompts_(ownPrompts_) {}
    // The windows ask through prompts, which outlives the views.
    explicit QtContactViews(BookPrompts& prompts) : prompts_(prompts) {}
    QtContactViews(const QtContactViews&) = delete;
    QtContactViews& operator=(const QtContactViews&) = delete;

    std::unique_ptr<IAddressBookWindow> CreateAddressBook(TContactMgmt& manager) override;
    IContactEditor* CreateEditor(TContactMgmt& manager, ContactPtr contact, EditorMode mode,
                                 bool appOwned) override;

private:
    BookPrompts ownPrompts_;
    BookPrompts& prompts_;
};

}  // namespace ombrix::ui
