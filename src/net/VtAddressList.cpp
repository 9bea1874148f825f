/*
 * Parses the operator's comma-separated address lists into byte ranges and answers whether a peer
 * address lies in one of them. Parse splits the text and hands each item to ParseRange, which
 * reduces IPv4-mapped IPv6 to IPv4 and settles the prefix length. Contains reduces the peer the
 * same way through ReadAddress and compares it with every stored range through Matches.
 * IsOwnMachineAddress uses ReadAddress too, so the mapped and plain forms of an interface address
 * compare equal.
 */
#include "net/VtAddressList.h"

#include <charconv>

#include "base/VtText.h"
#include "net/VtAsio.h"
#include "platform/VtOsInterfaces.h"

namespace vt {

namespace {

// The address as IPv4 when it is IPv4 or IPv4-mapped IPv6; nullopt when the
// text is no address.
std::optional<asio::ip::address> ReadAddress(std::string_view text) {
    asio::error_code ec;
    asio::ip::address a = asio::ip::make_address(std::string(text), ec);
    if (ec) return std::nullopt;
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a;
}

}  // namespace

std::optional<TVtAddressList::TRange> TVtAddressList::ParseRange(std::string_view item) {
    std::string_view addressText = item;
    std::optional<int> prefix;
    // Without a slash the prefix stays unset and becomes the full width below (32 or 128), so a
    // bare address is a one-host range.
    if (const size_t slash = item.find('/'); slash != std::string_view::npos) {
        addressText = item.substr(0, slash);
        const std::string_view bits = item.substr(slash + 1);
        int value = -1;
        const auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), value);
        // from_chars must consume every character, so "/", "/8x" and "/+8" are refused; "/-1"
        // parses and then fails the range check below.
        if (bits.empty() || ec != std::errc() || end != bits.data() + bits.size()) return std::nullopt;
        prefix = value;
    }
    // An IPv4-mapped range keeps its meaning for IPv4 peers: ::ffff:10.0.0.0/104
    // is 10.0.0.0/8.
    asio::error_code ec;
    asio::ip::address raw = asio::ip::make_address(std::string(addressText), ec);
    if (ec) return std::nullopt;
    TRange r;
    if (raw.is_v6() && raw.to_v6().is_v4_mapped()) {
        // A mapped range needs at least the 96 bits of its ::ffff: prefix; a shorter one would
        // also take in IPv6 addresses that are not mapped, and it has no IPv4 meaning.
        if (prefix && *prefix < 96) return std::nullopt;
        if (prefix) *prefix -= 96;
        raw = asio::ip::make_address_v4(asio::ip::v4_mapped, raw.to_v6());
    }
    if (raw.is_v4()) {
        const auto b = raw.to_v4().to_bytes();
        std::copy(b.begin(), b.end(), r.Bytes.begin());
        r.V4 = true;
        r.PrefixBits = prefix.value_or(32);
        // The check comes after value_or, so a negative prefix from the text, or one wider than
        // the family, is refused here.
        if (r.PrefixBits < 0 || r.PrefixBits > 32) return std::nullopt;
    } else {
        // A scoped address such as fe80::1%eth0 is refused, because Bytes keeps no scope and the
        // range would match that address on every link.
        if (raw.to_v6().scope_id() != 0) return std::nullopt;
        const auto b = raw.to_v6().to_bytes();
        std::copy(b.begin(), b.end(), r.Bytes.begin());
        r.V4 = false;
        r.PrefixBits = prefix.value_or(128);
        if (r.PrefixBits < 0 || r.PrefixBits > 128) return std::nullopt;
    }
    return r;
}

TVtAddressList TVtAddressList::Parse(std::string_view text, std::vector<std::string>* bad) {
    TVtAddressList list;
    while (!text.empty()) {
        const size_t comma = text.find(',');
        const std::string_view item = TrimBlanks(text.substr(0, comma));
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        if (item.empty()) continue;
        if (std::optional<TRange> r = ParseRange(item))
            list.FRanges.push_back(*r);
        else if (bad != nullptr)
            bad->emplace_back(item);
    }
    return list;
}

// Compares the first PrefixBits bits: whole bytes first, then the top `rest` bits of the next
// byte. For /20, whole is 2 and rest is 4, so bytes 0 and 1 must be equal and byte 2 is compared
// under mask 0xF0. A /0 range matches every address of its family, and the families must agree
// first.
bool TVtAddressList::Matches(const TRange& range, const TRange& address) {
    if (range.V4 != address.V4) return false;
    const int whole = range.PrefixBits / 8;
    for (int i = 0; i < whole; ++i)
        if (range.Bytes[static_cast<size_t>(i)] != address.Bytes[static_cast<size_t>(i)]) return false;
    const int rest = range.PrefixBits % 8;
    if (rest == 0) return true;
    // The shift is done in int and the cast keeps the low byte: for rest 3, 0xFF << 5 is 0x1FE0,
    // which becomes 0xE0.
    const auto mask = static_cast<uint8_t>(0xFF << (8 - rest));
    return (range.Bytes[static_cast<size_t>(whole)] & mask) == (address.Bytes[static_cast<size_t>(whole)] & mask);
}

bool TVtAddressList::Contains(std::string_view address) const {
    const std::optional<asio::ip::address> a = ReadAddress(TrimBlanks(address));
    if (!a) return false;
    // Matches never reads the peer's PrefixBits; only its family and bytes count.
    TRange peer;
    if (a->is_v4()) {
        const auto b = a->to_v4().to_bytes();
        std::copy(b.begin(), b.end(), peer.Bytes.begin());
        peer.V4 = true;
    } else {
        const auto b = a->to_v6().to_bytes();
        std::copy(b.begin(), b.end(), peer.Bytes.begin());
        peer.V4 = false;
    }
    // An empty list contains no address.
    for (const TRange& r : FRanges)
        if (Matches(r, peer)) return true;
    return false;
}

bool IsOwnMachineAddress(std::string_view address) {
    const std::optional<asio::ip::address> a = ReadAddress(address);
    if (!a) return false;
    if (a->is_loopback() || a->is_unspecified()) return true;
    // Interface entries that are no address are skipped rather than failing the check.
    for (const std::string& own : os::InterfaceAddresses()) {
        const std::optional<asio::ip::address> o = ReadAddress(own);
        if (o && *o == *a) return true;
    }
    return false;
}

}  // namespace vt
