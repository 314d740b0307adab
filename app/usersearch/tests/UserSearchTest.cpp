/*
 * Tests the user-search logic in two ways: how a form becomes the eleven-slot criteria array, and
 * how TUserSearch fetches pages, steps through them and reports answers. The fixture searches
 * through TBlockingSearch against the local data server, and reads the server's command count and
 * last request to see what was sent. Every answer and its code reach the test through the
 * Listener. A queued fake service instead holds each request until the test calls its done
 * callback. That shows an answer is dropped once a newer Start has been made, or once the search
 * object is gone.
 */
#include "usersearch/UserSearch.h"

#include <gtest/gtest.h>

#include <deque>
#include <tuple>

#include "SearchServer.h"
#include "dataserver/DataClient.h"
#include "dsproto/Codec.h"
#include "localdataserver/DataServer.h"
#include "usersearch/BlockingSearch.h"

using dsproto::Array;
using dsproto::Table;
using dsproto::Value;
using localdataserver::DataServer;
using ombrix::TSearchForm;
using ombrix::TUserSearch;

namespace {

// The data-server client answering at once (the program's service answers later
// through the main loop; the paging logic is the same).
// Holds requests until the test answers them.
class QueuedService : public ombrix::IUserSearchService {
public:
    // One held SearchUsers call: the criteria and page that were sent, and the callback that would
    // deliver the answer.
    struct Request {
        Array criteria;
        int32_t page;
        Done done;
    };
    // Only records the call, so the search stays fetching until the test itself calls
    // requests[i].done.
    void SearchUsers(const Array& criteria, int32_t page, Done done) override {
        requests.push_back({criteria, page, std::move(done)});
    }
    std::deque<Request> requests;
};

// A result table with only UserID and Alias columns, so rows built from it have no Sex or Age from
// the server.
Table rowsFor(std::initializer_list<int> ids) {
    Table t;
    t.columns = {"UserID", "Alias"};
    for (int id : ids) t.rows.push_back({Value(id), Value("user" + std::to_string(id))});
    return t;
}

class SearchAgainstDataServer : public ::testing::Test {
protected:
    void SetUp() override {
        // Profiles: alias userN, age 55 for 1003 and 30 for the rest, sex "1" for odd and "0" for
        // even numbers, so the 50-199 band matches 1003 alone.
        std::tie(server, client) = ombrix::searchtest::StartSearchServer([](int n) {
            return ombrix::searchtest::Profile{{"Alias", Value("user" + std::to_string(n))},
                                               {"Age", Value(n == 1003 ? 55 : 30)},
                                               {"Sex", Value(std::string(n % 2 ? "1" : "0"))}};
        });
        // With this service the results can be read right after Start or NextPage returns, so each
        // request is answered before the call comes back.
        service = std::make_shared<ombrix::TBlockingSearch>(*client);
        search = std::make_unique<TUserSearch>(
            service, TUserSearch::Listener{[this](TUserSearch::Answer a, int32_t code) {
                answers.push_back(a);
                codes.push_back(code);
            }});
    }
    // The number of search commands the server received, which is one for each page fetched.
    int searches() const { return server->CommandCount(dsproto::kSearchUsers); }
    Array lastCriteria() const {
        Array req = server->LastRequest(dsproto::kSearchUsers);
        // The criteria array is the last element of a search request; an empty array when no
        // search has arrived.
        return req.empty() ? Array{} : req.back().array();
    }
    int32_t lastPage() const {
        Array req = server->LastRequest(dsproto::kSearchUsers);
        // The page number is the element just before the criteria.
        return static_cast<int32_t>(req[req.size() - 2].asInt());
    }

