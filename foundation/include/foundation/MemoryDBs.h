// Small sorted indexes of (key, value) pointer pairs in two parallel arrays,
// found by binary search, with events on insertion and removal. The index never
// owns what the pointers point to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "foundation/MultiRWLocks.h"

namespace jx {

// Difference of the first differing bytes (A's minus B's, unsigned), 0 when equal.
int CompareMemBytes(const void* a, const void* b, size_t count);

class TMemoryKey;

using TKeyEvent = std::function<void(int index, void* key, void* value)>;
using TKeyEventEx = std::function<void(TMemoryKey* sender, int index, void* key, void* value)>;
using TFreeItemEvent = std::function<void(TMemoryKey* sender, void* key, void* value)>;

class TMemoryKey {
public:
    static constexpr uint32_t kMaxCapacity = 65535;

    TMemoryKey(bool unique, uint16_t capacity);
    virtual ~TMemoryKey();
    TMemoryKey(const TMemoryKey&) = delete;
    TMemoryKey& operator=(const TMemoryKey&) = delete;

    // Value at index under the read lock; nullptr when out of range.
    void* GetValue(int index);
    void* GetKey(int index);
    int Count() const { return count_; }
    int Capacity() const { return capacity_; }
    bool Unique() const { return unique_; }
    TMultiRWLockSimple& Lock() { return lock_; }

    // Ignored above 65535 or when equal to the capacity; otherwise drops every
    // pair without events and allocates n zeroed entries.
    virtual void SetCapacity(uint32_t n);
    // Fires DoClear(0, nullptr, nullptr) and empties the index.
    virtual void Clear();
    // Ignored when out of range: DoDelete, close the gap, DoFreeItem.
    virtual void Delete(int index);

    TKeyEvent OnAdd;
    TFreeItemEvent OnFreeItem;
    TKeyEvent OnClear;
    TKeyEvent OnDelete;
    TKeyEventEx OnAddEx;
    TKeyEventEx OnClearEx;
    TKeyEventEx OnDeleteEx;

protected:
    virtual void DoAdd(int index, void* key, void* value);
    virtual void DoFreeItem(void* key, void* value);
    virtual void DoClear(int index, void* key, void* value);
    virtual void DoDelete(int index, void* key, void* value);
    // Binary searches over [lo, hi]; -1 when absent.
    virtual int Find(int lo, int hi, void* key, void* value) = 0;
    virtual int FindInsertPos(int lo, int hi, void* key, void* value) = 0;
    // Ordering of the new pair against an entry; used to place a new pair.
    virtual int ComparePair(void* key1, void* value1, void* key2, void* value2) = 0;

    // Add with the shared insert-position rules: -2 duplicate of a unique key,
    // -1 full, else the insert index.
    int AddPair(void* key, void* value);
    int IndexOfPair(void* key, void* value);
    void FreeArrays();

    uint16_t capacity_ = 0;
    uint16_t count_ = 0;
    bool unique_;
    TMultiRWLockSimple lock_;
    std::vector<void*> values_;
    std::vector<void*> keys_;
};

// Keys are pointers; compared by OnCompareKey, else as NUL-terminated texts.
class TPointerKey : public TMemoryKey {
public:
    TPointerKey(bool unique, uint16_t capacity);
    ~TPointerKey() override;

    std::function<int(void* key1, void* value1, void* key2, void* value2)> OnCompare;
    std::function<int(void* key1, void* key2)> OnCompareKey;

    // Unique: CompareKeys; otherwise OnCompare when set, else 0.
    virtual int Compare(void* key1, void* value1, void* key2, void* value2);
    virtual int CompareKeys(void* key1, void* key2);
    // Insert index, -1 full, -2 key already present in a unique index.
    virtual int Add(void* key, void* value);
    virtual int IndexOf(void* key, void* value = nullptr);
    // Index of the key or -1; when found and buffer is set, copies size bytes of the value.
    virtual int ReadValue(void* key, void* buffer, size_t size);
    virtual void Remove(void* key, void* value = nullptr);
    // Index of the key or -1; when found, copies size bytes over the value.
    virtual int WriteValue(void* key, const void* buffer, uint16_t size);

protected:
    int Find(int lo, int hi, void* key, void* value) override;
    int FindInsertPos(int lo, int hi, void* key, void* value) override;
    int ComparePair(void* key1, void* value1, void* key2, void* value2) override {
        return Compare(key1, value1, key2, value2);
    }
};

// Keys are 32-bit integers compared unsigned; always unique.
class TIntKey : public TMemoryKey {
public:
    explicit TIntKey(uint16_t capacity);
    ~TIntKey() override;

    int Add(uint32_t key, void* value);
    int IndexOf(uint32_t key);
    void* Lookup(uint32_t key);  // value of the key, nullptr when absent
    int ReadValue(uint32_t key, void* buffer, size_t size);
    void Remove(uint32_t key);
    int WriteValue(uint32_t key, const void* buffer, uint16_t size);
    uint32_t KeyAt(int index);

    static void* ToKey(uint32_t k) { return reinterpret_cast<void*>(static_cast<uintptr_t>(k)); }
    static uint32_t FromKey(void* k) {
        return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(k));
    }

protected:
    int Find(int lo, int hi, void* key, void* value) override;
    int FindInsertPos(int lo, int hi, void* key, void* value) override;
    int ComparePair(void* key1, void*, void* key2, void*) override;
};

}  // namespace jx
