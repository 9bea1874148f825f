/*
 * Tests a list of category names, each with a blocked flag, kept sorted and looked up without
 * regard to letter case, including Latin-1 letters. The tests show the rules callers rely on: an
 * unknown name reads as not blocked, a name already present under any case keeps its first
 * spelling and flag, empty names are never stored, and a bad index throws EVtListError. Replace
 * rebuilds the whole list by these same rules. The last test runs a reader thread against a writer
 * thread to check that lookups and the sort order hold while the list changes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/VtErrors.h"
#include "base/VtText.h"
#include "config/VtCategoryList.h"

namespace vt {
namespace {

using TEntries = std::vector<std::pair<std::string, bool>>;

// Names that are only a prefix or an extension of a stored name do not match, and neither does the
// empty name.
TEST(CategoryList, UnknownCategoryIsNotBlocked) {
    TVtCategoryList list;
    EXPECT_FALSE(list.GetBlocked("Never"));
    EXPECT_FALSE(list.GetBlocked(""));
    list.AddCategory("Other", true);
    EXPECT_FALSE(list.GetBlocked("Never"));
    EXPECT_FALSE(list.GetBlocked("Othe"));
    EXPECT_FALSE(list.GetBlocked("Others"));
}

TEST(CategoryList, LookupIgnoresLetterCase) {
    TVtCategoryList list;
    EXPECT_EQ(list.AddCategory("Alpha", true), 0);
    EXPECT_TRUE(list.GetBlocked("ALPHA"));
    EXPECT_TRUE(list.GetBlocked("alpha"));
    EXPECT_EQ(list.IndexOf("aLpHa"), 0);
    EXPECT_EQ(list.Name(0), "Alpha");
}

// Adding a name that is already present returns the index it already has. The stored spelling and
// flag stay, so "alpha", false gives 0 and "Alpha" stays blocked.
TEST(CategoryList, AddingAPresentNameChangesNothing) {
    TVtCategoryList list;
    list.AddCategory("Zeta", false);
    list.AddCategory("Alpha", true);
    EXPECT_EQ(list.AddCategory("alpha", false), 0);
    EXPECT_EQ(list.Entries(), (TEntries{{"Alpha", true}, {"Zeta", false}}));
    EXPECT_EQ(list.AddCategory("ZETA", true), 1);
    EXPECT_FALSE(list.GetBlocked("Zeta"));
}

// The empty name is refused by every path: AddCategory returns -1, SetBlocked adds nothing, and
// Replace drops it.
TEST(CategoryList, EmptyNameIsNeverStored) {
    TVtCategoryList list;
    list.AddCategory("Alpha", true);
    EXPECT_EQ(list.AddCategory("", true), -1);
    list.SetBlocked("", true);
    EXPECT_EQ(list.Entries(), (TEntries{{"Alpha", true}}));
    list.Replace({{"", true}, {"Beta", false}});
    EXPECT_EQ(list.Entries(), (TEntries{{"Beta", false}}));
}

TEST(CategoryList, StaysSortedWhateverTheInsertionOrder) {
    TVtCategoryList list;
    // The index returned is the entry's place at the time of insertion.
    EXPECT_EQ(list.AddCategory("beta", false), 0);
    // "Alpha" sorts before "beta", so both it and the earlier "beta" call give index 0. Later,
    // "ALP" sorts first because it is a prefix of "alpha". "b" lands after "Alpha" and before
    // "beta", at 2.
    EXPECT_EQ(list.AddCategory("Alpha", false), 0);
    EXPECT_EQ(list.AddCategory("gamma", false), 2);
    EXPECT_EQ(list.AddCategory("Delta", true), 2);
    EXPECT_EQ(list.AddCategory("ALP", false), 0);
    EXPECT_EQ(list.AddCategory("b", false), 2);
    const std::vector<std::string> want = {"ALP", "Alpha", "b", "beta", "Delta", "gamma"};
    ASSERT_EQ(list.Count(), static_cast<int>(want.size()));
    for (int i = 0; i < list.Count(); ++i) EXPECT_EQ(list.Name(i), want[static_cast<size_t>(i)]) << i;
    for (const std::string& name : want) EXPECT_EQ(list.Name(list.IndexOf(name)), name);
}

// "Ä" and "ä" fold to the same key, so the second add finds the first entry and the first spelling
// is kept.
TEST(CategoryList, FoldsLatinOneLetters) {
    TVtCategoryList list;
    list.AddCategory("\xC3\x84rger", true);  // Ärger
    EXPECT_TRUE(list.GetBlocked("\xC3\xA4RGER"));  // äRGER
    EXPECT_EQ(list.AddCategory("\xC3\xA4rger", false), 0);
    EXPECT_EQ(list.Count(), 1);
    EXPECT_EQ(list.Name(0), "\xC3\x84rger");

    // Ÿ (U+0178) is the capital of ÿ (U+00FF).
    list.AddCategory("\xC5\xB8", true);
    // U+0178 lies outside Latin-1, but it still folds to U+00FF.
    EXPECT_TRUE(list.GetBlocked("\xC3\xBF"));
    // × and ÷ are not letters: no folding between them.
    list.AddCategory("\xC3\x97", true);
    // U+00D7 and U+00F7 sit where a capital and small letter pair would, but they are not folded
    // together.
    EXPECT_FALSE(list.GetBlocked("\xC3\xB7"));

    // Letters beyond Latin-1 compare by code point.
    list.AddCategory("\xC4\x80", true);  // Ā
    EXPECT_FALSE(list.GetBlocked("\xC4\x81"));  // ā
    // Sorted by the folded letters: Ä sorts with ä, after every ASCII letter.
    list.AddCategory("zebra", false);
    // "Ä" folds to a key above every ASCII letter, so "zebra" sorts ahead of "Ärger".
    EXPECT_LT(list.IndexOf("zebra"), list.IndexOf("\xC3\xA4rger"));
}

// SetBlocked changes the flag of an existing entry and keeps its stored spelling. It adds the
// name, spelled as given, only when the name is absent.
TEST(CategoryList, SetBlockedChangesOrAdds) {
    TVtCategoryList list;
    list.SetBlocked("Beta", true);
    EXPECT_EQ(list.Entries(), (TEntries{{"Beta", true}}));
    list.SetBlocked("BETA", false);
    EXPECT_EQ(list.Entries(), (TEntries{{"Beta", false}}));
    list.SetBlocked("alpha", false);
    EXPECT_EQ(list.Entries(), (TEntries{{"alpha", false}, {"Beta", false}}));

    // The index counts sorted places: "alpha" sorts before "Beta", so 0 is "alpha".
    list.SetBlockedByIndex(0, true);
    EXPECT_TRUE(list.GetBlocked("Alpha"));
    EXPECT_TRUE(list.GetBlockedByIndex(0));
    EXPECT_FALSE(list.GetBlockedByIndex(1));
}

// Removal ignores case. An absent name or an empty name removes nothing.
TEST(CategoryList, RemoveCategory) {
    TVtCategoryList list;
    list.Replace({{"Alpha", true}, {"Beta", true}, {"Gamma", false}});
    list.RemoveCategory("Absent");
    list.RemoveCategory("");
    EXPECT_EQ(list.Count(), 3);
    list.RemoveCategory("BETA");
    EXPECT_EQ(list.Entries(), (TEntries{{"Alpha", true}, {"Gamma", false}}));
    EXPECT_FALSE(list.GetBlocked("Beta"));
    list.RemoveCategory("beta");
    EXPECT_EQ(list.Count(), 2);
}

// Valid indexes run from 0 to Count()-1. On an empty list even 0 throws, and with one entry -1, 1
// and 1000 all throw.
TEST(CategoryList, IndexOutsideTheListThrows) {
    TVtCategoryList list;
    EXPECT_THROW(list.GetBlockedByIndex(0), EVtListError);
    EXPECT_THROW(list.SetBlockedByIndex(0, true), EVtListError);
    EXPECT_THROW(list.Name(0), EVtListError);
    list.AddCategory("Alpha", false);
    for (int idx : {-1, 1, 1000}) {
        SCOPED_TRACE(idx);
        EXPECT_THROW(list.GetBlockedByIndex(idx), EVtListError);
        EXPECT_THROW(list.SetBlockedByIndex(idx, true), EVtListError);
        EXPECT_THROW(list.Name(idx), EVtListError);
    }
    // A failed change leaves the entry and the lock as they were.
    EXPECT_EQ(list.Entries(), (TEntries{{"Alpha", false}}));
    // This call has to return after the throws above, which shows the lock was released.
    list.SetBlocked("Alpha", true);
    EXPECT_TRUE(list.GetBlocked("Alpha"));
}

TEST(CategoryList, ReplaceSortsAndKeepsTheFirstOfEqualNames) {
    TVtCategoryList list;
    list.Replace({{"Old", true}});
    // Among names equal under case folding, the first one given wins with its flag. So "Alpha",
    // true beats "alpha" and "ALPHA", "BETA", false beats "beta", true, and "été", true beats
    // "ÉTÉ", false. The old "Old" entry is gone.
    list.Replace({{"gamma", false},
                  {"Alpha", true},
                  {"BETA", false},
                  {"alpha", false},
                  {"beta", true},
                  {"ALPHA", true},
                  {"\xC3\xA9t\xC3\xA9", true},
                  {"\xC3\x89T\xC3\x89", false}});
    EXPECT_EQ(list.Entries(), (TEntries{{"Alpha", true},
                                        {"BETA", false},
                                        {"gamma", false},
                                        {"\xC3\xA9t\xC3\xA9", true}}));
    EXPECT_FALSE(list.GetBlocked("Old"));
    // The rebuilt list works like one filled by AddCategory.
    EXPECT_EQ(list.AddCategory("Delta", true), 2);
    EXPECT_EQ(list.AddCategory("beta", true), 1);
    EXPECT_FALSE(list.GetBlocked("Beta"));

    list.Replace({});
    EXPECT_EQ(list.Count(), 0);
}

TEST(CategoryList, ClearEmptiesTheList) {
    TVtCategoryList list;
    list.Replace({{"A", true}, {"B", false}});
    list.Clear();
    EXPECT_EQ(list.Count(), 0);
    EXPECT_FALSE(list.GetBlocked("A"));
    EXPECT_EQ(list.AddCategory("B", true), 0);
}

// While the writer keeps adding, flagging and removing "Cat0".."Cat36" and their "X" forms, the
// reader checks these things on each pass: "Always" stays blocked, "Open" stays open, an unknown
// name is never blocked, and Entries is strictly ascending.
TEST(CategoryList, ConcurrentChangesNeverHideAnAlwaysBlockedCategory) {
    TVtCategoryList list;
    list.Replace({{"Always", true}, {"Open", false}});
    std::atomic<bool> stop{false};
    std::atomic<int> faults{0};

    std::thread reader([&] {
        while (!stop.load()) {
            if (!list.GetBlocked("always")) ++faults;
            if (list.GetBlocked("Open")) ++faults;
            if (list.GetBlocked("Unknown")) ++faults;
            const TEntries entries = list.Entries();
            for (size_t i = 1; i < entries.size(); ++i) {
                // A result of zero counts as a fault as well, so two case-equal names side by side
                // would be caught, not just names out of order.
                if (CompareTextCI(entries[i - 1].first, entries[i].first) >= 0) ++faults;
            }
        }
    });

    for (int round = 0; round < 2000; ++round) {
        const std::string name = "Cat" + std::to_string(round % 37);
        list.AddCategory(name, round % 2 == 0);
        list.SetBlocked("X" + name, true);
        list.SetBlocked(name, round % 3 == 0);
        if (const int idx = list.IndexOf(name); idx >= 0) {
            try {
                list.SetBlockedByIndex(idx, true);
            } catch (const EVtListError&) {
            }
        }
        // Every fifth round removes the "X" name instead, so some plain names stay in the list
        // between rounds.
        list.RemoveCategory(round % 5 == 0 ? "X" + name : name);
        list.SetBlocked("Always", true);
        // This must not clear the flag, because the name is already present as "Always".
        list.AddCategory("ALWAYS", false);
        list.SetBlocked("open", false);
        // The later "always", false is dropped as a duplicate, so a Replace must never let the
        // reader see "Always" unblocked.
        if (round % 100 == 0) list.Replace({{"Open", false}, {name, true}, {"Always", true}, {"always", false}});
    }
    stop = true;
    reader.join();
    EXPECT_EQ(faults.load(), 0);
    EXPECT_TRUE(list.GetBlocked("Always"));
}

}  // namespace
}  // namespace vt
