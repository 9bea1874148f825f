#pragma once
// The known message categories, each with its blocked flag. Sorted by name,
// compared ignoring letter case (ASCII and Latin-1 folding, see FoldCase);
// a name keeps the case with which it was first added; no duplicates and no
// empty names. A category that the list does not know is never blocked.
//
// The dispatch thread asks GetBlocked for every message with a category while
// the host may change the list, so every access takes the process-wide
// category lock.

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vt {

// The process-wide category lock. It exists before any list is first changed
// and outlives every list.
std::mutex& VtCategoryLock();

class TVtCategoryList {
public:
    TVtCategoryList() = default;
    TVtCategoryList(const TVtCategoryList&) = delete;
    TVtCategoryList& operator=(const TVtCategoryList&) = delete;

    // Index of the existing entry (unchanged, flag included), -1 for an empty
    // name, else the index at which the new entry was inserted.
    int AddCategory(std::string_view category, bool blocked);
    void RemoveCategory(std::string_view category);
    bool GetBlocked(std::string_view category) const;
    // Sets the flag of a present entry; adds the category otherwise.
    void SetBlocked(std::string_view category, bool value);
    // Throw EVtListError for an index outside the list.
    bool GetBlockedByIndex(int idx) const;
    void SetBlockedByIndex(int idx, bool value);

    int Count() const;
    std::string Name(int idx) const;  // throws EVtListError outside the list
    int IndexOf(std::string_view category) const;  // -1 when absent
    void Clear();
    // Replaces the whole content in one step, so that a reader never sees the
    // list half rebuilt. `entries` need not be sorted; duplicates keep the
    // first occurrence, empty names are dropped.
    void Replace(const std::vector<std::pair<std::string, bool>>& entries);
    // A copy of the entries in list order.
    std::vector<std::pair<std::string, bool>> Entries() const;

private:
    struct TEntry {
        std::string Name;
        int Flag;  // 1 blocked, 0 not blocked
    };
    // Binary search; true when found. `pos` is the index or the insert point.
    bool FindUnlocked(std::string_view category, size_t& pos) const;

    std::vector<TEntry> FItems;
};

}  // namespace vt
