/*
 * Parses the process's arguments into switch items on first use, answers lookups over them, and
 * keeps the process-wide shared parser. The constructor only stores the arguments. Every lookup
 * goes through Items, whose first call runs FillCommandLine once; after that lookups only read
 * FItems. The FindOption and GetOption overloads all reach the three-argument GetOptionIdx, which
 * scans every item and keeps the last match. InitVtCommandLine publishes a new instance atomically
 * and keeps every earlier one alive; VtCommandLine returns the latest, or a static empty instance.
 */
#include "config/VtCommandLine.h"

#include <atomic>
#include <memory>

#include "base/VtErrors.h"
#include "base/VtText.h"

namespace vt {

// Decodes one character per step and skips those above 255, since the bitset has no bit for them;
// "-/" sets exactly the bits of '-' and '/'.
TVtSwitchChars MakeSwitchChars(std::string_view chars) {
    TVtSwitchChars set;
    size_t pos = 0;
    while (pos < chars.size()) {
        const char32_t c = DecodeUtf8(chars, pos);
        if (c <= 255) set.set(c);
    }
    return set;
}

TVtCommandLine::TVtCommandLine(std::vector<std::string> args, const TVtSwitchChars& switchChars, bool ignoreCase)
    : FArgs(std::move(args)), FSwitchChars(switchChars), FIgnoreCase(ignoreCase) {}

void TVtCommandLine::FillCommandLine() const {
    // If the lambda throws, call_once leaves the flag unset, so the next lookup parses again.
    std::call_once(FCommandLineFilled, [this] {
        // Items are built in a local vector and moved in at the end, so FItems is never left half
        // filled.
        std::vector<TVtCommandLineOption> items;
        for (const std::string& raw : FArgs) {
            if (raw.empty()) continue;
            const std::string arg = SanitizeUtf8(raw);
            size_t start = 0;
            const char32_t first = DecodeUtf8(arg, start);
            // The range check must come first: bitset::test throws out_of_range for a position of
            // 256 or more.
            if (first > 255 || !FSwitchChars.test(first)) continue;
            // The option character is "=", a single byte, so a byte search
            // finds exactly the first option character.
            const std::string_view rest = std::string_view(arg).substr(start);
            TVtCommandLineOption item;
            item.SwitchChar = first;
            item.OptionChar = FOptionChar;
            // For example, "-TCPPort=4000" gives Switch "TCPPort" and Option "4000", and "-a=b=c"
            // gives Switch "a" and Option "b=c".
            const size_t eq = rest.find(static_cast<char>(FOptionChar));
            if (eq == std::string_view::npos) {
                item.Switch = rest;
            } else {
                item.Switch = rest.substr(0, eq);
                item.Option = rest.substr(eq + 1);
            }
            items.push_back(std::move(item));
        }
        FItems = std::move(items);
    });
}

const std::vector<TVtCommandLineOption>& TVtCommandLine::Items() const {
    FillCommandLine();
    return FItems;
}

int TVtCommandLine::GetOptionIdx(std::string_view aSwitch) const {
    return GetOptionIdx(aSwitch, FSwitchChars, FIgnoreCase);
}

int TVtCommandLine::GetOptionIdx(std::string_view aSwitch, const TVtSwitchChars& switchChars) const {
    return GetOptionIdx(aSwitch, switchChars, FIgnoreCase);
}

int TVtCommandLine::GetOptionIdx(std::string_view aSwitch, const TVtSwitchChars& switchChars,
                                 bool ignoreCase) const {
    const auto& items = Items();
    int result = -1;
    for (size_t i = 0; i < items.size(); ++i) {
        const TVtCommandLineOption& item = items[i];
        // Testing against the caller's set lets a lookup accept, for example, only "/" switches
        // even though "-" ones were parsed too.
        if (item.SwitchChar > 255 || !switchChars.test(item.SwitchChar)) continue;
        const bool same = ignoreCase ? SameTextCI(item.Switch, aSwitch) : item.Switch == aSwitch;
        // There is no break, so a later match overwrites an earlier one: with "-v=1 -v=2", the
        // index of "-v=2" is returned.
        if (same) result = static_cast<int>(i);
    }
    return result;
}

bool TVtCommandLine::FindOption(std::string_view aSwitch) const { return GetOptionIdx(aSwitch) >= 0; }

bool TVtCommandLine::FindOption(std::string_view aSwitch, const TVtSwitchChars& switchChars) const {
    return GetOptionIdx(aSwitch, switchChars) >= 0;
}

bool TVtCommandLine::FindOption(std::string_view aSwitch, const TVtSwitchChars& switchChars,
                                bool ignoreCase) const {
    return GetOptionIdx(aSwitch, switchChars, ignoreCase) >= 0;
}

std::string TVtCommandLine::GetOption(std::string_view aSwitch) const {
    const int idx = GetOptionIdx(aSwitch);
    // GetOptionIdx has already filled the items, so this call only reads them.
    return idx < 0 ? std::string() : Items()[static_cast<size_t>(idx)].Option;
}

int TVtCommandLine::Count() const { return static_cast<int>(Items().size()); }

const TVtCommandLineOption& TVtCommandLine::Item(int idx) const {
    const auto& items = Items();
    if (idx < 0 || static_cast<size_t>(idx) >= items.size())
        throw EVtListError("List index out of bounds (" + std::to_string(idx) + ")");
    return items[static_cast<size_t>(idx)];
}

namespace {

// Every instance ever built stays here until the process ends, so that a
// reference taken before a later InitVtCommandLine stays valid.
struct TSharedCommandLine {
    std::mutex Lock;
    // Each instance is held through a unique_ptr, so its address stays the same when the vector
    // reallocates.
    std::vector<std::unique_ptr<TVtCommandLine>> Instances;
    std::atomic<TVtCommandLine*> Current{nullptr};
};

TSharedCommandLine& Shared() {
    static TSharedCommandLine shared;
    return shared;
}

TVtSwitchChars SharedSwitchChars() { return MakeSwitchChars("-/"); }

}  // namespace

void InitVtCommandLine(std::vector<std::string> args) {
    auto instance = std::make_unique<TVtCommandLine>(std::move(args), SharedSwitchChars(), true);
    TSharedCommandLine& shared = Shared();
    std::lock_guard lock(shared.Lock);
    shared.Instances.push_back(std::move(instance));
    // The release store pairs with the acquire load in VtCommandLine, so a reader sees a fully
    // constructed instance.
    shared.Current.store(shared.Instances.back().get(), std::memory_order_release);
}

void InitVtCommandLine(int argc, const char* const* argv) {
    std::vector<std::string> args;
    if (argv != nullptr) {
        // Starts at 1 to leave out argv[0], and skips null entries.
        for (int i = 1; i < argc; ++i) {
            if (argv[i] != nullptr) args.emplace_back(argv[i]);
        }
    }
    InitVtCommandLine(std::move(args));
}

TVtCommandLine& VtCommandLine() {
    if (TVtCommandLine* current = Shared().Current.load(std::memory_order_acquire)) return *current;
    static TVtCommandLine empty({}, SharedSwitchChars(), true);
    return empty;
}

}  // namespace vt
