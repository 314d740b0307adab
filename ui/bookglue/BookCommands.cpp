/*
 * Builds the contexts that the user search and the import and export wizards take, fills their
 * callbacks from the central controller, and opens them. The two wizard openers return without a
 * window when the controller lacks what the wizard needs. The search reaches the data server
 * through a small adapter over the controller's SearchUsers. The language editor call is passed
 * straight through.
 */
#include "uibookglue/BookCommands.h"

#include <QCoreApplication>

#include "appdb/UserData.h"
#include "center/CenterController.h"
#include "dataserver/DataClient.h"
#include "options/AppOptions.h"
#include "uicontactio/ImportExportWizard.h"
#include "uilangedit/LanguageEditor.h"
#include "uiusersearch/SearchUserWizard.h"

namespace ombrix::ui {

namespace {

// The search goes through the controller's data-server worker of this login;
// answers come on the main loop and are dropped after a logout.
class ControllerSearch : public IUserSearchService {
public:
    explicit ControllerSearch(TCenterController& c) : c_(c) {}
    void SearchUsers(const dsproto::Array& criteria, int32_t page, Done done) override {
        c_.SearchUsers(
            criteria, page,
            [done = std::move(done)](int32_t code, const dsproto::Table& rows, int32_t pageSize) {
                // An empty done is allowed: the answer is then dropped here instead of being
                // called.
                if (done) done(code, rows, pageSize);
            });
    }

private:
    TCenterController& c_;
};

}  // namespace

// Returns without a window when the controller has no data client. The callbacks hold the
// controller by reference and the client by pointer, so both must outlive the wizard.
void OpenUserSearch(TCenterController& c, int mode, std::function<void(int32_t)> showUserInfo,
                    QWidget* parent) {
    dataserver::TdmDataClient* client = c.DataClient();
    if (!client) return;
    SearchWizardContext ctx;
    ctx.service = std::make_shared<ControllerSearch>(c);
    ctx.ownNumber = client->Number();
    ctx.markUpdated = [client] { client->SetUpdated(); };
    ctx.onAddFriend = [&c](int32_t number) { c.SendAddFriendRequest(number); };
    ctx.onShowUserInfo = std::move(showUserInfo);
    ctx.openInvite = [&c] { c.Commands().OpenWebPage("invite"); };
    ctx.programFolder = QCoreApplication::applicationDirPath();
    ShowSearchUserWizard(std::move(ctx), static_cast<uint8_t>(mode), parent);
}

void OpenImportExport(TCenterController& c, QWidget* parent,
                      std::shared_ptr<WizardDialogs> dialogs) {
    TimOptions* options = c.Options();
    appdb::TUserData* data = options ? options->UserData() : nullptr;
    // All three are needed: without options, without user data or without a login, no wizard
    // opens.
    if (!options || !data || !options->Account.LoggedIn) return;
    ImportExportContext ctx;
    ctx.ownerNumber = options->Account.Number;
    // The jobs open the file the start's checked way; one the start refused they refuse
    // with its words.
    ctx.openDatabase = data->WorkerConnections();
    ctx.folderPath = DefaultVCardFolder();
    ctx.openFolder = VCardFolderOpener(ctx.folderPath);
    // Contacts() is asked at call time, so a change reported after the contact manager is gone is
    // dropped.
    ctx.contactsChanged = [&c] {
        if (TContactMgmt* contacts = c.Contacts()) contacts->ContactsChangedElsewhere();
    };
    ctx.dialogs = std::move(dialogs);
    ShowImportExportWizard(std::move(ctx), parent);
}

bool OpenLanguageEditor(const QString& fileName, QWidget* parent) {
    return EditLanguageFile(fileName, parent);
}

}  // namespace ombrix::ui
