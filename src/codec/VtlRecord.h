#pragma once
// The record of a ".vtl" log file. A file has no header and is a sequence of
// records, each a 32-bit little-endian format code (vmfUTF8Packet or
// vmfCompressedPacket), a 32-bit little-endian payload length and the
// payload: a message's transport packet, plain or compressed with zlib. The
// codes are the ones the receivers accept for the same payloads.
//
// The File destination writes records with TVtlRecordWriter; TVtlReader
// (VtlReader.h) reads them back.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/VantrelMessage.h"

namespace vt {

inline constexpr size_t VtlRecordHeaderSize = 8;
// A reader takes no record longer than this: a larger length is corrupt.
inline constexpr uint32_t VtlMaxRecordSize = 64u * 1024 * 1024;

struct TVtlRecordHeader {
    uint32_t Code = 0;
    uint32_t Length = 0;  // of the payload
};

// The header at `p`, which must hold VtlRecordHeaderSize bytes.
TVtlRecordHeader GetVtlRecordHeader(const char* p);
// Only the code: the first 4 bytes at `p` are enough.
uint32_t GetVtlRecordCode(const char* p);
// Whether a record may carry this code.
bool IsVtlRecordCode(uint32_t code);
// "unknown record code 0x7F000003": what a reader reports for another code.
std::string VtlUnknownCodeText(uint32_t code);

// How many bytes at the start of `bytes` are whole records (header and
// payload); the codes are not checked.
size_t VtlWholeRecordsSize(std::string_view bytes);

// Appends one record holding `packet`, plain or compressed; returns the
// record's size in bytes.
size_t AppendVtlRecord(std::string& out, std::string_view packet, bool compressed);

// Writes records for messages into a buffer. A plain packet goes straight
// into the buffer; a compressed one passes through a scratch buffer that
// the writer keeps between messages.
class TVtlRecordWriter {
public:
    // Appends one record holding the message's transport packet; returns
    // the record's size in bytes. When the packet cannot be made, `out` is
    // left as it was and the error is raised.
    size_t Append(std::string& out, const TVantrelMessage& msg, bool compressed);

private:
    std::string FPacket;
};

// A record as read from a file.
struct TVtlRecord {
    uint64_t Offset = 0;  // of the record's first byte in the file
    uint32_t Code = 0;
    std::string Payload;
};

// Decodes one record's packet into a message. Throws EVtError (the packet
// cannot be inflated, or a value in it cannot be stored) with a readable text.
TVantrelMessage DecodeVtlRecord(const TVtlRecord& record);

}  // namespace vt
