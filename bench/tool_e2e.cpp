// End-to-end throughput of the real dispatcher program: starts vtdispatcher
// with its folders in a temporary directory, registers a File destination,
// sends N UTF-8 packet frames of about 200 bytes over one TCP connection
// (pipelined, replies read concurrently) and reports messages per second
// until the last record is in the file; in the default mode and with
// KeepOpen=True. Then the same over UDP: messages per second and the share
// that arrived. "parallel": the same count over 16 connections at once
// (KeepOpen=True). "many": N connections (default 10000) opened and kept
// open, each sending one frame and reading its reply; the time until every
// reply came, and the dispatcher's threads and resident memory before and
// with all of them open.
//
//   vtbench_e2e [--count N] [--udp-count N] [--connections N]
//               [--only default|keepopen|udp|parallel|many]

#include "net/VtAsio.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "codec/VantrelMessageUtils.h"
#include "core/VantrelMessage.h"
#include "platform/VtOs.h"
#include "platform/VtOsProcess.h"

#ifndef VT_DISPATCHER_PATH
// The name handed to StartProcess as the program to run, unless the build defines the path.
#define VT_DISPATCHER_PATH "vtdispatcher"
#endif

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Most significant byte first: 0x00000102 becomes the bytes 00 00 01 02.
std::string BE32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>(v >> (8 * (3 - i)));
    return s;
}

// The same fixed fields for every message, so every record of a run has the same size.
vt::TVantrelMessage BenchMessage(int32_t type, const std::string& text) {
    vt::TVantrelMessage m;
    m.SetMsgType(type);
    m.SetDispatchID("{6F9619FF-8B86-D011-B42D-00CF4FC964FF}");
    m.SetMsgText(text);
    m.SetTimeStamp({43200000, 738900});
    m.SetProcessID(12345);
    m.SetThreadName("Main");
    m.SetAppName("OrderService");
    m.SetComputerName("SRV-APP-01");
    m.SetCategory("Shipping");
    return m;
}

// The system picks a free port for an acceptor on port 0; the acceptor closes at return and its
// port number is passed on to the dispatcher.
uint16_t FreePort() {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::tcp::v4(), 0));
    return a.local_endpoint().port();
}

// The same for UDP, with a socket bound to port 0.
uint16_t FreeUdpPort() {
    asio::io_context io;
    asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
    return s.local_endpoint().port();
}

// Runs the dispatcher as a child process with its common, user and runtime folders under Root, so
// each run starts from empty folders; the destructor sends TERM and waits up to 30 seconds.
struct TDispatcher {
    fs::path Root;
    uint16_t Tcp = 0, Udp = 0;
    int32_t Pid = 0;