    std::unique_ptr<DataServer> server;
    std::unique_ptr<dataserver::TdmDataClient> client;
    std::shared_ptr<ombrix::TBlockingSearch> service;
    std::unique_ptr<TUserSearch> search;
    std::vector<TUserSearch::Answer> answers;
    std::vector<int32_t> codes;
};

// Each age band maps to a min and max age; bands 0, 8 and -1 all give the full range 0 to 199, and
// only that range leaves the criteria empty.
TEST(SearchCriteria, EachAgeBandAndFieldGoesToItsSlot) {
    struct Case {
        int band, min, max;
    } bands[] = {{0, 0, 199}, {1, 1, 19},  {2, 20, 23},  {3, 24, 27}, {4, 28, 32},
                 {5, 33, 39}, {6, 40, 49}, {7, 50, 199}, {8, 0, 199}, {-1, 0, 199}};
    for (const auto& b : bands) {
        TSearchForm f;
        f.ageBand = b.band;
        Array c = ombrix::BuildCriteria(f);
        // Slots: 0 free to chat, 1 and 2 the age range, 3 to 6 country, province, language and
        // occupation, 7 the gender letter, 8 the user id, 9 alias, 10 email.
        ASSERT_EQ(c.size(), 11u);
        EXPECT_EQ(c[1].asInt(), b.min) << b.band;
        EXPECT_EQ(c[2].asInt(), b.max) << b.band;
        // For example band 7 gives 50 to 199 and counts as non-empty, while band 8 gives 0 to 199
        // and is empty.
        EXPECT_EQ(ombrix::CriteriaEmpty(c), b.min == 0 && b.max == 199) << b.band;
    }
    TSearchForm f;
    f.free2Chat = true;
    f.country = "France";
    f.province = "Alsace";
    f.language = "French";
    f.occupation = "Student";
    f.gender = 2;
    f.userId = "4294967295";
    // Alias and email go through unchanged, quotes and all.
    f.alias = "a'; drop";
    f.email = "x@y";
    Array c = ombrix::BuildCriteria(f);
    EXPECT_TRUE(c[0].asBool());
    EXPECT_EQ(c[3].asText(), "France");
    EXPECT_EQ(c[4].asText(), "Alsace");
    EXPECT_EQ(c[5].asText(), "French");
    EXPECT_EQ(c[6].asText(), "Student");
    EXPECT_EQ(c[7].asText(), "F");
    // The largest unsigned 32-bit value still parses as a user id.
    EXPECT_EQ(c[8].asInt(), 4294967295LL);
    EXPECT_EQ(c[9].asText(), "a'; drop");
    EXPECT_EQ(c[10].asText(), "x@y");
    // Empty text, non-digits, a sign or a value above 32 bits each give user id 0, the same as no
    // id.
    for (const char* bad : {"", "12x", "-5", "99999999999"}) {
        TSearchForm g;
        g.userId = bad;
        EXPECT_EQ(ombrix::BuildCriteria(g)[8].asInt(), 0) << bad;
    }
    TSearchForm m;
    m.gender = 1;
    EXPECT_EQ(ombrix::BuildCriteria(m)[7].asText(), "M");
}

TEST_F(SearchAgainstDataServer, EmptyFormSendsNothing) {
    TSearchForm f;
    f.userId = "abc";  // not a number: counts as none
    // EmptyForm comes back before any request, so the server sees no search and the listener is
    // never called.
    EXPECT_EQ(search->Start(f), TUserSearch::Outcome::EmptyForm);
    EXPECT_EQ(searches(), 0);
    EXPECT_TRUE(answers.empty());
}

TEST_F(SearchAgainstDataServer, OnlyTheOldestBandSends50To199AndNothingElse) {
    TSearchForm f;
    f.ageBand = 7;
    ASSERT_EQ(search->Start(f), TUserSearch::Outcome::Fetching);
    ASSERT_EQ(searches(), 1);
    Array c = lastCriteria();
    ASSERT_EQ(c.size(), 11u);
    EXPECT_FALSE(c[0].asBool());
    EXPECT_EQ(c[1].asInt(), 50);
    EXPECT_EQ(c[2].asInt(), 199);
    // Unset text slots are sent as empty strings and the unset user id as 0.
    for (int i : {3, 4, 5, 6, 7, 9, 10}) EXPECT_EQ(c[i].asText(), "") << i;
    EXPECT_EQ(c[8].asInt(), 0);
    EXPECT_EQ(lastPage(), 1);
    ASSERT_EQ(search->ShownRows().size(), 1u);
    // Only account 1003 is 55, so page 1 holds one row.
    EXPECT_EQ(search->ShownRows()[0].UserID, 1003);
    EXPECT_EQ(search->ShownRows()[0].Age, 55);
}

TEST_F(SearchAgainstDataServer, PagingBackDoesNotFetchAgainAndPastTheLastAsksForTheNextPage) {
    TSearchForm f;
    f.alias = "USER";  // all five, two a page
    search->Start(f);
    ASSERT_EQ(search->ShownPage(), 1);
    EXPECT_EQ(search->PageSize(), 2);
    EXPECT_FALSE(search->CanGoBack());
    // Each NextPage beyond the fetched pages requests the next page number: first 2, then 3, and
    // page 3 holds only 1005.
    EXPECT_EQ(search->NextPage(), TUserSearch::Outcome::Fetching);
    EXPECT_EQ(lastPage(), 2);
    EXPECT_EQ(search->NextPage(), TUserSearch::Outcome::Fetching);
    EXPECT_EQ(lastPage(), 3);
    ASSERT_EQ(search->ShownPage(), 3);
    ASSERT_EQ(search->ShownRows().size(), 1u);
    EXPECT_EQ(search->ShownRows()[0].UserID, 1005);
    EXPECT_EQ(searches(), 3);

    // Going back uses pages already held, 3 to 2 to 1; at page 1 PriorPage returns false.
    EXPECT_TRUE(search->PriorPage());
    EXPECT_TRUE(search->PriorPage());
    EXPECT_FALSE(search->PriorPage());
    EXPECT_EQ(search->ShownPage(), 1);
    // Moving forward over fetched pages returns Shown and sends nothing, so the count stays at 3.
    EXPECT_EQ(search->NextPage(), TUserSearch::Outcome::Shown);
    EXPECT_EQ(search->NextPage(), TUserSearch::Outcome::Shown);
    EXPECT_EQ(search->ShownPage(), 3);
    EXPECT_EQ(searches(), 3);

    // Past the last fetched page: page 4 is empty, so "not found" and page 3 stays.
    EXPECT_EQ(search->NextPage(), TUserSearch::Outcome::Fetching);
    EXPECT_EQ(lastPage(), 4);
    EXPECT_EQ(answers.back(), TUserSearch::Answer::NotFound);
    EXPECT_EQ(search->ShownPage(), 3);
    // Results keeps every row fetched so far, all five.
    EXPECT_EQ(search->Results().size(), 5u);

    // ShowAll puts every fetched row on view at once.
    search->ShowAll();
    EXPECT_EQ(search->ShownRows().size(), 5u);
}

TEST_F(SearchAgainstDataServer, ServerErrorKeepsTheShownPage) {
    TSearchForm f;
    f.alias = "user";
    search->Start(f);
    // A refused request with code 6 makes the next fetch fail: the listener gets Failed and 6,
    // page 1 stays shown and page 2 is still the next to fetch.
    server->SetFault(dsproto::kSearchUsers, {localdataserver::Fault::Refuse, 6});
    EXPECT_EQ(search->NextPage(), TUserSearch::Outcome::Fetching);
    EXPECT_EQ(answers.back(), TUserSearch::Answer::Failed);
    EXPECT_EQ(codes.back(), 6);
    EXPECT_EQ(search->ShownPage(), 1);
    EXPECT_EQ(search->NextPageToFetch(), 2);
    // With the fault cleared, the same NextPage retries page 2 and shows it.
    server->SetFault(dsproto::kSearchUsers, {});
    EXPECT_EQ(search->NextPage(), TUserSearch::Outcome::Fetching);
    EXPECT_EQ(search->ShownPage(), 2);
}

TEST_F(SearchAgainstDataServer, NobodyFoundAndOwnNumberRefused) {
    TSearchForm f;
    f.userId = "4242";
    // No account 4242: the answer is NotFound and no page is shown, page 0.
    search->Start(f);
    EXPECT_EQ(answers.back(), TUserSearch::Answer::NotFound);
    EXPECT_EQ(search->ShownPage(), 0);

    f.userId = "1001";
    search->Start(f);
    ASSERT_EQ(search->ShownRows().size(), 1u);
    using ombrix::AddFriendCheck;
    // Selecting the logged-in user's own number gives Own; no selection, number 0 and another user
    // give NoSelection, NoNumber and Send.
    EXPECT_EQ(ombrix::CheckAddFriend(true, search->ShownRows()[0].UserID, client->Number()),
              AddFriendCheck::Own);
    EXPECT_EQ(ombrix::CheckAddFriend(false, 1002, 1001), AddFriendCheck::NoSelection);
    EXPECT_EQ(ombrix::CheckAddFriend(true, 0, 1001), AddFriendCheck::NoNumber);
    EXPECT_EQ(ombrix::CheckAddFriend(true, 1002, 1001), AddFriendCheck::Send);
}

TEST(UserSearchAsync, LateAnswersOfAnOldSearchOrAGoneWizardAreDropped) {
    // With this service nothing is answered until the test calls done on a held request.
    auto service = std::make_shared<QueuedService>();
    std::vector<TUserSearch::Answer> answers;
    auto search = std::make_unique<TUserSearch>(
        service,
        TUserSearch::Listener{[&](TUserSearch::Answer a, int32_t) { answers.push_back(a); }});
    TSearchForm f;
    f.alias = "a";
    ASSERT_EQ(search->Start(f), TUserSearch::Outcome::Fetching);
    EXPECT_TRUE(search->Fetching());
    // While a fetch is pending, NextPage returns Busy and queues no request.
    EXPECT_EQ(search->NextPage(), TUserSearch::Outcome::Busy);
    EXPECT_EQ(service->requests.size(), 1u);

    f.alias = "b";
    // A new Start while the first search is pending sends a second request at once.
    ASSERT_EQ(search->Start(f), TUserSearch::Outcome::Fetching);
    service->requests[0].done(0, rowsFor({1, 2}), 2);  // the old search's answer
    EXPECT_TRUE(answers.empty());
    EXPECT_TRUE(search->Results().empty());
    // The current search's answer: one row and one listener call.
    service->requests[1].done(0, rowsFor({7}), 2);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(search->Results().at(0).UserID, 7);
    EXPECT_EQ(search->Results().at(0).Sex, -1);  // no Sex column: "unknown"

    // Queues a third request; the search is destroyed before done is called, and the listener must
    // not run afterwards.
    search->NextPage();
    search.reset();
    service->requests[2].done(0, rowsFor({8}), 2);  // after the wizard closed
    EXPECT_EQ(answers.size(), 1u);
}

}  // namespace
