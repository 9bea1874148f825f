#include "codec/VtPacket.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

#include "base/VtText.h"
#include "core/VtLogTexts.h"

namespace vt {
namespace {

// ---------------------------------------------------------------------------
// One zlib stream per thread and direction, reset for every packet. Setting
// up a fresh one costs more than handling a typical packet: a deflate state
// is some 256 KiB, an inflate state some 40 KiB (state and window), and
// memory set up and freed per packet goes back to the system and is faulted
// in again every time. A reset gives the same output as a fresh stream, and
// undoes whatever a failed packet left behind.

struct TDeflateCalls {
    static int Init(z_stream& zs) { return deflateInit(&zs, Z_DEFAULT_COMPRESSION); }
    static int Reset(z_stream& zs) { return deflateReset(&zs); }
    static void End(z_stream& zs) { deflateEnd(&zs); }
};

struct TInflateCalls {
    // Window bits 15 accept every zlib stream, whatever window its header names.
    static int Init(z_stream& zs) { return inflateInit(&zs); }
    static int Reset(z_stream& zs) { return inflateReset(&zs); }
    static void End(z_stream& zs) { inflateEnd(&zs); }
};

template <class TCalls>
class TThreadZStream {
public:
    TThreadZStream() = default;
    TThreadZStream(const TThreadZStream&) = delete;
    TThreadZStream& operator=(const TThreadZStream&) = delete;
    ~TThreadZStream() {
        if (FInitialized) TCalls::End(FZs);
    }

    // Makes the calling thread's stream ready for a new packet: set up on its
    // first use (a failed set-up is tried again on the next packet), reset
    // after that. Returns zlib's code; on Z_OK `zs` is the stream.
    static int Acquire(z_stream*& zs) {
        thread_local TThreadZStream stream;
        return stream.Ready(zs);
    }

private:
    int Ready(z_stream*& zs) {
        const int rc = FInitialized ? TCalls::Reset(FZs) : TCalls::Init(FZs);
        if (rc != Z_OK) return rc;
        FInitialized = true;
        // A reset keeps the buffer pointers: input a failed packet left
        // unread must not be taken for the next packet's.
        FZs.next_in = nullptr;
        FZs.avail_in = 0;
        FZs.next_out = nullptr;
        FZs.avail_out = 0;
        zs = &FZs;
        return Z_OK;
    }