    explicit TDispatcher(const fs::path& root) : Root(root) {
        Tcp = FreePort();
        Udp = FreeUdpPort();
        vt::os::TProcessOptions o;
        o.Env = {{"VANTREL_COMMON_DATA_DIR", (root / "common/").string()},
                 {"VANTREL_USER_DATA_DIR", (root / "user/").string()},
                 {"VANTREL_RUNTIME_DIR", (root / "run/").string()}};
        // The child's standard error goes to a log file in the run's root.
        o.StderrFile = (root / "dispatcher.log").string();
        Pid = vt::os::StartProcess({VT_DISPATCHER_PATH, "-TCPPort=" + std::to_string(Tcp),
                                    "-UDPPort=" + std::to_string(Udp)},
                                   o);
        // Wait until it accepts connections.
        for (int i = 0; i < 500; ++i) {
            // Up to 500 connect attempts 10 ms apart, about 5 seconds, before the bench exits with
            // code 1; each probe socket closes at the end of its loop pass.
            asio::io_context io;
            asio::ip::tcp::socket s(io);
            asio::error_code ec;
            s.connect({asio::ip::make_address("127.0.0.1"), Tcp}, ec);
            if (!ec) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::fprintf(stderr, "vtdispatcher did not start\n");
        std::exit(1);
    }
    ~TDispatcher() {
        vt::os::SignalProcess(Pid, "TERM");
        vt::os::WaitProcess(Pid, std::chrono::seconds(30));
    }
};

// Any error, such as a file not yet created, reads as size 0, so the waiting loops simply keep
// polling.
uintmax_t FileSize(const fs::path& p) {
    std::error_code ec;
    const uintmax_t n = fs::file_size(p, ec);
    return ec ? 0 : n;
}

// The same layout as the in-process frames: format code, length, then packet.
std::string Frame(const std::string& packet) {
    return BE32(vt::vmfUTF8Packet) + BE32(static_cast<uint32_t>(packet.size())) + packet;
}

// Binds the bench's dispatch ID to the file, and waits for the answer.
void RegisterFile(uint16_t port, const fs::path& file, const std::string& options) {
    // A connection of its own for the registration; reading the 4-byte reply makes sure the frame
    // was answered before any payload is sent. The reply's content is not checked.
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(s, asio::buffer(Frame(BenchMessage(vt::vmtRegister, "File[Path=" + file.string() + options + "]")
                                          .AsTransportPacket())));
    char reply[4];
    asio::read(s, asio::buffer(reply));
}

// Reads the 4-byte replies to `count` frames, or until the connection
// ends; returns how many came.
long ReadReplies(asio::ip::tcp::socket& s, long count) {
    // Counts bytes, not reads, because a reply can be split over reads; bytes / 4 gives whole
    // replies. An error or end of stream ends the loop early.
    std::vector<char> buf(1 << 16);
    long bytes = 0;
    while (bytes < count * 4) {
        asio::error_code ec;
        const size_t n = s.read_some(asio::buffer(buf), ec);
        if (ec) break;
        bytes += static_cast<long>(n);
    }
    return bytes / 4;
}

double RunTcp(const fs::path& root, const std::string& options, long count) {
    TDispatcher d(root);
    const fs::path file = root / "bench.vtl";
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), d.Tcp});
    s.set_option(asio::ip::tcp::no_delay(true));
    // The registration goes over the same connection that then carries the payload, and its reply
    // is read before the reader thread starts, so that thread sees payload replies only.
    asio::write(s, asio::buffer(Frame(BenchMessage(vt::vmtRegister, "File[Path=" + file.string() + options + "]")
                                          .AsTransportPacket())));
    char reply[4];
    asio::read(s, asio::buffer(reply));

    const std::string packet =
        BenchMessage(0, "Order 4711 shipped to the warehouse in Hamburg; 12 items, 3 parcels").AsTransportPacket();
    const std::string frame = Frame(packet);
    // count × (packet + 8) bytes: 1000000 messages with a 200-byte packet mean 208,000,000 bytes.
    const uintmax_t expected = static_cast<uintmax_t>(count) * (packet.size() + 8);
    constexpr long kFramesPerWrite = 500;
    std::string chunk;
    // 500 frames joined for one write; the last write of a run may use only part of the chunk.
    for (long i = 0; i < kFramesPerWrite; ++i) chunk += frame;

    std::atomic<long> replies{0};
    // Timing starts before the reader thread starts and ends only once the file holds every
    // record, so the rate covers both the replies and the writing.
    const auto start = Clock::now();
    std::thread reader([&] { replies = ReadReplies(s, count); });
    long sent = 0;
    while (sent < count) {
        // With a count of 1200 the writes carry 500, 500 and 200 frames.
        const long n = std::min(kFramesPerWrite, count - sent);
        asio::write(s, asio::buffer(chunk.data(), static_cast<size_t>(n) * frame.size()));
        sent += n;
    }
    reader.join();
    while (FileSize(file) < expected) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // A shortfall is only reported; the rate is still computed from count.
    if (replies != count) std::fprintf(stderr, "only %ld replies\n", replies.load());
    return static_cast<double>(count) / seconds;
}

