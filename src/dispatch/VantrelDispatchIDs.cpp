// The dispatch-ID registry and its saved bindings.

#include <exception>

#include "base/VtErrors.h"
#include "base/VtText.h"
#include "config/VantrelPlatform.h"
#include "config/VtIniFile.h"
#include "core/VtClock.h"
#include "core/VtLogTexts.h"
#include "dispatch/VantrelDispatcher.h"
#include "transporters/VtTransporterList.h"

namespace vt {

namespace {
constexpr const char* kDestinationString = "DestinationString";
constexpr const char* kFirstRegisteredOn = "FirstRegisteredOn";
constexpr unsigned kDispatchIDsFileMode = 0600;
}  // namespace

TVtDispatchIDTransporters::TVtDispatchIDTransporters() : FClasses(TransporterClasses()) {}

TVtDispatchIDTransporters::TVtDispatchIDTransporters(std::span<const TVtTransporterClass> classes)
    : FClasses(classes) {}

TVtDispatchIDTransporters::~TVtDispatchIDTransporters() { Clear(); }

void TVtDispatchIDTransporters::Clear() {
    // Destroy the transporters first (a remote one says goodbye to its peer
    // while it goes), then drop the entries.
    for (TEntry& e : FItems) e.Transporter.reset();
    FItems.clear();
}

void TVtDispatchIDTransporters::Delete(int idx) {
    if (idx < 0 || idx >= Count()) throw EVtDispatcherException(texts::ErrorRetrievingTransporter);
    std::unique_ptr<TVtTransporter> t = std::move(FItems[static_cast<size_t>(idx)].Transporter);
    FItems.erase(FItems.begin() + idx);
    t.reset();
}

bool TVtDispatchIDTransporters::FindUnlocked(std::string_view dispatchID, size_t& pos) const {
    return FindSortedCI(FItems, dispatchID, [](const auto& item) -> std::string_view { return item.ID; }, pos);
}

bool TVtDispatchIDTransporters::Find(std::string_view dispatchID, int& idx) const {
    size_t pos = 0;
    const bool found = FindUnlocked(dispatchID, pos);
    idx = static_cast<int>(pos);
    return found;
}

TVtTransporter& TVtDispatchIDTransporters::GetTransporter(int idx) const {
    if (idx < 0 || idx >= Count() || !FItems[static_cast<size_t>(idx)].Transporter)
        throw EVtDispatcherException(texts::ErrorRetrievingTransporter);
    return *FItems[static_cast<size_t>(idx)].Transporter;
}

const std::string& TVtDispatchIDTransporters::DispatchID(int idx) const {
    if (idx < 0 || idx >= Count()) throw EVtDispatcherException(texts::ErrorRetrievingTransporter);
    return FItems[static_cast<size_t>(idx)].ID;
}

std::string TVtDispatchIDTransporters::Description(const TVtTransporter& t) {
    std::string d = t.GetDestinationDetails();
    const std::string options = t.GetOptions();
    if (!options.empty()) d += "[" + options + "]";
    return d;
}

int32_t TVtDispatchIDTransporters::RegisterDispatchID(const std::string& dispatchID, const std::string& destDetails) {
    try {
        auto list = std::make_unique<TVtTransporterList>(FClasses);
        list->SetDispatchID(dispatchID);
        list->SetDestinationDetails(destDetails);
        if (list->InvalidDestinationDetails()) return 0;
        std::unique_ptr<TVtTransporter> bound;
        if (list->Count() == 1)
            bound = list->TakeTransporter(0);
        else
            bound = std::move(list);
        size_t pos = 0;
        // An ID that is bound already keeps its binding; what was just built
        // is destroyed.
        if (FindUnlocked(dispatchID, pos)) return 1;
        FItems.insert(FItems.begin() + static_cast<std::ptrdiff_t>(pos), TEntry{dispatchID, std::move(bound)});
        return 1;
    } catch (const std::exception& e) {
        VtLog(lmError, std::string(texts::RegisterException) + e.what());
        return -1;
    }
}

std::string TVtDispatchIDTransporters::DispatchIDsFile() { return GetUserDataFolder() + VtDispatchIDsFileName; }

void TVtDispatchIDTransporters::LoadDispatchIDs() {
    const std::string path = DispatchIDsFile();
    const TVtIniFile ini(path);
    const std::vector<std::string> sections = ini.Sections();
    VtLog(lmInfo, VtFormat(texts::LoadingSavedIDs, static_cast<int>(sections.size()), path));
    for (const std::string& section : sections) {
        const std::string dest = ini.ReadString(section, kDestinationString, "");
        if (!dest.empty()) RegisterDispatchID(section, dest);
    }
}

void TVtDispatchIDTransporters::SaveDispatchIDs() {
    TVtIniFile ini(DispatchIDsFile());
    const int32_t today = VtToday();
    for (int i = 0; i < Count(); ++i) {
        TEntry& e = FItems[static_cast<size_t>(i)];
        if (ini.SectionExists(e.ID)) continue;  // first save's text and date stay
        const std::string description = Description(GetTransporter(i));
        try {
            ini.WriteString(e.ID, kDestinationString, description);
            ini.WriteInteger(e.ID, kFirstRegisteredOn, today);
        } catch (const EVtIniError& err) {
            // The binding works in memory, but no text may add sections or
            // keys of its own to the file.
            ini.EraseSection(e.ID);
            if (!e.Unsaveable) VtLog(lmWarning, VtFormat(texts::SavedIDNotWritable, e.ID, std::string(err.what())));
            e.Unsaveable = true;
        }
    }
    for (const std::string& section : ini.Sections()) {
        const int32_t first = ini.ReadInteger(section, kFirstRegisteredOn, 0);
        int idx = 0;
        if (!Find(section, idx)) {
            ini.EraseSection(section);
        } else if (today - 2 > first) {
            ini.EraseSection(section);
            Delete(idx);
        }
    }
    ini.UpdateFile(kDispatchIDsFileMode);
}

void TVtDispatchIDTransporters::ForEachTransporter(const std::function<void(TVtTransporter&)>& f) {
    for (TEntry& e : FItems)
        if (e.Transporter) f(*e.Transporter);
}

}  // namespace vt
