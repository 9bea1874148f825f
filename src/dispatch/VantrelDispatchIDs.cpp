// The dispatch-ID registry and its saved bindings.

#include <exception>
#include <optional>

#include "base/VtErrors.h"
#include "base/VtText.h"
#include "config/VantrelPlatform.h"
#include "config/VtIniFile.h"
#include "core/VtClock.h"
#include "core/VtFormatCodes.h"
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
    for (auto& [id, e] : FItems) e.Transporter.reset();
    FItems.clear();
    FUsed.clear();
    FLastValid = false;
    // Every section of the file now names an ID that is not registered.
    FExpireAll = true;
}

void TVtDispatchIDTransporters::Erase(TEntries::iterator it) {
    if (it->second.Used) std::erase(FUsed, it);
    if (FLastValid && FLastIt == it) FLastValid = false;
    std::unique_ptr<TVtTransporter> t = std::move(it->second.Transporter);
    FItems.erase(it);
    t.reset();
}

bool TVtDispatchIDTransporters::Delete(std::string_view dispatchID) {
    const auto it = FItems.find(dispatchID);
    if (it == FItems.end()) return false;
    FRemoved.push_back(it->first);
    Erase(it);
    return true;
}

TVtTransporter* TVtDispatchIDTransporters::Find(std::string_view dispatchID) const {
    const auto it = FItems.find(dispatchID);
    return it == FItems.end() ? nullptr : it->second.Transporter.get();
}

TVtTransporter* TVtDispatchIDTransporters::FindForMessage(std::string_view dispatchID) {
    // Messages come in runs of one ID: the same bytes as the last message's
    // ID find the same entry without a search.
    TEntries::iterator it;
    if (FLastValid && FLastID == dispatchID) {
        it = FLastIt;
    } else {
        it = FItems.find(dispatchID);
        if (it == FItems.end()) return nullptr;
        FLastID.assign(dispatchID);
        FLastIt = it;
        FLastValid = true;
    }
    if (!it->second.Used) {
        FUsed.push_back(it);
        it->second.Used = true;
    }
    return it->second.Transporter.get();
}

std::string TVtDispatchIDTransporters::Description(const TVtTransporter& t) {
    std::string d = t.GetDestinationDetails();
    const std::string options = t.GetOptions();
    if (!options.empty()) d += "[" + options + "]";
    return d;
}

namespace {
std::string JoinLines(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) {
        if (!out.empty()) out += '\n';
        out += line;
    }
    return out;
}
}  // namespace

int32_t TVtDispatchIDTransporters::RegisterDispatchID(const std::string& dispatchID, const std::string& destDetails,
                                                      TVtRegistrationOutcome* outcome,
                                                      const std::function<bool(const TVtTransporter&)>& check) {
    // What the destinations report while they are set up is what the sender
    // is told when the registration is refused.
    TVtLogCapture capture;
    const auto refused = [&] {
        if (outcome == nullptr) return;
        outcome->State = vrsRefused;
        outcome->Existing = false;
        outcome->Text = capture.Errors().empty() ? std::string(texts::NoActiveDestinations) : JoinLines(capture.Errors());
    };
    try {
        auto list = std::make_unique<TVtTransporterList>(FClasses);
        list->SetDispatchID(dispatchID);
        list->SetDeliveryLanes(FDeliveryLanes);
        list->SetDestinationCheck(check);
        list->SetDestinationDetails(destDetails);
        if (list->InvalidDestinationDetails()) {
            refused();
            return 0;
        }
        std::unique_ptr<TVtTransporter> bound;
        if (list->Count() == 1)
            bound = list->TakeTransporter(0);
        else
            bound = std::move(list);
        // An ID that is bound already keeps its binding; what was just built
        // is destroyed.
        const auto [it, added] = FItems.try_emplace(dispatchID);
        if (!added) {
            if (outcome != nullptr) {
                const std::string inForce = it->second.Transporter ? Description(*it->second.Transporter) : std::string();
                outcome->Existing = true;
                outcome->State = inForce == Description(*bound) ? vrsBound : vrsKept;
                outcome->Text = MaskSecrets(inForce);
            }
            return 1;
        }
        it->second.Transporter = std::move(bound);
        FAdded.push_back(dispatchID);
        if (outcome != nullptr) {
            outcome->Existing = false;
            outcome->State = vrsBound;
            outcome->Text = MaskSecrets(Description(*it->second.Transporter));
        }
        return 1;
    } catch (const std::exception& e) {
        VtLog(lmError, std::string(texts::RegisterException) + e.what());
        refused();
        return -1;
    }
}

std::string TVtDispatchIDTransporters::DispatchIDsFile() { return GetUserDataFolder() + VtDispatchIDsFileName; }

