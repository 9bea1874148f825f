#pragma once
// The destination "Viewer": hands each message to the live viewer program.
//
// The viewer listens on the local socket "<runtime folder>/VtLiveViewer.sock"
// and speaks the framing of the dispatcher's own local channel: a packet is
// the format code (0x7F000004, the UTF-8 transport packet) and the payload
// length, both 32-bit little-endian, then the packet text; the viewer answers
// every packet with a 32-bit word once it has shown it. The open connection
// is what the transporter remembers between messages: when it has gone stale
// (the viewer ended), the next message looks for the viewer again and, when
// none is listening, starts the program and waits until it listens.
//
// Every Viewer destination of the process shares one connection to the one
// viewer: a connection holds a socket and an event loop of its own, and
// senders that register many dispatch IDs (the bindings are saved, so they
// come back after a restart) would otherwise fill the descriptor table.
//
// The dispatch thread blocks while a message is delivered, so every wait has
// a bound: connecting, sending with the reply, and the start of the program.
// A viewer that does not answer within the bound costs that message and its
// connection; a viewer that cannot be reached simply does not get the
// message. Only a program that cannot be found or started (or ends, or does
// not listen within the bound) is reported: one Warning per binding when its
// messages begin to fail that way, and another only after one of its
// messages has reached a viewer since. Each message of a failing spell still
// tries again, so a viewer that becomes available is picked up at once.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "net/VtStreamLink.h"
#include "transporters/VtTransporters.h"

namespace vt {

class TVtViewerConnection;

// The bounds of the viewer's waits, process-wide (tests shorten them).
struct TVtLiveViewerTimeouts {
    std::chrono::milliseconds Connect{10000};  // one connection attempt
    std::chrono::milliseconds Reply{10000};    // writing a packet and reading its answer
    std::chrono::milliseconds Start{10000};    // a started program until its socket accepts
};

class TVtLiveViewerTransporter : public TVtTransporter {
public:
    TVtLiveViewerTransporter();
    ~TVtLiveViewerTransporter() override;

    static const TVtTransporterClass& Class();
    static const TVtOptionTable& Options();
    const TVtTransporterClass& TransporterClass() const override { return Class(); }

    // Opens a new connection to the viewer's socket, dropping the earlier
    // one that every Viewer destination shares; true when a viewer accepted
    // it.
    virtual bool FindViewerWindow();
    // Starts the viewer program (the installed one, else "vtliveviewer"
    // from PATH) and waits until its socket accepts connections or the
    // program ends. False when it could not be started or did not come up;
    // LastStartFailure then holds the dispatcher-log line saying why.
    virtual bool StartLiveViewer();
    const std::string& LastStartFailure() const { return FStartFailure; }
    // Whether the shared connection is still open and the viewer has not
    // closed its end.
    bool IsViewerConnected();

    // The path of the viewer's socket; "" when the runtime folder cannot be had.
    static std::string ViewerSocketPath();

    // Collects the viewers this process started that have ended since. A
    // viewer outlives the destination that started it, so the host calls
    // this when a child process ends; otherwise each ended viewer would stay
    // behind as a zombie until the dispatcher exits.
    static void CollectEndedViewers();

    static TVtLiveViewerTimeouts Timeouts();
    static void SetTimeouts(const TVtLiveViewerTimeouts& value);

protected:
    // Delivers one message: finds the viewer (starting it when none
    // listens), sends the packet and waits for the answer. A message that
    // cannot be delivered is dropped without a report.
    void DeliverMessage(TVantrelMessage& msg) override;
    // Drops the shared connection: the next message starts afresh.
    std::optional<std::string> DeliveryFailed(const std::exception& error) override;

private:
    // The "window handle": the connection to the viewer, shared by every
    // Viewer destination and closed when the last of them goes.
    std::shared_ptr<TVtViewerConnection> FViewer;
    std::string FPacket;                   // packet text being sent
    std::string FStartFailure;             // why the last start failed; "" after a success
    bool FStartFailureReported = false;    // the current spell of failures was logged
};

}  // namespace vt