    z_stream FZs{};
    bool FInitialized = false;
};

std::string CompressionFailed(int rc) { return "Compression failed (zlib error " + std::to_string(rc) + ")"; }

// First size of the output buffer: a power of two, so that doubling it lands
// exactly on VtMaxInflatedSize (also a power of two) and no buffer is ever
// allocated above that bound.
size_t InitialInflateCapacity(size_t compressedLength) {
    static_assert((VtMaxInflatedSize & (VtMaxInflatedSize - 1)) == 0);
    size_t cap = 1024;
    // Text packets typically shrink to a third or less.
    const size_t guess = compressedLength < VtMaxInflatedSize / 4 ? compressedLength * 4 : VtMaxInflatedSize;
    while (cap < guess) cap *= 2;
    return cap;
}

[[noreturn]] void ThrowCorrupt(const z_stream& zs, int rc) {
    if (rc == Z_NEED_DICT) throw EVtDecodeError(VtFormat(texts::CompressedPacketCorrupt, "preset dictionary required"));
    if (rc == Z_DATA_ERROR)
        throw EVtDecodeError(VtFormat(texts::CompressedPacketCorrupt, zs.msg != nullptr ? zs.msg : "invalid data"));
    throw EVtDecodeError(VtFormat(texts::CompressedPacketFailed, rc));
}

}  // namespace

std::string EncodeUtf8Packet(const TVantrelMessage& msg) {
    std::string packet;
    msg.AppendAsTransportPacket(packet);
    SanitizeUtf8InPlace(packet);
    return packet;
}

std::string EncodeCompressedPacket(const TVantrelMessage& msg) { return CompressPacketBytes(EncodeUtf8Packet(msg)); }

std::string CompressPacketBytes(std::string_view bytes) {
    z_stream* stream = nullptr;
    if (const int rc = TThreadZStream<TDeflateCalls>::Acquire(stream); rc != Z_OK)
        throw EVtDispatcherException(CompressionFailed(rc));
    if (bytes.size() > 0xFFFFFFFFu) throw EVtDispatcherException("Compression failed (packet too large)");
    z_stream& z = *stream;
    std::string out(deflateBound(&z, static_cast<uLong>(bytes.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    if (const int rc = deflate(&z, Z_FINISH); rc != Z_STREAM_END) throw EVtDispatcherException(CompressionFailed(rc));
    out.resize(z.total_out);
    return out;
}

std::string DecompressPacketBytes(const uint8_t* data, size_t length) {
    std::string out;
    if (length == 0) return out;

    z_stream* stream = nullptr;
    if (const int rc = TThreadZStream<TInflateCalls>::Acquire(stream); rc != Z_OK)
        throw EVtDecodeError(VtFormat(texts::CompressedPacketFailed, rc));
    z_stream& zs = *stream;

    // zlib counts input in unsigned int: a larger payload is fed in pieces.
    const uint8_t* nextIn = data;
    size_t inLeft = length;
    const auto refill = [&] {
        if (zs.avail_in != 0 || inLeft == 0) return;
        const size_t piece = std::min<size_t>(inLeft, UINT_MAX);
        zs.next_in = const_cast<Bytef*>(reinterpret_cast<const Bytef*>(nextIn));
        zs.avail_in = static_cast<uInt>(piece);
        nextIn += piece;
        inLeft -= piece;
    };

    // Inflates straight into `out`, doubling it when full. Once it has reached
    // the bound, one more byte of output (into `probe`) proves the packet too
    // large; the stream may still end there without one.
    out.resize(InitialInflateCapacity(length));
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    Bytef probe = 0;
    bool probing = false;
    for (;;) {
        if (zs.avail_out == 0) {
            const size_t used = out.size();
            if (used >= VtMaxInflatedSize) {
                probing = true;
                zs.next_out = &probe;
                zs.avail_out = 1;
            } else {
                out.resize(std::min(used * 2, VtMaxInflatedSize));
                zs.next_out = reinterpret_cast<Bytef*>(out.data() + used);
                zs.avail_out = static_cast<uInt>(out.size() - used);
            }
        }
        refill();
        const int rc = inflate(&zs, Z_NO_FLUSH);
        if (probing && zs.avail_out == 0)
            throw EVtDecodeError(VtFormat(texts::CompressedPacketTooLarge, VtMaxInflatedSize));
        if (rc == Z_STREAM_END) break;
        if (rc == Z_OK) continue;
        if (rc == Z_BUF_ERROR && zs.avail_in == 0 && inLeft == 0)
            throw EVtDecodeError(texts::CompressedPacketTruncated);
        ThrowCorrupt(zs, rc);
    }

    // Bytes after the end of the stream are refused rather than dropped: they
    // mean the payload is not what its sender meant it to be (two packets run
    // together, a framing error), and a packet must never be passed on
    // silently shortened or with something hidden behind it.
    if (const size_t trailing = zs.avail_in + inLeft; trailing != 0)
        throw EVtDecodeError(VtFormat(texts::CompressedPacketTrailingBytes, trailing));

    out.resize(probing ? out.size() : out.size() - zs.avail_out);
    return out;
}

std::string DecompressPacketText(const uint8_t* data, size_t length) {
    std::string text = DecompressPacketBytes(data, length);
    SanitizeUtf8InPlace(text);
    return text;
}

std::string GzipBytes(std::string_view bytes) {
    // Bodies are sent now and then, not per packet: a stream of its own.
    z_stream zs{};
    // 15 + 16: the largest window, with a gzip header and trailer.
    int rc = deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) throw EVtError(CompressionFailed(rc));
    std::string out(deflateBound(&zs, static_cast<uLong>(bytes.size())) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    zs.avail_in = static_cast<uInt>(bytes.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    rc = deflate(&zs, Z_FINISH);
    const size_t written = out.size() - zs.avail_out;
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) throw EVtError(CompressionFailed(rc));
    out.resize(written);
    return out;
}

}  // namespace vt
