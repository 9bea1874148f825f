/*
 * Keeps category names, each with a blocked flag stored as 1 or 0. The list is sorted
 * case-insensitively and holds no two names that differ only in case, so lookups find either the
 * index or the insertion point. Every public method holds one process-wide mutex from
 * VtCategoryLock, which every TVtCategoryList instance shares. FindUnlocked expects that mutex to
 * be held already. Index-based methods throw EVtListError for a position outside the list.
 */
#include "config/VtCategoryList.h"

#include <algorithm>

#include "base/VtErrors.h"
#include "base/VtText.h"

namespace vt {

std::mutex& VtCategoryLock() {
    // A function-local static is built on first use, and that construction is thread-safe in C++11
    // and later.
    static std::mutex lock;
    return lock;
}

namespace {
[[noreturn]] void IndexError(int idx) {
    throw EVtListError("List index out of bounds (" + std::to_string(idx) + ")");
}
}  // namespace

bool TVtCategoryList::FindUnlocked(std::string_view category, size_t& pos) const {
    // `pos` receives the index when the name is found, else the position where inserting it keeps
    // the order. The caller must hold VtCategoryLock.
    return FindSortedCI(FItems, category, [](const auto& item) -> std::string_view { return item.Name; }, pos);
}

int TVtCategoryList::AddCategory(std::string_view category, bool blocked) {
    std::lock_guard lock(VtCategoryLock());
    size_t pos = 0;
    // An existing name returns its index and keeps its old flag; `blocked` is then ignored.
    if (FindUnlocked(category, pos)) return static_cast<int>(pos);
    // Empty names are never stored, so the lookup above cannot have found one; -1 tells the caller
    // nothing was added.
    if (category.empty()) return -1;
    FItems.insert(FItems.begin() + static_cast<std::ptrdiff_t>(pos), TEntry{std::string(category), blocked ? 1 : 0});
    return static_cast<int>(pos);
}

void TVtCategoryList::RemoveCategory(std::string_view category) {
    std::lock_guard lock(VtCategoryLock());
    size_t pos = 0;
    if (FindUnlocked(category, pos)) FItems.erase(FItems.begin() + static_cast<std::ptrdiff_t>(pos));
}

bool TVtCategoryList::GetBlocked(std::string_view category) const {
    std::lock_guard lock(VtCategoryLock());
    size_t pos = 0;
    // An unknown category counts as not blocked.
    return FindUnlocked(category, pos) && FItems[pos].Flag == 1;
}

void TVtCategoryList::SetBlocked(std::string_view category, bool value) {
    // Lookup and change in one locked step: with the lock dropped in between,
    // another thread's AddCategory of the same name could slip in, and the
    // insertion here would then find the name present and drop `value`.
    std::lock_guard lock(VtCategoryLock());
    size_t pos = 0;
    if (FindUnlocked(category, pos)) {
        FItems[pos].Flag = value ? 1 : 0;
    } else if (!category.empty()) {
        FItems.insert(FItems.begin() + static_cast<std::ptrdiff_t>(pos), TEntry{std::string(category), value ? 1 : 0});
    }
}

bool TVtCategoryList::GetBlockedByIndex(int idx) const {
    std::lock_guard lock(VtCategoryLock());
    // Negative or too large indexes throw, with the index in the text.
    if (idx < 0 || static_cast<size_t>(idx) >= FItems.size()) IndexError(idx);
    return FItems[static_cast<size_t>(idx)].Flag == 1;
}

void TVtCategoryList::SetBlockedByIndex(int idx, bool value) {
    std::lock_guard lock(VtCategoryLock());
    if (idx < 0 || static_cast<size_t>(idx) >= FItems.size()) IndexError(idx);
    FItems[static_cast<size_t>(idx)].Flag = value ? 1 : 0;
}

int TVtCategoryList::Count() const {
    std::lock_guard lock(VtCategoryLock());
    return static_cast<int>(FItems.size());
}

std::string TVtCategoryList::Name(int idx) const {
    std::lock_guard lock(VtCategoryLock());
    if (idx < 0 || static_cast<size_t>(idx) >= FItems.size()) IndexError(idx);
    return FItems[static_cast<size_t>(idx)].Name;
}

int TVtCategoryList::IndexOf(std::string_view category) const {
    std::lock_guard lock(VtCategoryLock());
    size_t pos = 0;
    return FindUnlocked(category, pos) ? static_cast<int>(pos) : -1;
}

void TVtCategoryList::Clear() {
    std::lock_guard lock(VtCategoryLock());
    FItems.clear();
}

void TVtCategoryList::Replace(const std::vector<std::pair<std::string, bool>>& entries) {
    // Built outside the lock; only the swap happens under it.
    std::vector<TEntry> items;
    items.reserve(entries.size());
    for (const auto& [name, blocked] : entries) {
        // Empty names are skipped here too, matching AddCategory and SetBlocked.
        if (name.empty()) continue;
        items.push_back(TEntry{name, blocked ? 1 : 0});
    }
    // Stable, so that of two equal names the first one stays.
    std::stable_sort(items.begin(), items.end(),
                     [](const TEntry& a, const TEntry& b) { return CompareTextCI(a.Name, b.Name) < 0; });
    // Equal names are adjacent after the sort, so unique drops all but the first. For example
    // ("Net", true), ("net", false) leaves only ("Net", true).
    items.erase(std::unique(items.begin(), items.end(),
                            [](const TEntry& a, const TEntry& b) { return SameTextCI(a.Name, b.Name); }),
                items.end());
    // The lock is declared after `items`, so the old entries swapped into `items` are freed after
    // the lock is released.
    std::lock_guard lock(VtCategoryLock());
    FItems.swap(items);
}

std::vector<std::pair<std::string, bool>> TVtCategoryList::Entries() const {
    std::lock_guard lock(VtCategoryLock());
    std::vector<std::pair<std::string, bool>> out;
    out.reserve(FItems.size());
    // Copied under the lock, so the caller gets a consistent snapshot that later changes do not
    // affect.
    for (const TEntry& e : FItems) out.emplace_back(e.Name, e.Flag == 1);
    return out;
}

}  // namespace vt
