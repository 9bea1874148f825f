// The UTF-8 and the compressed packet, writers and readers together.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "codec/VtPacket.h"
#include "support/MessageDump.h"

namespace vt {
namespace {

using namespace std::string_literals;

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

std::string Inflate(const std::string& z) { return DecompressPacketBytes(Bytes(z), z.size()); }

// Bytes that do not compress much, so that the output buffer has to grow.
std::string PseudoRandom(size_t n, uint32_t seed) {
    std::string s;
    s.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        s.push_back(static_cast<char>(seed >> 24));
    }
    return s;
}

TEST(CompressedPacketRoundTrip, MessagesReadBackAsTheirPlainPacket) {
    std::string longDetails;
    while (longDetails.size() < 1024 * 1024) longDetails += "Grüße € 😀 | \"quoted\" = line\r\n";
    struct Case {
        const char* What;
        std::string Text, Details;
    };
    const Case cases[] = {
        {"empty", "", ""},
        {"ordinary", "Order 4711 shipped", "two\r\nlines"},
        {"a megabyte of multibyte details", "big", longDetails},
        {"bad UTF-8 becomes U+FFFD", "bad \xFF byte", "cut \xC3"},
        {"NUL inside", "a\0b"s, "\0"s},
    };
    for (const Case& c : cases) {
        TVantrelMessage m;
        m.SetMsgType(1);
        m.SetDispatchID("OrderSvc");
        m.SetTimeStamp({45296789, 739000});
        m.SetMsgText(c.Text);
        m.SetDetails(c.Details);
        const std::string packet = EncodeUtf8Packet(m);
        const std::string z = EncodeCompressedPacket(m);
        EXPECT_LT(z.size(), packet.size() + 64) << c.What;
        EXPECT_EQ(Inflate(z), packet) << c.What;
        TVantrelMessage plain, inflated;
        plain.SetAsTransportPacket(packet);
        inflated.SetAsTransportPacket(DecompressPacketText(Bytes(z), z.size()));
        EXPECT_EQ(test::Dump(inflated), test::Dump(plain)) << c.What;
    }
}

TEST(CompressedPacketRoundTrip, BytesOfEverySizeAroundTheBufferSteps) {
    // The inflater starts from a buffer of a power of two and doubles it:
    // sizes on and around those steps, compressible and not.
    for (const size_t n : {size_t{0}, size_t{1}, size_t{1023}, size_t{1024}, size_t{1025}, size_t{4095}, size_t{4096},
                           size_t{4097}, size_t{65536}, size_t{65537}, size_t{1} << 20, (size_t{1} << 20) + 1}) {
        for (const bool random : {false, true}) {
            const std::string in = random ? PseudoRandom(n, static_cast<uint32_t>(n)) : std::string(n, 'x');
            EXPECT_EQ(Inflate(CompressPacketBytes(in)), in) << n << (random ? " random" : " repeated") << " bytes";
        }
    }
}

TEST(CompressedPacketRoundTrip, AReusedStreamWritesWhatAFreshOneWrites) {
    // Each thread keeps its zlib streams and resets them: what a thread
    // compresses after other packets (and after a refused one) must be what a
    // new thread compresses.
    const std::string in = "<BOM>1|OrderSvc|shipped<EOM>" + std::string(3000, 'y');
    std::string fresh;
    std::thread([&] { fresh = CompressPacketBytes(in); }).join();

    CompressPacketBytes(PseudoRandom(200000, 7));
    const std::string corrupt = "\x78\x9C\xFF\xFF\xFF\xFF"s;
    EXPECT_THROW(DecompressPacketBytes(Bytes(corrupt), corrupt.size()), EVtDecodeError);
    EXPECT_EQ(CompressPacketBytes(in), fresh);
    EXPECT_EQ(Inflate(fresh), in);
}

TEST(CompressedPacketRoundTrip, ConcurrentThreadsCompressAndInflateAlike) {
    const std::string expected = CompressPacketBytes(std::string(5000, 'q') + "end");
    std::vector<std::thread> threads;
    std::vector<int> failures(4, 0);
    for (size_t t = 0; t < failures.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                const std::string own = PseudoRandom(1000 + 37 * i, static_cast<uint32_t>(t * 1000 + i));
                if (Inflate(CompressPacketBytes(own)) != own) ++failures[t];
                if (CompressPacketBytes(std::string(5000, 'q') + "end") != expected) ++failures[t];
            }
        });
    }
    for (std::thread& th : threads) th.join();
    for (size_t t = 0; t < failures.size(); ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace vt