void RunUdp(const fs::path& root, long count) {
    TDispatcher d(root);
    const fs::path file = root / "udp.vtl";
    RegisterFile(d.Tcp, file, ";KeepOpen=True");
    const std::string packet =
        BenchMessage(0, "Order 4711 shipped to the warehouse in Hamburg; 12 items, 3 parcels").AsTransportPacket();
    const std::string b64 = vt::EncodeBase64Packet(packet);
    // A fixed header and the length of the base64 text, followed by the text itself.
    const std::string datagram = "<MSG>2130706436&" + std::to_string(b64.size()) + "<DTL>" + b64;
    const uintmax_t recordSize = packet.size() + 8;

    asio::io_context io;
    asio::ip::udp::socket s(io, asio::ip::udp::v4());
    const asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), d.Udp);
    const auto start = Clock::now();
    // Datagrams are sent back to back with no pacing; any that do not reach the file show up in
    // the arrived share.
    for (long i = 0; i < count; ++i) s.send_to(asio::buffer(datagram), to);
    // Wait until the file stops growing.
    uintmax_t last = 0;
    auto lastChange = Clock::now();
    // The wait ends after a full second with no growth, or as soon as the file holds a record for
    // every datagram sent.
    for (;;) {
        const uintmax_t now = FileSize(file);
        if (now != last) {
            last = now;
            lastChange = Clock::now();
        } else if (Clock::now() - lastChange > std::chrono::seconds(1) || now >= recordSize * static_cast<uintmax_t>(count)) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Measured to the last growth, so the idle second that ends the wait is not counted.
    const double seconds = std::chrono::duration<double>(lastChange - start).count();
    // Whole records in the file: 41,600,000 bytes at 208 bytes per record mean 200000 arrived.
    const long arrived = static_cast<long>(last / recordSize);
    std::printf("UDP, KeepOpen=True:      %10.0f messages/s arrived (%ld of %ld sent, %.1f %%)\n",
                static_cast<double>(arrived) / seconds, arrived, count, 100.0 * static_cast<double>(arrived) / static_cast<double>(count));
}


// "Threads" and "VmRSS" (KiB) of a process, from /proc.
std::pair<long, long> ThreadsAndRss(int32_t pid) {
    // A missing file leaves both values 0; atol skips the blanks after the prefix and stops at the
    // unit that follows the number.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    long threads = 0, rss = 0;
    while (std::getline(in, line)) {
        if (line.rfind("Threads:", 0) == 0) threads = std::atol(line.c_str() + 8);
        if (line.rfind("VmRSS:", 0) == 0) rss = std::atol(line.c_str() + 6);
    }
    return {threads, rss};
}

void RunParallel(const fs::path& root, long count, int connections) {
    TDispatcher d(root);
    const fs::path file = root / "parallel.vtl";
    RegisterFile(d.Tcp, file, ";KeepOpen=True");
    const std::string packet =
        BenchMessage(0, "Order 4711 shipped to the warehouse in Hamburg; 12 items, 3 parcels").AsTransportPacket();
    const std::string frame = Frame(packet);
    // The count is split evenly and the remainder dropped: 1000000 over 16 gives 62500 each, and
    // 1000001 also sends 1000000.
    const long each = count / connections;
    const uintmax_t expected = static_cast<uintmax_t>(each * connections) * (packet.size() + 8);
    constexpr long kFramesPerWrite = 500;
    std::string chunk;
    for (long i = 0; i < kFramesPerWrite; ++i) chunk += frame;

    std::vector<std::thread> senders;
    std::atomic<long> replies{0};
    const auto start = Clock::now();
    for (int c = 0; c < connections; ++c) {
        // Each sender thread has its own io_context, socket and reader thread; the chunk is only
        // read and the reply counts are added to an atomic.
        senders.emplace_back([&] {
            asio::io_context io;
            asio::ip::tcp::socket s(io);
            s.connect({asio::ip::make_address("127.0.0.1"), d.Tcp});
            std::thread reader([&] { replies += ReadReplies(s, each); });
            long sent = 0;
            while (sent < each) {
                const long n = std::min(kFramesPerWrite, each - sent);
                asio::write(s, asio::buffer(chunk.data(), static_cast<size_t>(n) * frame.size()));
                sent += n;
            }
            reader.join();
        });
    }
    // Only after all senders have joined does the wait for the file start.
    for (std::thread& t : senders) t.join();
    while (FileSize(file) < expected) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("TCP, %d connections, KeepOpen=True: %10.0f messages/s (%ld messages, %ld replies)\n", connections,
                static_cast<double>(each * connections) / seconds, each * connections, replies.load());
}

