/*
 * Tests the sorted in-memory indexes. It covers the insert positions Add returns, unsigned
 * ordering of integer keys, refusal when full or duplicate, and value access through stored
 * pointers. It also covers pointer keys with custom or default text comparison, placement of equal
 * keys in a non-unique index, and the callbacks fired by adds, deletes, capacity changes and
 * Clear. EventLog turns each callback into a line, so the order of events can be compared as a
 * list.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/MemoryDBs.h"

namespace {

struct EventLog {
    std::vector<std::string> lines;
    void Attach(jx::TMemoryKey& k) {
        k.OnAdd = [this](int i, void*, void*) { lines.push_back("add " + std::to_string(i)); };
        k.OnAddEx = [this](jx::TMemoryKey*, int i, void*, void*) {
            lines.push_back("addex " + std::to_string(i));
        };
        k.OnDelete = [this](int i, void*, void*) { lines.push_back("del " + std::to_string(i)); };
        k.OnDeleteEx = [this](jx::TMemoryKey*, int i, void*, void*) {
            lines.push_back("delex " + std::to_string(i));
        };
        k.OnFreeItem = [this](jx::TMemoryKey*, void*, void*) { lines.push_back("free"); };
        k.OnClear = [this](int i, void* key, void* v) {
            // A " !" marks an OnClear call that passed a non-null key or value.
            lines.push_back("clear " + std::to_string(i) + (key || v ? " !" : ""));
        };
    }
};

std::vector<uint32_t> Keys(jx::TIntKey& k) {
    std::vector<uint32_t> out;
    for (int i = 0; i < k.Count(); ++i) out.push_back(k.KeyAt(i));
    return out;
}

TEST(IntKey, InsertPositionsAndOrder) {
    jx::TIntKey k(10);
    std::vector<int> positions;
    for (uint32_t key : {5u, 1u, 9u, 7u}) positions.push_back(k.Add(key, nullptr));
    // Add returns the sorted insert position: 5 goes to 0, 1 goes before it at 0, 9 goes to 2, and
    // 7 lands between 5 and 9 at 2.
    EXPECT_EQ(positions, (std::vector<int>{0, 0, 2, 2}));
    EXPECT_EQ(Keys(k), (std::vector<uint32_t>{1, 5, 7, 9}));
    // An existing key returns -2 and leaves the index unchanged.
    EXPECT_EQ(k.Add(7, nullptr), -2);
    EXPECT_EQ(k.IndexOf(9), 3);
    EXPECT_EQ(k.IndexOf(4), -1);
}

TEST(IntKey, KeysComparedUnsignedEvenFarApart) {
    // 5 lies between 0 and 0xF0000000; a signed difference would put it last.
    jx::TIntKey k(10);
    k.Add(0, nullptr);
    k.Add(0xF0000000u, nullptr);
    EXPECT_EQ(k.Add(5, nullptr), 1);
    k.Add(0x80000000u, nullptr);
    k.Add(0x7FFFFFFFu, nullptr);
    EXPECT_EQ(Keys(k), (std::vector<uint32_t>{0, 5, 0x7FFFFFFF, 0x80000000u, 0xF0000000u}));
    for (uint32_t key : Keys(k)) EXPECT_GE(k.IndexOf(key), 0) << key;
}

TEST(IntKey, FullIndexRefusesWithoutEvent) {
    EventLog ev;  // outlives the index, whose destruction fires OnClear
    jx::TIntKey k(2);
    ev.Attach(k);
    EXPECT_EQ(k.Add(1, nullptr), 0);
    EXPECT_EQ(k.Add(2, nullptr), 1);
    ev.lines.clear();
    // A full index returns -1 and fires no callback.
    EXPECT_EQ(k.Add(3, nullptr), -1);
    EXPECT_TRUE(ev.lines.empty());
}

TEST(IntKey, ValuesReadWriteAndRemove) {
    jx::TIntKey k(4);
    int a = 1, b = 2;
    k.Add(10, &a);
    k.Add(20, &b);
    EXPECT_EQ(k.Lookup(20), &b);
    int got = 0;
    // ReadValue copies from the stored value pointer into the buffer, and WriteValue copies into
    // it. Both return the key's index, or -1 if the key is absent.
    EXPECT_EQ(k.ReadValue(10, &got, sizeof(got)), 0);
    EXPECT_EQ(got, 1);
    const int nine = 9;
    EXPECT_EQ(k.WriteValue(20, &nine, sizeof(nine)), 1);
    EXPECT_EQ(b, 9);
    EXPECT_EQ(k.ReadValue(30, &got, sizeof(got)), -1);
    k.Remove(10);
    EXPECT_EQ(k.Count(), 1);
    EXPECT_EQ(k.GetValue(0), &b);
    // GetValue gives null for any index outside 0..Count()-1.
    EXPECT_EQ(k.GetValue(1), nullptr);
    EXPECT_EQ(k.GetValue(-1), nullptr);
}

// Session ids compared byte by byte, nil first key smaller, nil second larger.
int CompareIds(void* a, void* b) {
    if (!a) return -1;
    if (!b) return 1;
    return jx::CompareMemBytes(a, b, 16);
}

TEST(PointerKey, UniqueIndexOfSessionIds) {
    jx::TPointerKey k(true, 255);
    k.OnCompareKey = CompareIds;
    uint8_t ids[4][16] = {};
    // ids[i] holds i + 1 at byte 15 - i, so comparing from byte 0 orders them ids[0] < ids[1] <
    // ids[2] < ids[3].
    for (int i = 0; i < 4; ++i) ids[i][15 - i] = static_cast<uint8_t>(i + 1);
    // ids[3] has its byte earliest, so it is the largest.
    for (auto& id : ids) EXPECT_GE(k.Add(id, id), 0);
    uint8_t copy[16];
    std::memcpy(copy, ids[2], 16);
    // Keys are compared by content, so a separate copy of ids[2] is a duplicate and finds and
    // removes ids[2].
    EXPECT_EQ(k.Add(copy, nullptr), -2);
    EXPECT_EQ(k.IndexOf(copy), 2);
    EXPECT_EQ(k.GetValue(3), ids[3]);
    k.Remove(copy);
    EXPECT_EQ(k.IndexOf(ids[2]), -1);
    EXPECT_EQ(k.Count(), 3);
}

TEST(PointerKey, TextKeysByDefault) {
    jx::TPointerKey k(true, 8);
    char b[] = "bravo", a[] = "alpha", c[] = "charlie";
    k.Add(b, nullptr);
    k.Add(c, nullptr);
    k.Add(a, nullptr);
    // Without a compare callback, keys are compared as C text, giving alpha, bravo, charlie.
    EXPECT_EQ(k.GetKey(0), a);
    EXPECT_EQ(k.GetKey(2), c);
    char probe[] = "bravo";
    EXPECT_EQ(k.IndexOf(probe), 1);
}

TEST(PointerKey, NonUniqueEqualsGoBeforeFirstAndAfterLast) {
    jx::TPointerKey k(false, 8);
    k.OnCompare = [](void* k1, void*, void* k2, void*) {
        const auto a = reinterpret_cast<intptr_t>(k1), b = reinterpret_cast<intptr_t>(k2);
        return a < b ? -1 : (a > b ? 1 : 0);
    };
    int v1, v2, v3, v4, v5;
    auto key = [](intptr_t n) { return reinterpret_cast<void*>(n); };
    k.Add(key(10), &v1);
    k.Add(key(20), &v2);
    EXPECT_EQ(k.Add(key(10), &v3), 0);  // equal to first: before it
    EXPECT_EQ(k.Add(key(20), &v4), 3);  // equal to last: after it
    EXPECT_EQ(k.GetValue(0), &v3);
    EXPECT_EQ(k.GetValue(1), &v1);
    EXPECT_EQ(k.GetValue(3), &v4);
    // 15 falls after both 10s and before both 20s: [10 v3, 10 v1, 15 v5, 20 v2, 20 v4].
    EXPECT_EQ(k.Add(key(15), &v5), 2);
}

TEST(MemoryKey, DeleteClearAndCapacityEvents) {
    EventLog ev;
    jx::TIntKey k(4);
    ev.Attach(k);
    k.Add(1, nullptr);
    k.Add(2, nullptr);
    k.Add(3, nullptr);
    EXPECT_EQ(ev.lines, (std::vector<std::string>{"add 0", "addex 0", "add 1", "addex 1", "add 2",
                                                  "addex 2"}));
    ev.lines.clear();
    k.Delete(3);
    // Delete ignores indexes outside 0..Count()-1 and fires nothing for them.
    k.Delete(-1);
    EXPECT_TRUE(ev.lines.empty());
    EXPECT_EQ(k.Count(), 3);
    k.Delete(1);
    // One Delete fires OnDelete, then OnDeleteEx, then OnFreeItem.
    EXPECT_EQ(ev.lines, (std::vector<std::string>{"del 1", "delex 1", "free"}));
    EXPECT_EQ(Keys(k), (std::vector<uint32_t>{1, 3}));
    // Same capacity keeps the entries; another drops them silently.
    ev.lines.clear();
    k.SetCapacity(4);
    EXPECT_EQ(k.Count(), 2);
    // A capacity above 65535 is ignored; a different valid one empties the index without events.
    k.SetCapacity(70000);
    EXPECT_EQ(k.Capacity(), 4);
    k.SetCapacity(6);
    EXPECT_EQ(k.Count(), 0);
    EXPECT_EQ(k.Capacity(), 6);
    EXPECT_TRUE(ev.lines.empty());
    k.Add(8, nullptr);
    ev.lines.clear();
    k.Clear();
    // Clear fires OnClear once per entry, here with neither a key nor a value passed.
    EXPECT_EQ(ev.lines, (std::vector<std::string>{"clear 0"}));
    EXPECT_EQ(k.Count(), 0);
}

TEST(MemoryKey, MaximumCapacity) {
    // Filled in ascending order: each add lands at the end, so a full index costs no
    // quadratic shifting (front inserts are covered by the ordering tests above).
    jx::TIntKey k(65535);
    for (uint32_t i = 1; i <= 65535; ++i) ASSERT_EQ(k.Add(i, nullptr), static_cast<int>(i - 1));
    EXPECT_EQ(k.Add(0, nullptr), -1);
    EXPECT_EQ(k.KeyAt(0), 1u);
    EXPECT_EQ(k.KeyAt(65534), 65535u);
}

TEST(MemoryKey, OwnerWalksUnderTheLockAndDeletes) {
    jx::TIntKey k(8);
    for (uint32_t i = 1; i <= 5; ++i) k.Add(i, nullptr);
    k.Lock().BeginWrite();
    // Walking from the end means a deletion never shifts an index not yet visited; the test also
    // checks that Delete works while the caller holds the write lock.
    for (int i = k.Count() - 1; i >= 0; --i)
        if (k.KeyAt(i) % 2 == 0) k.Delete(i);
    k.Lock().EndWrite();
    EXPECT_EQ(Keys(k), (std::vector<uint32_t>{1, 3, 5}));
}

TEST(MemoryKey, CompareMemBytes) {
    const uint8_t a[] = {1, 2, 0xF0};
    const uint8_t b[] = {1, 2, 0x10};
    // The result is the difference of the first unequal bytes read unsigned: 0xF0 - 0x10 = 0xE0.
    EXPECT_EQ(jx::CompareMemBytes(a, b, 3), 0xE0);
    EXPECT_EQ(jx::CompareMemBytes(b, a, 3), -0xE0);
    EXPECT_EQ(jx::CompareMemBytes(a, b, 2), 0);
}

}  // namespace
