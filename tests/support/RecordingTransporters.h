#pragma once
// Transporter classes for tests, independent of the real destinations.
//
//   "Plain"   TRecordingTransporter: no required option (like the viewer);
//             options Label (text), Level (integer), Packed (Boolean, the
//             inherited Compressed flag), StampID (text: written into each
//             message's dispatch ID before it is recorded) and Fail (Boolean:
//             sending, QueueEmptied and CloseFiles raise an error, which
//             reaches the caller).
//   "Target"  TTargetTransporter: everything of "Plain", plus Target (text),
//             Retries (integer) and Append (Boolean); its options must
//             mention "TARGET".
//
// Every option setter, send, flush and destruction is written to one journal,
// so that tests see the order of everything that happened.

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/VtErrors.h"
#include "core/VantrelMessage.h"
#include "transporters/VtTransporters.h"

namespace vt::test {

inline constexpr const char* kTargetMissing = "Invalid Destination: Target option not specified in destination \"%s\"";

// What the recording transporters did, in order. Tests clear it first.
inline std::vector<std::string>& TransporterJournal() {
    static std::vector<std::string> journal;
    return journal;
}

// The class table a test list creates its transporters from (below).
inline std::span<const TVtTransporterClass> TestTransporterClasses();

class TRecordingTransporter : public TVtTransporter {
public:
    ~TRecordingTransporter() override { Note("destroy"); }

    const TVtTransporterClass& TransporterClass() const override { return TestTransporterClasses()[0]; }

    static const TVtOptionTable& Table() {
        static const TVtOptionDef defs[] = {
            {"Label", TVtOptionType::Text, "", "A text", &SetLabel},
            {"Level", TVtOptionType::Integer, "0", "A number", &SetLevel},
            {"Packed", TVtOptionType::Boolean, "False", "The compressed flag", &SetPacked},
            {"StampID", TVtOptionType::Text, "", "Dispatch ID written into each message", &SetStampID},
            {"Fail", TVtOptionType::Boolean, "False", "Raise on every send", &SetFail},
        };
        // The base class publishes no options of its own.
        static const TVtOptionTable table{defs, nullptr};
        return table;
    }

    void DeliverMessage(TVantrelMessage& msg) override {
        if (!FStampID.empty()) msg.SetDispatchID(FStampID);
        Note("send " + msg.MsgText() + " as " + msg.DispatchID());
        if (FFail) throw EVtDispatcherException("send failed in " + Name());
    }
    void QueueEmptied() override {
        Note("emptied");
        if (FFail) throw EVtDispatcherException("flush failed in " + Name());
    }
    void CloseFiles() override {
        Note("close");
        if (FFail) throw EVtDispatcherException("close failed in " + Name());
    }

    // The destination with its options, and its label when it has one.
    std::string Name() const {
        std::string n = GetDestinationDetails();
        if (!FLabel.empty()) n += "(" + FLabel + ")";
        return n;
    }

    std::string FLabel;
    int32_t FLevel = 0;
    std::string FStampID;
    bool FFail = false;

protected:
    void Note(const std::string& what) const { TransporterJournal().push_back(Name() + ": " + what); }

private:
    static TRecordingTransporter& Self(TVtTransporter& t) { return static_cast<TRecordingTransporter&>(t); }
    static void SetLabel(TVtTransporter& t, const TVtOptionValue& v) {
        Self(t).FLabel = std::string(v.Text);
        Self(t).Note("Label=" + std::string(v.Text));
    }
    static void SetLevel(TVtTransporter& t, const TVtOptionValue& v) {
        Self(t).FLevel = v.Int;
        Self(t).Note("Level=" + std::to_string(v.Int));
    }
    static void SetPacked(TVtTransporter& t, const TVtOptionValue& v) {
        Self(t).FCompressed = v.Bool;
        Self(t).Note(std::string("Packed=") + (v.Bool ? "1" : "0"));
    }
    static void SetStampID(TVtTransporter& t, const TVtOptionValue& v) { Self(t).FStampID = std::string(v.Text); }
    static void SetFail(TVtTransporter& t, const TVtOptionValue& v) { Self(t).FFail = v.Bool; }
};

class TTargetTransporter : public TRecordingTransporter {
public:
    const TVtTransporterClass& TransporterClass() const override { return TestTransporterClasses()[1]; }
    void SetOptions(const std::string& text) override { SetOptionsRequiring(text, "TARGET", kTargetMissing); }

    static const TVtOptionTable& Table() {
        static const TVtOptionDef defs[] = {
            {"Target", TVtOptionType::Text, "", "Where to", &SetTarget},
            {"Retries", TVtOptionType::Integer, "0", "How often", &SetRetries},
            {"Append", TVtOptionType::Boolean, "False", "Whether to append", &SetAppend},
        };
        static const TVtOptionTable table{defs, &TRecordingTransporter::Table()};
        return table;
    }

    std::string FTarget;
    int32_t FRetries = 0;
    bool FAppend = false;

private:
    static TTargetTransporter& Self(TVtTransporter& t) { return static_cast<TTargetTransporter&>(t); }
    static void SetTarget(TVtTransporter& t, const TVtOptionValue& v) {
        Self(t).FTarget = std::string(v.Text);
        Self(t).Note("Target=" + std::string(v.Text));
    }
    static void SetRetries(TVtTransporter& t, const TVtOptionValue& v) {
        Self(t).FRetries = v.Int;
        Self(t).Note("Retries=" + std::to_string(v.Int));
    }
    static void SetAppend(TVtTransporter& t, const TVtOptionValue& v) {
        Self(t).FAppend = v.Bool;
        Self(t).Note(std::string("Append=") + (v.Bool ? "1" : "0"));
    }
};

template <class T>
std::unique_ptr<TVtTransporter> MakeTransporter() {
    return std::make_unique<T>();
}

// Errors of a send reach the caller (the records' default).
inline std::span<const TVtTransporterClass> TestTransporterClasses() {
    static const TVtTransporterClass classes[] = {
        {"Plain", &MakeTransporter<TRecordingTransporter>, &TRecordingTransporter::Table(), "Records"},
        {"Target", &MakeTransporter<TTargetTransporter>, &TTargetTransporter::Table(), "Records, needs Target"},
    };
    return classes;
}

}  // namespace vt::test
