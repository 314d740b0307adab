// The user search wizard's logic: the criteria of a filled form, the pages
// fetched from the data server and the checks before an add-friend request.
// The search itself runs elsewhere (an IUserSearchService that answers later
// on the main loop), so the wizard never waits on the network.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dsproto/Value.h"

namespace ombrix {

// One result row (texts UTF-8).
struct TUserSimpleInfo {
    int32_t UserID = 0;
    std::string Alias;
    int32_t Sex = -1;
    int32_t Age = 0;
    std::string FromCountry, FromProv, FromCity;
    uint8_t OnLine = 0;
    uint8_t PublishStyle = 0;
    std::string Spoken_lang;
};

// The criteria page as the user left it. List texts are empty when the
// list's first item (or none) is chosen.
struct TSearchForm {
    bool free2Chat = false;
    int ageBand = 0;  // cmbAge item
    std::string country, province, language, occupation;
    int gender = 0;  // 0 any, 1 male ("M"), 2 female ("F")
    std::string userId, alias, email;
};

struct AgeRange {
    int min, max;
};
// The age band of cmbAge's item; item 0 and anything unknown is "any" (0-199).
AgeRange AgeBandRange(int item);
// The items after "any" ("19-", "20-23", ...).
const std::vector<std::string>& AgeBandTexts();

// The 11 criteria in the order the data server takes them.
dsproto::Array BuildCriteria(const TSearchForm& form);
// True when nothing would narrow the search.
bool CriteriaEmpty(const dsproto::Array& criteria);

// Rows of a search answer; missing columns keep their defaults.
std::vector<TUserSimpleInfo> RowsFromTable(const dsproto::Table& table);

class IUserSearchService {
public:
    using Done = std::function<void(int32_t code, dsproto::Table rows, int32_t pageSize)>;
    virtual ~IUserSearchService() = default;
    // Starts a search; done runs later on the main loop (never inside this call
    // for the asynchronous service; a test service may answer at once).
    virtual void SearchUsers(const dsproto::Array& criteria, int32_t page, Done done) = 0;
};

// Paging of one search: pages are fetched in order and kept, so paging back
// and forth over fetched pages asks nothing again.
class TUserSearch {
public:
    enum class Outcome {
        EmptyForm,  // nothing sent (message 2573)
        Fetching,   // a request left; the answer comes through the listener
        Shown,      // a fetched page is on screen now
        Busy,       // a fetch is still running: nothing done
    };
    enum class Answer { Shown, NotFound, Failed };

    struct Listener {
        std::function<void(Answer, int32_t code)> answered;
    };

    TUserSearch(std::shared_ptr<IUserSearchService> service, Listener listener);
    ~TUserSearch();
    TUserSearch(const TUserSearch&) = delete;
    TUserSearch& operator=(const TUserSearch&) = delete;

    // A new search from the first page; forgets the old results.
    Outcome Start(const TSearchForm& form);
    // The next page: shown from memory when fetched already, else fetched.
    Outcome NextPage();
    // The page before; false on the first page.
    bool PriorPage();
    // Shows every fetched row (page 0).
    void ShowAll();

    int32_t PageSize() const { return pageSize_; }
    int32_t NextPageToFetch() const { return nextPage_; }
    int32_t ShownPage() const { return shownPage_; }
    bool Fetching() const { return fetching_; }
    bool CanGoBack() const { return shownPage_ > 1; }
    const std::vector<TUserSimpleInfo>& Results() const { return results_; }
    // The rows of the shown page (all rows for page 0).
    std::vector<TUserSimpleInfo> ShownRows() const;

private:
    Outcome fetch();
    void answer(uint64_t generation, int32_t code, dsproto::Table rows, int32_t pageSize);

    std::shared_ptr<IUserSearchService> service_;
    Listener listener_;
    dsproto::Array criteria_;
    std::vector<TUserSimpleInfo> results_;
    int32_t pageSize_ = 0;
    int32_t nextPage_ = 1;
    int32_t shownPage_ = 0;
    bool fetching_ = false;
    uint64_t generation_ = 0;
    // Answers that arrive after this object is gone are dropped.
    std::shared_ptr<TUserSearch*> self_;
};

// What the Next button does with the selected result in add-friend mode.
enum class AddFriendCheck { NoSelection, NoNumber, Own, Send };
AddFriendCheck CheckAddFriend(bool hasSelection, int32_t userId, int32_t ownNumber);

}  // namespace ombrix