std::vector<TVtBindingInfo> TVtDispatchIDTransporters::BindingList() const {
    const int32_t today = VtToday();
    std::vector<TVtBindingInfo> out;
    out.reserve(FItems.size());
    for (const auto& [id, entry] : FItems) {
        if (!entry.Transporter) continue;
        TVtBindingInfo b;
        b.ID = id;
        b.Destination = MaskSecrets(Description(*entry.Transporter));
        b.FirstRegisteredDay = today;
        // Not saved yet: its first save writes today.
        if (FSaved && FSaved->SectionExists(id)) b.FirstRegisteredDay = FSaved->ReadInteger(id, kFirstRegisteredOn, today);
        if (!entry.Unsaveable) b.ExpiryDay = b.FirstRegisteredDay + VtBindingLifetimeDays;
        out.push_back(std::move(b));
    }
    return out;
}

void TVtDispatchIDTransporters::LoadDispatchIDs() {
    const std::string path = DispatchIDsFile();
    // Taken before reading: a change in between makes the first save read
    // the file again rather than overwrite the change.
    const std::optional<os::TFileStamp> stamp = os::FileStamp(path);
    TVtIniFile ini(path);
    const std::vector<std::string> sections = ini.Sections();
    VtLog(lmInfo, VtFormat(texts::LoadingSavedIDs, static_cast<int>(sections.size()), path));
    for (const std::string& section : sections) {
        const std::string dest = ini.ReadString(section, kDestinationString, "");
        if (!dest.empty()) RegisterDispatchID(section, dest);
    }
    FSaved = std::move(ini);
    FSavedStamp = stamp;
    // Every binding made here has its section already; some sections may
    // have expired or name no binding.
    FAddAll = false;
    FExpireAll = true;
    FAdded.clear();
    FRemoved.clear();
}

void TVtDispatchIDTransporters::AddSavedSection(TVtIniFile& ini, const std::string& id, TEntry& entry,
                                                int32_t today) {
    if (!entry.Transporter || ini.SectionExists(id)) return;  // first save's text and date stay
    try {
        ini.WriteString(id, kDestinationString, Description(*entry.Transporter));
        ini.WriteInteger(id, kFirstRegisteredOn, today);
    } catch (const EVtIniError& err) {
        // The binding works in memory, but only a name that reads back as
        // itself goes into the file, and no text may add sections or keys of
        // its own.
        ini.EraseSection(id);
        if (!entry.Unsaveable) VtLog(lmWarning, VtFormat(texts::SavedIDNotWritable, id, std::string(err.what())));
        entry.Unsaveable = true;
    }
}

void TVtDispatchIDTransporters::ExpireSavedSections(TVtIniFile& ini, int32_t today) {
    for (const std::string& section : ini.Sections()) {
        const int32_t first = ini.ReadInteger(section, kFirstRegisteredOn, 0);
        const auto it = FItems.find(section);
        if (it == FItems.end()) {
            ini.EraseSection(section);
        } else if (today >= first + VtBindingLifetimeDays) {
            ini.EraseSection(section);
            Erase(it);
        }
    }
}

void TVtDispatchIDTransporters::SaveDispatchIDs() {
    const std::string path = DispatchIDsFile();
    const std::optional<os::TFileStamp> stamp = os::FileStamp(path);
    if (!FSaved || FSaved->FileName() != path || stamp != FSavedStamp) {
        // Changed by something else (or never read): start from its content.
        FSaved.emplace(path);
        FSavedStamp = stamp;
        FAddAll = true;
        FExpireAll = true;
    }
    TVtIniFile& ini = *FSaved;
    const int32_t today = VtToday();
    // An ID unbound and bound again since the last save gets a new section
    // with today's date, as if each change had been saved at once.
    for (const std::string& id : FRemoved) ini.EraseSection(id);
    if (FAddAll) {
        for (auto& [id, entry] : FItems) AddSavedSection(ini, id, entry, today);
    } else {
        for (const std::string& id : FAdded) {
            const auto it = FItems.find(id);
            if (it != FItems.end()) AddSavedSection(ini, it->first, it->second, today);
        }
    }
    // Since the last full check every section names a registered ID saved
    // within the last two days, apart from those just erased: a full check
    // is needed only after a read, a clear, or on a new day.
    if (FExpireAll || today != FExpiryCheckedOn) {
        ExpireSavedSections(ini, today);
        FExpiryCheckedOn = today;
    }
    FAddAll = false;
    FExpireAll = false;
    FAdded.clear();
    FRemoved.clear();
    // On a failure the copy in memory keeps the changes (the file is as it
    // was, its stamp too), so the next save writes them.
    FSavedStamp = ini.UpdateFile(kDispatchIDsFileMode);
    ++FSavesWritten;
}

void TVtDispatchIDTransporters::ForEachTransporter(const std::function<void(TVtTransporter&)>& f) {
    for (auto& [id, e] : FItems)
        if (e.Transporter) f(*e.Transporter);
}

void TVtDispatchIDTransporters::ForEachUsedTransporter(const std::function<void(TVtTransporter&)>& f) {
    // Taken first: `f` may not change the list while it is walked.
    std::vector<TEntries::iterator> used;
    used.swap(FUsed);
    for (const TEntries::iterator& it : used) it->second.Used = false;
    for (const TEntries::iterator& it : used)
        if (it->second.Transporter) f(*it->second.Transporter);
}

}  // namespace vt
