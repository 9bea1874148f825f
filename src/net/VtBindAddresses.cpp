/*
 * Checks the addresses that receivers listen on and the Host header values of local requests.
 * ParseBindAddresses splits a comma list, strips the brackets of each entry, parses it and keeps
 * its normalized text once. ParseListenEndpoint splits ADDRESS:PORT at the last colon.
 * HostIsAddressOrLocalhost accepts only an address or "localhost", with an optional port.
 * BindAddressesText joins the list back for messages.
 */
#include "net/VtBindAddresses.h"

#include "net/VtAsio.h"

#include "core/VtLogTexts.h"

#include <algorithm>
#include <system_error>

namespace vt {

namespace {

std::string_view Trimmed(std::string_view s) {
    // Only spaces and tabs count as blanks here.
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

std::optional<TVtListenEndpoint> ParseListenEndpoint(std::string_view text, bool allowZero) {
    text = Trimmed(text);
    // The last colon separates the port. In "[::1]:9434" the host is "[::1]"; in "::1:9434" the
    // host "::1" parses as IPv6 without brackets and is refused below.
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    const std::string_view port = text.substr(colon + 1);
    bool bracketed = false;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        bracketed = true;
    }
    std::error_code ec;
    const asio::ip::address a = asio::ip::make_address(std::string(host), ec);
    // An IPv6 address needs its brackets, or its last group would pass for
    // the port.
    if (ec || bracketed != a.is_v6()) return std::nullopt;
    // At most five digits, so stoi cannot overflow and no sign or blank gets through; "99999"
    // passes here and fails the range check.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    const int n = std::stoi(std::string(port));
    if (n > 65535 || (n == 0 && !allowZero)) return std::nullopt;
    // to_string normalizes the address: "[0:0::1]:80" yields "::1".
    return TVtListenEndpoint{a.to_string(), static_cast<uint16_t>(n)};
}

bool HostIsAddressOrLocalhost(std::string_view host) {
    host = Trimmed(host);
    std::string_view name = host;
    std::string_view port;
    // A bracketed name must be IPv6, and only ":port" may follow the bracket, so "[::1]x" is
    // refused.
    if (!host.empty() && host.front() == '[') {
        const size_t close = host.find(']');
        if (close == std::string_view::npos) return false;
        name = host.substr(1, close - 1);
        const std::string_view rest = host.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return false;
        if (!rest.empty()) port = rest.substr(1);
        std::error_code ec;
        asio::ip::make_address_v6(std::string(name), ec);
        if (ec) return false;
    } else {
        // Without brackets the first colon splits off the port, so a bare "::1" leaves an empty
        // name and is refused, and "host:" with nothing after it is refused.
        const size_t colon = host.find(':');
        if (colon != std::string_view::npos) {
            name = host.substr(0, colon);
            port = host.substr(colon + 1);
            if (port.empty()) return false;
        }
        // Lowercased so that "LOCALHOST" matches; IPv4 parsing does not depend on case.
        std::string lower(name);
        for (char& c : lower)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        std::error_code ec;
        asio::ip::make_address_v4(lower, ec);
        if (ec && lower != "localhost") return false;
    }
    // An empty port passes both tests. A port that is present may have up to five digits, and its
    // value is not range-checked.
    return port.size() <= 5 && port.find_first_not_of("0123456789") == std::string_view::npos;
}

TVtBindAddresses ParseBindAddresses(std::string_view list) {
    TVtBindAddresses out;
    size_t pos = 0;
    // `<=` lets the entry after the last comma be read: for "a," the second pass reads an empty
    // entry at position 2, then pos becomes 3 and the loop ends.
    while (pos <= list.size()) {
        const size_t comma = std::min(list.find(',', pos), list.size());
        const std::string_view entry = Trimmed(list.substr(pos, comma - pos));
        pos = comma + 1;
        if (entry.empty()) continue;
        std::string_view text = entry;
        bool bracketed = false;
        if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
            text = text.substr(1, text.size() - 2);
            bracketed = true;
        }
        std::error_code ec;
        const asio::ip::address a = asio::ip::make_address(std::string(text), ec);
        // Brackets belong to IPv6 alone: "[127.0.0.1]" is a mistake.
        if (ec || (bracketed && !a.is_v6())) {
            out.Bad.emplace_back(entry);
            continue;
        }
        // Repeats are found on the normalized text, so "::1" and "[0::1]" are kept once.
        std::string normal = a.to_string();
        if (std::find(out.Addresses.begin(), out.Addresses.end(), normal) == out.Addresses.end())
            out.Addresses.push_back(std::move(normal));
    }
    return out;
}

std::string BindAddressesText(const std::vector<std::string>& addresses) {
    std::string out;
    for (const std::string& a : addresses) {
        if (!out.empty()) out.append(", ");
        out.append(a);
    }
    // An empty list reads as listening on every address.
    return out.empty() ? std::string(texts::BindEveryAddress) : out;
}

}  // namespace vt
