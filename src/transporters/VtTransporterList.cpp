#include "transporters/VtTransporterList.h"

#include <exception>
#include <utility>

#include "base/VtErrors.h"
#include "base/VtText.h"
#include "config/VantrelPlatform.h"
#include "config/VtDispatcherSettings.h"
#include "config/VtIniFile.h"
#include "core/VtDispatcherGlobal.h"
#include "core/VtLogTexts.h"
#include "platform/VtOs.h"
#include "transporters/VtDeliveryLane.h"

namespace vt {

TVtDestination ExtractNextDestination(std::string_view& rest) {
    TVtDestination d;
    int depth = 0;
    size_t pos = 0;
    // "," and the brackets are single bytes that never occur inside a UTF-8
    // sequence, so the scan may go byte by byte.
    for (; pos < rest.size(); ++pos) {
        const char c = rest[pos];
        if (c == ',' && depth <= 0) break;
        if (c == ']')
            --depth;
        else if (c == '[')
            ++depth;
        (depth > 0 ? d.Options : d.Name).push_back(c);
    }
    rest = pos < rest.size() ? rest.substr(pos + 1) : std::string_view();
    // The options begin with their opening "[", the name may end with the
    // closing "]" (the depth is back at 0 there).
    if (!d.Options.empty()) d.Options.erase(0, 1);
    if (!d.Name.empty() && d.Name.back() == ']') d.Name.pop_back();
    d.Name = std::string(TrimBlanks(d.Name));
    return d;
}

std::string ResolveAlias(std::string_view text) {
    std::string_view rest = text;
    const TVtDestination first = ExtractNextDestination(rest);
    if (first.Name != "Alias") return std::string(text);
    // The host's settings file when it has one (it may have been started with
    // another settings file), else the one in the dispatcher's data folder.
    IVtDispatcherHost* host = VtHost();
    const TVtDispatcherSettings* settings = host != nullptr ? host->Settings() : nullptr;
    const std::string fileName =
        settings != nullptr ? settings->SettingsFileName() : GetDispatcherDataFolder() + VtSettingsFileName;
    if (!os::FileExists(fileName)) return std::string(text);
    const std::string_view options = first.Options;
    if (options.size() < 5 || !SameTextAscii(options.substr(0, 5), "NAME=")) return std::string(text);
    // Everything after "NAME=" is the alias name, a later ";..." included.
    const std::string_view aliasName = options.substr(5);
    const TVtIniFile ini(fileName);
    static constexpr std::string_view kKey = "DestinationDetails";
    if (!ini.ValueExists(aliasName, kKey)) return texts::UnknownAlias;
    return ini.ReadString(aliasName, kKey, "");
}

const TVtTransporterClass& TVtTransporterList::Class() {
    static const TVtOptionTable options{};
    static const TVtTransporterClass cls{
        ClassDestinationName, []() -> std::unique_ptr<TVtTransporter> { return std::make_unique<TVtTransporterList>(); },
        &options, "", TVtSendFailure::Propagate()};
    return cls;
}

TVtTransporterList::TVtTransporterList() : TVtTransporterList(TransporterClasses()) {}

TVtTransporterList::TVtTransporterList(std::span<const TVtTransporterClass> classes) : FClasses(classes) {}

TVtTransporterList::~TVtTransporterList() { DestroyAll(); }

void TVtTransporterList::DestroyAll() {
    // In list order, explicitly: a vector leaves the order of its elements'
    // destruction open, and remote transporters unregister as they go.
    for (std::unique_ptr<TVtTransporter>& t : FList) t.reset();
    FList.clear();
}

void TVtTransporterList::SetDestinationDetails(const std::string& text) {
    FDestinationDetails = ResolveAlias(text);
    // A list is configured once; should it be configured again, the earlier
    // transporters belong to nobody else and are destroyed.
    DestroyAll();
    // Counted before anything is created: one registration must not set up
    // destinations without end, each with its files, connections or thread.
    int named = 0;
    for (std::string_view scan = FDestinationDetails; !scan.empty();)
        if (!ExtractNextDestination(scan).Name.empty()) ++named;
    if (named > MaxDestinations) {
        VtLog(lmError, VtFormat(texts::TooManyDestinations, MaxDestinations));
        FInvalidDestinationDetails = true;
        return;
    }
    int found = 0;
    int failed = 0;
    std::string_view rest = FDestinationDetails;
    while (!rest.empty()) {
        const TVtDestination d = ExtractNextDestination(rest);
        if (d.Name.empty()) continue;
        ++found;
        const TVtTransporterClass* cls = TransporterClassFromDestinationName(d.Name, FClasses);
        if (cls == nullptr) {
            VtLog(lmError, VtFormat(texts::UnknownDestination, d.Name));
            ++failed;
            continue;
        }
        std::unique_ptr<TVtTransporter> t = cls->Create();
        t->SetDestinationDetails(d.Name);
        t->SetOptions(d.Options);
        if (t->InvalidDestinationDetails() || (FCheck && !FCheck(*t))) {
            t.reset();
            ++failed;
        } else {
            if (FDeliveryLanes && DeliversThroughLane(*cls)) t = std::make_unique<TVtLaneTransporter>(std::move(t));
            FList.push_back(std::move(t));
        }
    }
    if (found == 0) VtLog(lmError, texts::NoActiveDestinations);
    FInvalidDestinationDetails = failed >= found;
}

void TVtTransporterList::DeliverMessage(TVantrelMessage& msg) {
    for (int i = 0; i < Count(); ++i) Transporter(i).SendMessage(msg);
}

namespace {

// Calls `op` on every transporter, even after one has raised an error, and
// raises the first error at the end.
template <class Op>
void ForEachThenRethrow(const std::vector<std::unique_ptr<TVtTransporter>>& list, Op op) {
    std::exception_ptr first;
    for (const std::unique_ptr<TVtTransporter>& t : list) {
        try {
            op(*t);
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
}

}  // namespace

void TVtTransporterList::QueueEmptied() {
    ForEachThenRethrow(FList, [](TVtTransporter& t) { t.QueueEmptied(); });
}

void TVtTransporterList::CloseFiles() {
    ForEachThenRethrow(FList, [](TVtTransporter& t) { t.CloseFiles(); });
}

void TVtTransporterList::CheckIndex(int idx) const {
    if (idx < 0 || idx >= Count()) throw EVtDispatcherException(texts::ErrorRetrievingTransporter);
}

TVtTransporter& TVtTransporterList::Transporter(int idx) const {
    CheckIndex(idx);
    return *FList[static_cast<size_t>(idx)];
}

int TVtTransporterList::Add(std::unique_ptr<TVtTransporter> transporter) {
    FList.push_back(std::move(transporter));
    return Count() - 1;
}

std::unique_ptr<TVtTransporter> TVtTransporterList::Remove(const TVtTransporter* transporter) {
    for (auto it = FList.begin(); it != FList.end(); ++it) {
        if (it->get() == transporter) {
            std::unique_ptr<TVtTransporter> out = std::move(*it);
            FList.erase(it);
            return out;
        }
    }
    return nullptr;
}

std::unique_ptr<TVtTransporter> TVtTransporterList::TakeTransporter(int idx) {
    CheckIndex(idx);
    std::unique_ptr<TVtTransporter> out = std::move(FList[static_cast<size_t>(idx)]);
    FList.erase(FList.begin() + idx);
    return out;
}

std::vector<std::unique_ptr<TVtTransporter>> TVtTransporterList::Clear() { return std::exchange(FList, {}); }

}  // namespace vt
