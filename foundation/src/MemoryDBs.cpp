/*
 * Keeps sorted, fixed-capacity arrays of key and value pointers searched by binary search.
 * TMemoryKey holds the parallel arrays, the lock, sorted insertion, deletion by index and the user
 * callbacks, while subclasses supply the ordering and the searches. TPointerKey orders by key text
 * or a user comparison, and TIntKey stores 32-bit integers as key pointers. The containers store
 * the pointers they are given; ReadValue and WriteValue copy bytes to or from the memory a value
 * points at.
 */
#include "foundation/MemoryDBs.h"

#include <cstring>
#include <mutex>

namespace jx {

// Compares as unsigned bytes and returns the difference at the first mismatch, so {1,5} against
// {1,3} gives 2; a count of 0 gives 0.
int CompareMemBytes(const void* a, const void* b, size_t count) {
    const auto* pa = static_cast<const uint8_t*>(a);
    const auto* pb = static_cast<const uint8_t*>(b);
    for (size_t i = 0; i < count; ++i) {
        if (pa[i] != pb[i]) return int{pa[i]} - int{pb[i]};
    }
    return 0;
}

// --- TMemoryKey ---

TMemoryKey::TMemoryKey(bool unique, uint16_t capacity) : unique_(unique) {
    SetCapacity(capacity);
}

TMemoryKey::~TMemoryKey() {
    // Clear and SetCapacity take lock_ again while it is held here, as do the lookups inside
    // AddPair, Remove and the value accessors, so the lock must let one thread enter more than
    // once. The qualified calls reach this class's versions without virtual dispatch.
    std::lock_guard<TMultiRWLockSimple> lock(lock_);
    TMemoryKey::Clear();
    TMemoryKey::SetCapacity(0);
}

void* TMemoryKey::GetValue(int index) {
    std::lock_guard<TMultiRWLockSimple> lock(lock_);
    // An out-of-range index gives nullptr, the same as a stored null.
    if (index < 0 || index >= count_) return nullptr;
    return values_[static_cast<size_t>(index)];
}

void* TMemoryKey::GetKey(int index) {
    std::lock_guard<TMultiRWLockSimple> lock(lock_);
    if (index < 0 || index >= count_) return nullptr;
    return keys_[static_cast<size_t>(index)];
}

void TMemoryKey::FreeArrays() {
    std::vector<void*>().swap(values_);
    std::vector<void*>().swap(keys_);
}

void TMemoryKey::SetCapacity(uint32_t n) {
    std::lock_guard<TMultiRWLockSimple> lock(lock_);
    // Above kMaxCapacity or unchanged, nothing happens; otherwise every entry is dropped without
    // callbacks and both arrays are refilled with nulls.
    if (n > kMaxCapacity || n == capacity_) return;
    FreeArrays();
    values_.assign(n, nullptr);
    keys_.assign(n, nullptr);
    capacity_ = static_cast<uint16_t>(n);
    count_ = 0;
}

void TMemoryKey::Clear() {
    std::lock_guard<TMultiRWLockSimple> lock(lock_);
    // One OnClear notice, with index 0 and null key and value, stands for all entries; no item
    // reaches OnFreeItem, and only count_ is reset.
    DoClear(0, nullptr, nullptr);
    count_ = 0;
}

void TMemoryKey::Delete(int index) {
    std::lock_guard<TMultiRWLockSimple> lock(lock_);
    if (index < 0 || index >= count_) return;
    const auto i = static_cast<size_t>(index);
    void* key = keys_[i];
    void* value = values_[i];
    // OnDelete sees the entry still at its index; OnFreeItem comes last, once the entry is out of
    // the arrays.
    DoDelete(index, key, value);
    const size_t tail = count_ - i - 1;
    // Shifts the entries after i down by one: removing index 1 of 4 moves 2 entries.
    std::memmove(&keys_[i], &keys_[i + 1], tail * sizeof(void*));
    std::memmove(&values_[i], &values_[i + 1], tail * sizeof(void*));
    --count_;
    keys_[count_] = nullptr;
    values_[count_] = nullptr;
    DoFreeItem(key, value);
}

void TMemoryKey::DoAdd(int index, void* key, void* value) {
    if (OnAdd) OnAdd(index, key, value);
    if (OnAddEx) OnAddEx(this, index, key, value);
}

void TMemoryKey::DoFreeItem(void* key, void* value) {
    if (OnFreeItem) OnFreeItem(this, key, value);
}

void TMemoryKey::DoClear(int index, void* key, void* value) {
    if (OnClear) OnClear(index, key, value);
    if (OnClearEx) OnClearEx(this, index, key, value);
}

void TMemoryKey::DoDelete(int index, void* key, void* value) {
    if (OnDelete) OnDelete(index, key, value);
    if (OnDeleteEx) OnDeleteEx(this, index, key, value);
}

int TMemoryKey::IndexOfPair(void* key, void* value) {
    std::lock_guard<TMultiRWLockSimple> lock(lock_);
    if (count_ == 0) return -1;
    return Find(0, count_ - 1, key, value);
}

int TMemoryKey::AddPair(void* key, void* value) {
    std::lock_guard<TMultiRWLockSimple> lock(lock_);
    // A duplicate in unique mode returns -2 and a full array -1; otherwise the result is the index
    // the entry went to.
    if (unique_ && IndexOfPair(key, value) >= 0) return -2;
    if (count_ >= capacity_) return -1;
    int pos = 0;
    if (count_ > 0) {
        const int last = count_ - 1;
        // A pair not above the first goes in front and one not below the last goes at the end,
        // without a search: with 10, 20, 30, adding 5 gives 0 and adding 35 gives 3.
        if (ComparePair(key, value, keys_[0], values_[0]) <= 0) {
            pos = 0;
        } else if (ComparePair(key, value, keys_[static_cast<size_t>(last)],
                               values_[static_cast<size_t>(last)]) >= 0) {
            pos = count_;
        } else {
            pos = FindInsertPos(0, last, key, value);
        }
    }
    const auto p = static_cast<size_t>(pos);
    const size_t tail = count_ - p;
    // Opens slot p by moving the tail up one; the check against capacity_ above guarantees room.
    std::memmove(&keys_[p + 1], &keys_[p], tail * sizeof(void*));
    std::memmove(&values_[p + 1], &values_[p], tail * sizeof(void*));
    keys_[p] = key;
    values_[p] = value;
    ++count_;
    // Callbacks run with the entry already in place and lock_ still held.
    DoAdd(pos, key, value);
    return pos;
}

// --- TPointerKey ---

TPointerKey::TPointerKey(bool unique, uint16_t capacity) : TMemoryKey(unique, capacity) {}
TPointerKey::~TPointerKey() = default;

int TPointerKey::Compare(void* key1, void* value1, void* key2, void* value2) {
    // Unique keys compare by key alone, ignoring values; otherwise, without OnCompare, every pair
    // compares equal.
    if (unique_) return CompareKeys(key1, key2);
    if (OnCompare) return OnCompare(key1, value1, key2, value2);
    return 0;
}

int TPointerKey::CompareKeys(void* key1, void* key2) {
    if (OnCompareKey) return OnCompareKey(key1, key2);
    // As NUL-terminated texts; a missing text sorts first.
    if (!key1 || !key2) return key1 ? 1 : (key2 ? -1 : 0);
    const auto* a = static_cast<const unsigned char*>(key1);
    const auto* b = static_cast<const unsigned char*>(key2);
    // "ab" against "abc" stops at the NUL of the first and returns 0 minus 'c', a negative number.
    while (*a && *a == *b) {
        ++a;
        ++b;
    }
    return int{*a} - int{*b};
}

int TPointerKey::Find(int lo, int hi, void* key, void* value) {
    while (lo <= hi) {
        // The unsigned sum keeps lo + hi from overflowing int.
        const int mid =
            static_cast<int>((static_cast<unsigned>(lo) + static_cast<unsigned>(hi)) / 2);
        const auto m = static_cast<size_t>(mid);
        const int c = Compare(key, value, keys_[m], values_[m]);
        // Any equal entry may be returned, not necessarily the first of a run of equals.
        if (c == 0) return mid;
        if (c < 0)
            hi = mid - 1;
        else
            lo = mid + 1;
    }
    return -1;
}

int TPointerKey::FindInsertPos(int lo, int hi, void* key, void* value) {
    const int top = hi;
    while (lo <= hi) {
        const int mid =
            static_cast<int>((static_cast<unsigned>(lo) + static_cast<unsigned>(hi)) / 2);
        const auto m = static_cast<size_t>(mid);
        const int c = Compare(key, value, keys_[m], values_[m]);
        // On a match the new entry goes in front of the equal one.
        if (c == 0) return mid;
        if (c < 0)
            hi = mid - 1;
        else
            lo = mid + 1;
    }
    // Past the top, the entry is appended. Otherwise lo is the first entry the search did not rule
    // out: with 10, 20, 30 and key 25 the search ends at lo 2, and 25 < 30 gives 2.
    if (lo > top) return lo;
    const auto l = static_cast<size_t>(lo);
    return Compare(key, value, keys_[l], values_[l]) >= 0 ? lo + 1 : lo;
}

int TPointerKey::Add(void* key, void* value) {
    return AddPair(key, value);
}

int TPointerKey::IndexOf(void* key, void* value) {
    return IndexOfPair(key, value);
}

int TPointerKey::ReadValue(void* key, void* buffer, size_t size) {
    std::lock_guard<TMultiRWLockSimple> lock(lock_);
    // A null value suffices when keys are unique, since then only keys are compared.
    const int i = IndexOfPair(key, nullptr);
    if (i >= 0 && buffer && values_[static_cast<size_t>(i)])
        std::memcpy(buffer, values_[static_cast<size_t>(i)], size);
    return i;
}

void TPointerKey::Remove(void* key, void* value) {
    std::lock_guard<TMultiRWLockSimple> lock(lock_);
    const int i = IndexOfPair(key, value);
    if (i >= 0) Delete(i);
}

int TPointerKey::WriteValue(void* key, const void* buffer, uint16_t size) {
    std::lock_guard<TMultiRWLockSimple> lock(lock_);
    const int i = IndexOfPair(key, nullptr);
    if (i >= 0 && buffer && values_[static_cast<size_t>(i)])
        std::memcpy(values_[static_cast<size_t>(i)], buffer, size);
    return i;
}

// --- TIntKey ---

TIntKey::TIntKey(uint16_t capacity) : TMemoryKey(true, capacity) {}
TIntKey::~TIntKey() = default;

// Keys are compared as unsigned 32-bit numbers and values are ignored.
int TIntKey::ComparePair(void* key1, void*, void* key2, void*) {
    const uint32_t a = FromKey(key1);
    const uint32_t b = FromKey(key2);
    return a < b ? -1 : (a > b ? 1 : 0);
}

int TIntKey::Find(int lo, int hi, void* key, void*) {
    const uint32_t k = FromKey(key);
    while (lo <= hi) {
        const int mid =
            static_cast<int>((static_cast<unsigned>(lo) + static_cast<unsigned>(hi)) / 2);
        const uint32_t m = FromKey(keys_[static_cast<size_t>(mid)]);
        if (k == m) return mid;
        if (k < m)
            hi = mid - 1;
        else
            lo = mid + 1;
    }
    return -1;
}

int TIntKey::FindInsertPos(int lo, int hi, void* key, void*) {
    const uint32_t k = FromKey(key);
    const int top = hi;
    while (lo <= hi) {
        const int mid =
            static_cast<int>((static_cast<unsigned>(lo) + static_cast<unsigned>(hi)) / 2);
        const uint32_t m = FromKey(keys_[static_cast<size_t>(mid)]);
        if (k == m) return mid;
        if (k < m)
            hi = mid - 1;
        else
            lo = mid + 1;
    }
    if (lo > top) return lo;
    // Unsigned, like the search: a signed difference misplaces keys 2^31 apart.
    return k >= FromKey(keys_[static_cast<size_t>(lo)]) ? lo + 1 : lo;
}

int TIntKey::Add(uint32_t key, void* value) {
    return AddPair(ToKey(key), value);
}

int TIntKey::IndexOf(uint32_t key) {
    return IndexOfPair(ToKey(key), nullptr);
}

void* TIntKey::Lookup(uint32_t key) {
    std::lock_guard<TMultiRWLockSimple> lock(lock_);
    const int i = IndexOf(key);
    // A stored null value looks the same as a missing key.
    return i >= 0 ? values_[static_cast<size_t>(i)] : nullptr;
}

int TIntKey::ReadValue(uint32_t key, void* buffer, size_t size) {
    std::lock_guard<TMultiRWLockSimple> lock(lock_);
    const int i = IndexOf(key);
    if (i >= 0 && buffer && values_[static_cast<size_t>(i)])
        std::memcpy(buffer, values_[static_cast<size_t>(i)], size);
    return i;
}

void TIntKey::Remove(uint32_t key) {
    std::lock_guard<TMultiRWLockSimple> lock(lock_);
    const int i = IndexOf(key);
    if (i >= 0) Delete(i);
}

int TIntKey::WriteValue(uint32_t key, const void* buffer, uint16_t size) {
    std::lock_guard<TMultiRWLockSimple> lock(lock_);
    const int i = IndexOf(key);
    if (i >= 0 && buffer && values_[static_cast<size_t>(i)])
        std::memcpy(values_[static_cast<size_t>(i)], buffer, size);
    return i;
}

uint32_t TIntKey::KeyAt(int index) {
    // An out-of-range index yields FromKey of nullptr.
    return FromKey(GetKey(index));
}

}  // namespace jx
