#pragma once
// Lists of network addresses and ranges ("127.0.0.0/8,::1,192.0.2.7"), as the
// operator writes them in the settings, and the question whether a peer's
// address is in one. An IPv4 peer that reaches a dual-stack socket shows up
// as an IPv4-mapped IPv6 address (::ffff:127.0.0.1); it counts as its IPv4
// address, both in the list and as the peer.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt {

class TVtAddressList {
public:
    // Reads a ","-separated list of addresses and CIDR ranges; blanks around
    // items are ignored and empty items skipped. An item that is no address
    // or range is left out, and its text is added to `bad` when given.
    static TVtAddressList Parse(std::string_view text, std::vector<std::string>* bad = nullptr);

    // Whether the address (text, IPv4 or IPv6) lies in one of the ranges.
    // Text that is no address is in none.
    bool Contains(std::string_view address) const;
    bool Empty() const { return FRanges.empty(); }

private:
    struct TRange {
        bool V4 = true;
        std::array<uint8_t, 16> Bytes{};  // V4: the first 4 used
        int PrefixBits = 0;
    };
    static std::optional<TRange> ParseRange(std::string_view item);
    static bool Matches(const TRange& range, const TRange& address);

    std::vector<TRange> FRanges;
};

// Whether the address is one of this machine's: a loopback address, the
// "any" address, or an address of one of its network interfaces.
bool IsOwnMachineAddress(std::string_view address);

}  // namespace vt
