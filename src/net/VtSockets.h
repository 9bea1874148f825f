#pragma once
// Opening and accepting sockets, for every server and client of the
// dispatcher and the viewer. Asio opens and accepts without close-on-exec;
// these do it with descriptors that no started program inherits.

#include "net/VtAsio.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/VtDispatcherGlobal.h"
#include "core/VtLogTexts.h"
#include "platform/VtOsDescriptors.h"

namespace vt {

// Opens `socket` (a socket or an acceptor that is not open) for `protocol`.
template <class Socket, class Protocol>
void OpenSocket(Socket& socket, const Protocol& protocol, asio::error_code& ec) {
    int error = 0;
    const int fd = os::NewSocket(protocol.family(), protocol.type(), protocol.protocol(), error);
    if (fd < 0) {
        ec = asio::error_code(error, asio::error::get_system_category());
        return;
    }
    socket.assign(protocol, fd, ec);
    if (ec) os::CloseDescriptor(fd);
}

// The same, throwing std::system_error.
template <class Socket, class Protocol>
void OpenSocket(Socket& socket, const Protocol& protocol) {
    asio::error_code ec;
    OpenSocket(socket, protocol, ec);
    if (ec) throw std::system_error(ec);
}

// How long accepting rests when the process or the system is out of
// descriptors or memory. The pending connection stays queued, so the
// listening socket stays readable and an accept at once would fail again:
// without the rest a server spins on a core for as long as that lasts.
inline constexpr std::chrono::milliseconds VtAcceptRetryInterval{100};

// What an accept loop tells its owner about a spell in which it cannot
// accept: once when it begins (with the error text) and once when a
// connection is accepted again. Both may be empty.
struct TVtAcceptReports {
    std::function<void(const std::string& error)> Paused;
    std::function<void()> Resumed;
};

// The reports of one of the dispatcher's servers, as dispatcher-log lines
// through `log` (which must outlive the server): an error when accepting
// stops, information when it works again.
inline TVtAcceptReports AcceptLogReports(const char* serverName,
                                         std::function<void(TLogMessageType, std::string_view)> log) {
    TVtAcceptReports r;
    r.Paused = [serverName, log](const std::string& error) {
        log(lmError, VtFormat(texts::AcceptPaused, serverName, error, static_cast<int>(VtAcceptRetryInterval.count())));
    };
    r.Resumed = [serverName, log] { log(lmInfo, VtFormat(texts::AcceptResumed, serverName)); };
    return r;
}

// Accepts the connections of a listening acceptor one after the other, on
// the acceptor's loop, and hands each socket (made on `socketIo`) to
// `accepted`. The owner calls Stop, on that loop or while it is not running,
// before it closes the acceptor; the loop's pending work then ends quietly.
template <class Protocol>
class TVtAcceptLoop {
public:
    using TAcceptor = asio::basic_socket_acceptor<Protocol>;
    using TSocket = asio::basic_stream_socket<Protocol>;

    TVtAcceptLoop(TAcceptor& acceptor, asio::io_context& socketIo, std::function<void(TSocket)> accepted,
                  TVtAcceptReports reports = {})
        : TVtAcceptLoop(
              acceptor, [&socketIo]() -> asio::any_io_executor { return socketIo.get_executor(); },
              std::move(accepted), std::move(reports)) {}
    // Each accepted socket runs on the executor `socketExecutor` gives for
    // it (a strand of its own, say).
    TVtAcceptLoop(TAcceptor& acceptor, std::function<asio::any_io_executor()> socketExecutor,
                  std::function<void(TSocket)> accepted, TVtAcceptReports reports = {})
        : FState(std::make_shared<TState>(acceptor, std::move(socketExecutor), std::move(accepted),
                                          std::move(reports))) {}
    ~TVtAcceptLoop() { Stop(); }
    TVtAcceptLoop(const TVtAcceptLoop&) = delete;
    TVtAcceptLoop& operator=(const TVtAcceptLoop&) = delete;

    // Throws std::system_error when the acceptor cannot be made non-blocking.
    void Start() {
        FState->Acceptor.non_blocking(true);
        FState->Proto = FState->Acceptor.local_endpoint().protocol();
        Wait(FState);
    }

    void Stop() {
        FState->Stopped = true;
        FState->Retry.cancel();
    }

private:
    struct TState {
        TState(TAcceptor& acceptor, std::function<asio::any_io_executor()> socketExecutor,
               std::function<void(TSocket)> accepted, TVtAcceptReports reports)
            : Acceptor(acceptor),
              SocketExecutor(std::move(socketExecutor)),
              Accepted(std::move(accepted)),
              Reports(std::move(reports)),
              Retry(acceptor.get_executor()) {}
        TAcceptor& Acceptor;
        const std::function<asio::any_io_executor()> SocketExecutor;
        const std::function<void(TSocket)> Accepted;
        const TVtAcceptReports Reports;
        asio::steady_timer Retry;
        std::optional<Protocol> Proto;  // of the accepted sockets
        bool Stopped = false;
        bool Paused = false;
    };

    // Waits until a connection is pending.
    static void Wait(const std::shared_ptr<TState>& s) {
        s->Acceptor.async_wait(asio::socket_base::wait_read, [s](const asio::error_code& ec) {
            if (s->Stopped || ec == asio::error::operation_aborted) return;
            if (ec)
                RestAfter(s, ec.message());
            else
                TakeOne(s);
        });
    }

    static void TakeOne(const std::shared_ptr<TState>& s) {
        int error = 0;
        const int fd = os::AcceptConnection(s->Acceptor.native_handle(), error);
        if (fd >= 0) {
            TSocket socket(s->SocketExecutor());
            asio::error_code ec;
            socket.assign(*s->Proto, fd, ec);
            if (ec) {
                os::CloseDescriptor(fd);
            } else {
                if (s->Paused) {
                    s->Paused = false;
                    if (s->Reports.Resumed) s->Reports.Resumed();
                }
                s->Accepted(std::move(socket));
            }
            if (!s->Stopped) Wait(s);
            return;
        }
        if (os::IsConnectionOnlyError(error)) {
            Wait(s);
            return;
        }
        // Out of descriptors or memory, or a failure of the listening socket
        // itself: both fail again at once.
        RestAfter(s, asio::error_code(error, asio::error::get_system_category()).message());
    }

    static void RestAfter(const std::shared_ptr<TState>& s, const std::string& error) {
        if (!s->Paused) {
            s->Paused = true;
            if (s->Reports.Paused) s->Reports.Paused(error);
        }
        s->Retry.expires_after(VtAcceptRetryInterval);
        s->Retry.async_wait([s](const asio::error_code& ec) {
            if (!ec && !s->Stopped) TakeOne(s);
        });
    }

    std::shared_ptr<TState> FState;
};

}  // namespace vt
