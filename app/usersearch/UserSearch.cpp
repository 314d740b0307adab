/*
 * Builds the 11 search criteria from the form and turns answer tables into result rows.
 * TUserSearch sends criteria and a page number to an IUserSearchService and gets the answer
 * through a callback. Each answer is appended to results_, and pages already fetched are shown
 * again by slicing results_ by the page size. A generation counter drops answers to an older
 * search, and a shared pointer that the destructor nulls drops answers that arrive after the
 * object is gone.
 */
#include "usersearch/UserSearch.h"

#include <charconv>

namespace ombrix {

using dsproto::Array;
using dsproto::Table;
using dsproto::Value;

AgeRange AgeBandRange(int item) {
    // Index 0 means "any"; indexes 1 to 7 match AgeBandTexts entries 0 to 6, so item 3 gives 24 to
    // 27.
    static const AgeRange bands[] = {{0, 199}, {1, 19},  {20, 23}, {24, 27},
                                     {28, 32}, {33, 39}, {40, 49}, {50, 199}};
    if (item < 0 || item >= static_cast<int>(std::size(bands))) return bands[0];
    return bands[item];
}

const std::vector<std::string>& AgeBandTexts() {
    static const std::vector<std::string> texts = {"19-",   "20-23", "24-27", "28-32",
                                                   "33-39", "40-49", "50+"};
    return texts;
}

namespace {

uint32_t numberOf(const std::string& text) {
    uint32_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // Empty text, a sign, trailing characters or a value beyond uint32_t all give 0, which counts
    // as no user number.
    if (ec != std::errc() || end != text.data() + text.size()) return 0;
    return n;
}

}  // namespace

Array BuildCriteria(const TSearchForm& f) {
    AgeRange age = AgeBandRange(f.ageBand);
    // Any gender other than 1 or 2 sends empty text, the same as "any".
    const char* gender = f.gender == 1 ? "M" : f.gender == 2 ? "F" : "";
    return Array{Value(f.free2Chat),
                 Value(static_cast<int64_t>(age.min)),
                 Value(static_cast<int64_t>(age.max)),
                 Value(f.country),
                 Value(f.province),
                 Value(f.language),
                 Value(f.occupation),
                 Value(std::string(gender)),
                 Value(static_cast<int64_t>(numberOf(f.userId))),
                 Value(f.alias),
                 Value(f.email)};
}

bool CriteriaEmpty(const Array& c) {
    // An array of any other length counts as empty, so Start sends nothing.
    if (c.size() != 11) return true;
    if (c[0].asBool()) return false;
    // Only the "any" band, 0 to 199, counts as unset; item 1 gives 1 to 19 and so narrows the
    // search.
    if (c[1].asInt() != 0 || c[2].asInt() != 199) return false;
    for (int i : {3, 4, 5, 6, 7, 9, 10})
        if (!c[i].asText().empty()) return false;
    return c[8].asInt() == 0;
}

std::vector<TUserSimpleInfo> RowsFromTable(const Table& t) {
    // Columns are found by name, so their order does not matter. A missing column gives -1, and
    // short rows and null values also leave the field at its default.
    auto col = [&t](const char* name) -> int {
        for (size_t i = 0; i < t.columns.size(); ++i)
            if (t.columns[i] == name) return static_cast<int>(i);
        return -1;
    };
    const int cUser = col("UserID"), cAlias = col("Alias"), cSex = col("Sex"), cAge = col("Age"),
              cCountry = col("FromCountry"), cProv = col("FromProv"), cCity = col("FromCity"),
              cOnline = col("OnLine"), cPublish = col("PublishStyle"), cLang = col("Spoken_lang");
    std::vector<TUserSimpleInfo> out;
    for (const auto& row : t.rows) {
        auto at = [&row](int c) -> const Value* {
            return c >= 0 && static_cast<size_t>(c) < row.size() && !row[c].isNull() ? &row[c]
                                                                                     : nullptr;
        };
        // A malformed value leaves its field at the default instead of failing the row.
        auto integer = [&](int c, int64_t def) -> int64_t {
            try {
                if (const Value* v = at(c)) return v->asInt();
            } catch (const std::exception&) {
            }
            return def;
        };
        auto text = [&](int c) -> std::string {
            try {
                if (const Value* v = at(c)) return v->asText();
            } catch (const std::exception&) {
            }
            return {};
        };
        TUserSimpleInfo info;
        info.UserID = static_cast<int32_t>(integer(cUser, 0));
        info.Alias = text(cAlias);
        info.Sex = static_cast<int32_t>(integer(cSex, -1));
        info.Age = static_cast<int32_t>(integer(cAge, 0));
        info.FromCountry = text(cCountry);
        info.FromProv = text(cProv);
        info.FromCity = text(cCity);
        info.OnLine = static_cast<uint8_t>(integer(cOnline, 0));
        info.PublishStyle = static_cast<uint8_t>(integer(cPublish, 0));
        info.Spoken_lang = text(cLang);
        out.push_back(std::move(info));
    }
    return out;
}

TUserSearch::TUserSearch(std::shared_ptr<IUserSearchService> service, Listener listener)
    : service_(std::move(service)),
      listener_(std::move(listener)),
      self_(std::make_shared<TUserSearch*>(this)) {}

TUserSearch::~TUserSearch() {
    *self_ = nullptr;
}

TUserSearch::Outcome TUserSearch::Start(const TSearchForm& form) {
    Array criteria = BuildCriteria(form);
    // An empty form leaves the previous search and its results in place.
    if (CriteriaEmpty(criteria)) return Outcome::EmptyForm;
    criteria_ = std::move(criteria);
    results_.clear();
    nextPage_ = 1;
    shownPage_ = 0;
    fetching_ = false;
    ++generation_;  // an answer of the previous search is dropped
    return fetch();
}

TUserSearch::Outcome TUserSearch::NextPage() {
    if (fetching_) return Outcome::Busy;
    // With pages 1 and 2 fetched, nextPage_ is 3. From page 1 this shows page 2 from memory; from
    // page 2, or after ShowAll (page 0), it fetches page 3.
    if (shownPage_ >= 1 && shownPage_ < nextPage_ - 1) {
        ++shownPage_;
        return Outcome::Shown;
    }
    if (criteria_.empty()) return Outcome::EmptyForm;
    return fetch();
}

bool TUserSearch::PriorPage() {
    if (shownPage_ <= 1) return false;
    --shownPage_;
    return true;
}

void TUserSearch::ShowAll() {
    shownPage_ = 0;
}

std::vector<TUserSimpleInfo> TUserSearch::ShownRows() const {
    if (shownPage_ <= 0) return results_;
    std::vector<TUserSimpleInfo> out;
    // With a page size of 20, page 2 is rows 20 to 39, and the last page may be shorter.
    const size_t size = pageSize_ > 0 ? static_cast<size_t>(pageSize_) : results_.size();
    const size_t from = static_cast<size_t>(shownPage_ - 1) * size;
    for (size_t i = from; i < results_.size() && i < from + size; ++i) out.push_back(results_[i]);
    return out;
}

TUserSearch::Outcome TUserSearch::fetch() {
    // This is set before the call because a service may answer inside SearchUsers. In that case
    // answer has already cleared it when Fetching is returned.
    fetching_ = true;
    const uint64_t generation = generation_;
    std::weak_ptr<TUserSearch*> weak = self_;
    service_->SearchUsers(criteria_, nextPage_,
                          [weak, generation](int32_t code, Table rows, int32_t pageSize) {
                              auto self = weak.lock();
                              if (!self || !*self) return;
                              (*self)->answer(generation, code, std::move(rows), pageSize);
                          });
    return Outcome::Fetching;
}

void TUserSearch::answer(uint64_t generation, int32_t code, Table rows, int32_t pageSize) {
    if (generation != generation_ || !fetching_) return;
    fetching_ = false;
    if (code != 0) {
        // A failed or empty answer leaves nextPage_ and shownPage_ unchanged, so NextPage asks for
        // the same page again.
        if (listener_.answered) listener_.answered(Answer::Failed, code);
        return;
    }
    auto found = RowsFromTable(rows);
    if (found.empty()) {
        if (listener_.answered) listener_.answered(Answer::NotFound, 0);
        return;
    }
    if (pageSize > 0)
        pageSize_ = pageSize;
    else if (pageSize_ <= 0)
        pageSize_ = static_cast<int32_t>(found.size());
    results_.insert(results_.end(), std::make_move_iterator(found.begin()),
                    std::make_move_iterator(found.end()));
    // Page numbers count from the last shown page, so "all" (0) moves on to page 1.
    shownPage_ = nextPage_;
    ++nextPage_;
    if (listener_.answered) listener_.answered(Answer::Shown, 0);
}

AddFriendCheck CheckAddFriend(bool hasSelection, int32_t userId, int32_t ownNumber) {
    // The checks run in this order: with no selection the id is not read, and an id of 0 is
    // reported before it is compared with ownNumber.
    if (!hasSelection) return AddFriendCheck::NoSelection;
    if (userId == 0) return AddFriendCheck::NoNumber;
    if (userId == ownNumber) return AddFriendCheck::Own;
    return AddFriendCheck::Send;
}

}  // namespace ombrix
