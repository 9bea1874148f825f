#pragma once
// What the receivers share, inside src/receivers only: the payload-to-message
// decode, the port options and the texts of socket errors.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "core/VantrelMessage.h"

namespace vt::detail {

// An empty payload becomes "" rather than a view without data, which the
// text readers would hand to memchr.
inline std::string_view AsText(const uint8_t* data, size_t length) {
    return length == 0 ? std::string_view("", 0) : std::string_view(reinterpret_cast<const char*>(data), length);
}

// Fills `msg` from a payload of one of the message formats. The caller has
// already decided that the channel takes `code`; any other code leaves `msg`
// as it is. Decoding errors are thrown.
void DecodePayload(TVantrelMessage& msg, int32_t code, const uint8_t* data, size_t length);

// The port named by a command-line option; `def` when the option is missing,
// not an integer, or no port number.
uint16_t PortFromCommandLine(std::string_view option, int32_t def);

// Throws EVtRangeError for a value outside 0..65535.
void CheckPort(int32_t value);

// Whether a TCP or UDP peer at this address (text) is trusted: inside the
// settings' TrustedAddresses. Without a host or its settings the defaults
// hold. An empty or unreadable address is not trusted.
bool IsTrustedPeer(std::string_view address);

// The text of a socket error: a system error's own message, else what().
std::string ErrorText(const std::exception& e);

}  // namespace vt::detail