void RunMany(const fs::path& root, int connections) {
    // Each connection is a descriptor here too.
    (void)vt::os::RaiseOpenFileLimit();
    TDispatcher d(root);
    const fs::path file = root / "many.vtl";
    RegisterFile(d.Tcp, file, ";KeepOpen=True");
    const std::string packet = BenchMessage(0, "one message from each of many connections").AsTransportPacket();
    const std::string frame = Frame(packet);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The baseline is read after a 200 ms pause that follows the registration.
    const auto [threadsBefore, rssBefore] = ThreadsAndRss(d.Pid);

    asio::io_context io;
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> sockets;
    // Sized before any read starts and not resized afterwards, so the buffers handed to async_read
    // keep their addresses.
    std::vector<std::array<char, 4>> answers(static_cast<size_t>(connections));
    long replied = 0, failed = 0;
    const auto start = Clock::now();
    for (int i = 0; i < connections; ++i) {
        // Held by pointer so each socket object stays at the same address as the vector grows,
        // while its pending operations still refer to it.
        auto s = std::make_unique<asio::ip::tcp::socket>(io);
        asio::error_code ec;
        s->connect({asio::ip::make_address("127.0.0.1"), d.Tcp}, ec);
        if (ec) {
            ++failed;
            continue;
        }
        // Write completion is ignored; each connection is counted once, in its read handler, as
        // failed on error or replied otherwise, and failed connects count as failed too.
        asio::async_write(*s, asio::buffer(frame), [](const asio::error_code&, size_t) {});
        asio::async_read(*s, asio::buffer(answers[static_cast<size_t>(i)]),
                         [&](const asio::error_code& e, size_t) { (e ? failed : replied) += 1; });
        sockets.push_back(std::move(s));
        // Keep the replies flowing while connecting; a loop that ran out of
        // work stops, and would not run the later connections' handlers.
        io.poll();
        if (io.stopped()) io.restart();
    }
    // Runs the handlers still pending for up to 120 seconds; it returns earlier once no work is
    // left.
    io.run_for(std::chrono::seconds(120));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Sampled while every socket is still open; they close only when sockets is destroyed at the
    // end of the function.
    const auto [threadsOpen, rssOpen] = ThreadsAndRss(d.Pid);
    // Waits for a record per reply, but no longer than 150 seconds after the start.
    while (FileSize(file) < static_cast<uintmax_t>(replied) * (packet.size() + 8) &&
           Clock::now() - start < std::chrono::seconds(150))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The memory per connection divides by the requested count, including connections that failed.
    std::printf("TCP, %d connections open: %ld replies in %.2f s (%ld failed); dispatcher threads %ld -> %ld, "
                "RSS %ld -> %ld KiB (%.1f KiB per connection)\n",
                connections, replied, seconds, failed, threadsBefore, threadsOpen, rssBefore, rssOpen,
                static_cast<double>(rssOpen - rssBefore) / connections);
}

}  // namespace

int main(int argc, char** argv) {
    long count = 1000000, udpCount = 200000;
    int connections = 10000;
    std::string only;  // one case alone: default, keepopen, udp, parallel or many
    // Arguments are read in flag-value pairs; an unknown flag is skipped together with the word
    // after it, and a flag in last place with no value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--count") == 0) count = std::atol(argv[i + 1]);
        if (std::strcmp(argv[i], "--udp-count") == 0) udpCount = std::atol(argv[i + 1]);
        if (std::strcmp(argv[i], "--only") == 0) only = argv[i + 1];
        if (std::strcmp(argv[i], "--connections") == 0) connections = std::atoi(argv[i + 1]);
    }
    // The folder is named after this process's ID, so two benches running at once use different
    // folders.
    const fs::path root = fs::temp_directory_path() / ("vt-bench-e2e-" + std::to_string(vt::os::CurrentProcessId()));
    // Each mode starts from an emptied root; with --only set to an unknown name no mode runs.
    for (const char* mode : {"default", "keepopen", "udp", "parallel", "many"}) {
        if (!only.empty() && only != mode) continue;
        std::error_code ec;
        fs::remove_all(root, ec);
        fs::create_directories(root);
        if (std::strcmp(mode, "default") == 0) {
            std::printf("TCP, default mode:       %10.0f messages/s (%ld messages)\n", RunTcp(root, "", count), count);
        } else if (std::strcmp(mode, "keepopen") == 0) {
            std::printf("TCP, KeepOpen=True:      %10.0f messages/s (%ld messages)\n",
                        RunTcp(root, ";KeepOpen=True", count), count);
        } else if (std::strcmp(mode, "udp") == 0) {
            RunUdp(root, udpCount);
        } else if (std::strcmp(mode, "parallel") == 0) {
            // The parallel case always uses 16 connections, whatever --connections says.
            RunParallel(root, count, 16);
        } else {
            RunMany(root, connections);
        }
        // Flushing after each mode makes its result line appear at once even when output goes to a
        // pipe.
        std::fflush(stdout);
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
