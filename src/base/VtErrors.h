#pragma once
// Exception types of the dispatcher. Every failure carries a readable text,
// which ends up in exactly one dispatcher-log line at the place that catches it.

#include <stdexcept>
#include <string>
#include <utility>

namespace vt {

// Common base, so that one catch handles any error of our own.
class EVtError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The dispatcher's own error class (registry, dispatch thread, transporters).
class EVtDispatcherException : public EVtError {
public:
    using EVtError::EVtError;
};

// A text that should hold a number does not.
class EVtConvertError : public EVtError {
public:
    using EVtError::EVtError;
};

// A number lies outside the range of the value it is meant for.
class EVtRangeError : public EVtError {
public:
    using EVtError::EVtError;
};

// A file could not be read or written.
class EVtFileError : public EVtError {
public:
    using EVtError::EVtError;
};

// An ini entry was refused because writing it would change the file's structure.
class EVtIniError : public EVtError {
public:
    using EVtError::EVtError;
};

}  // namespace vt

namespace vt {

// A payload that cannot be decoded.
class EVtDecodeError : public EVtError {
public:
    using EVtError::EVtError;
};

// A message that cannot be put into the requested form, or a channel failure.
class EVtClientError : public EVtError {
public:
    using EVtError::EVtError;
};

// The dispatcher closed the connection in an orderly way where a reply was
// due: told apart from other failures by callers that treat it differently.
class EVtClientClosedError : public EVtClientError {
public:
    using EVtClientError::EVtClientError;
};

// An index outside a list (the category list's indexed access, for example).
class EVtListError : public EVtError {
public:
    using EVtError::EVtError;
};

}  // namespace vt

namespace vt {

// A certificate, key or certificate authority that cannot be loaded, or that
// do not go together.
class EVtTlsError : public EVtError {
public:
    using EVtError::EVtError;
};

// A TLS handshake that failed or did not finish in time, on a connection
// made to a dispatcher: the text is the whole report, with the peer and
// OpenSSL's reason apart for those who log them.
class EVtTlsHandshakeError : public EVtClientError {
public:
    EVtTlsHandshakeError(const std::string& text, std::string peer, std::string reason)
        : EVtClientError(text), FPeer(std::move(peer)), FReason(std::move(reason)) {}
    const std::string& Peer() const { return FPeer; }
    const std::string& Reason() const { return FReason; }

private:
    std::string FPeer;
    std::string FReason;
};

}  // namespace vt
