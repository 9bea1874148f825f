#pragma once
// The transporter list: turns a destination string such as
// `Viewer,File[Path=$(Logs)/app.vtl;MaxSize=1024]` into one transporter per
// destination, owns them, and hands every message to each in turn. A list is
// itself a transporter, so the dispatch thread treats both alike.
//
// Destination string grammar: destinations separated by "," at bracket depth
// 0; each a name, optionally followed by its options in square brackets.
// Brackets nest, so an option value may itself be a destination string.
// `Alias[Name=X]` as the first destination stands for the string kept under
// key "DestinationDetails" of section X in "VtDispatcher.ini".

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transporters/VtTransporters.h"

namespace vt {

// One destination taken off the front of a destination string.
struct TVtDestination {
    std::string Name;     // blanks around it removed
    std::string Options;  // the text between the outermost brackets
};

// Takes the next destination off the front of `rest` and leaves in `rest` the
// text after the "," that ended it (empty at the end of the text). Every
// character outside the brackets belongs to the name, so `File[P=x]y` gives
// the name `File]y`; one "]" at the very end of the name is dropped before the
// blanks are trimmed (`File [P=x]` gives `File`, `File[P=x] ` gives `File]`).
TVtDestination ExtractNextDestination(std::string_view& rest);

// The destination string with an alias replaced by its value. Only a first
// destination named exactly "Alias" whose options begin with "NAME=" (any
// case) is an alias, and only when "VtDispatcher.ini" exists in the
// dispatcher's data folder; the file is read afresh on every call. The
// value replaces the whole string; a missing section or key gives
// "Unknown Alias". Otherwise the text comes back unchanged. Throws
// EVtFileError when the file exists but cannot be read.
std::string ResolveAlias(std::string_view text);

class TVtTransporterList : public TVtTransporter {
public:
    static constexpr std::string_view ClassDestinationName = "TransporterList";

    // An empty list that creates transporters from TransporterClasses().
    TVtTransporterList();
    // An empty list that creates transporters from the given classes; the
    // table must outlive the list.
    explicit TVtTransporterList(std::span<const TVtTransporterClass> classes);
    // Destroys the transporters still in the list, in list order.
    ~TVtTransporterList() override;

    // A list's record: not among TransporterClasses(); no options; an error
    // that a transporter lets escape reaches the caller.
    static const TVtTransporterClass& Class();
    const TVtTransporterClass& TransporterClass() const override { return Class(); }

    // The destination string after alias resolution.
    std::string GetDestinationDetails() const override { return FDestinationDetails; }
    // Resolves an alias, then creates and configures one transporter per
    // destination. Unknown and invalid destinations are reported and left
    // out; the list is invalid when none is left (an empty string included).
    // Transporters of an earlier call are destroyed first.
    void SetDestinationDetails(const std::string& text) override;

    // Passed on to every transporter; when one raises an error the others are
    // still called, and the first error is raised afterwards.
    void QueueEmptied() override;
    void CloseFiles() override;

    // Whether destinations whose class delivers through a lane of its own
    // are created behind one (TVtLaneTransporter); off unless set, so that a
    // list used on its own delivers as it is called.
    void SetDeliveryLanes(bool on) { FDeliveryLanes = on; }

    // Asked about every destination once its options are applied (before
    // any lane is put in front of it): false leaves it out as invalid. The
    // check logs its own reason as an error.
    using TDestinationCheck = std::function<bool(const TVtTransporter&)>;
    void SetDestinationCheck(TDestinationCheck check) { FCheck = std::move(check); }

    // The most destinations one string may hold; a longer string is invalid
    // as a whole and nothing of it is created.
    static constexpr int MaxDestinations = 32;

    const std::string& DispatchID() const { return FDispatchID; }
    void SetDispatchID(std::string id) { FDispatchID = std::move(id); }

    int Count() const { return static_cast<int>(FList.size()); }
    // The transporter at a zero-based index; EVtDispatcherException "Error
    // retrieving TVtTransporter" outside 0 .. Count - 1.
    TVtTransporter& Transporter(int idx) const;

    // Appends a transporter, which the list then owns; returns its index.
    int Add(std::unique_ptr<TVtTransporter> transporter);
    // Takes the first occurrence out of the list and hands it back to the
    // caller undestroyed; nullptr when it is not in the list.
    std::unique_ptr<TVtTransporter> Remove(const TVtTransporter* transporter);
    // Takes the transporter at `idx` out of the list (for the registry, which
    // keeps a single transporter by itself). Same range error as Transporter.
    std::unique_ptr<TVtTransporter> TakeTransporter(int idx);
    // Takes every transporter out of the list and hands them back, in list
    // order, undestroyed.
    std::vector<std::unique_ptr<TVtTransporter>> Clear();

protected:
    // Hands the message to every transporter in list order. An error that a
    // transporter lets escape ends the loop and reaches the caller.
    void DeliverMessage(TVantrelMessage& msg) override;

private:
    void CheckIndex(int idx) const;
    void DestroyAll();

    std::span<const TVtTransporterClass> FClasses;
    std::vector<std::unique_ptr<TVtTransporter>> FList;
    TDestinationCheck FCheck;
    // The list's own destination string; the inherited field of the same
    // name is left as it is and unused.
    std::string FDestinationDetails;
    std::string FDispatchID;
    bool FDeliveryLanes = false;
};

}  // namespace vt
