#pragma once
// The destination "HTTP": posts every message to a web service, at URL +
// "/message?Alias=" + the URL-encoded alias, with the same text as a UDP
// datagram as the body. It registers a dispatch ID of its own before the
// first message, like the other remote destinations, but sends nothing when
// it is destroyed. The reply is read and discarded; a status of 400 or above
// counts as a failure.
//
// The proxy password is given to the HTTP client only as such (never inside
// an address) and is masked in every text this class produces.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "transporters/VtHttpClient.h"
#include "transporters/VtRemoteTransporters.h"

namespace vt {

// Encodes a query value: A-Z, a-z, 0-9 and ! $ ' ( ) * - . @ _ stay, a blank
// becomes "+", every other character its UTF-8 bytes as "%XX" (upper-case
// hexadecimal). Invalid UTF-8 is taken as U+FFFD.
std::string UrlEncodeQueryValue(std::string_view text);

class TVtHttpTransporter : public TVtRemoteTransporter {
public:
    static constexpr std::chrono::milliseconds kRequestTimeout{10000};
    // Looking up the names (of the service and of the proxy) and connecting
    // share this bound, within that of the request.
    static constexpr std::chrono::milliseconds kConnectTimeout{5000};

    TVtHttpTransporter();
    ~TVtHttpTransporter() override;

    static const TVtTransporterClass& Class();
    static const TVtOptionTable& Options();
    const TVtTransporterClass& TransporterClass() const override { return Class(); }

    // The options must mention "URL".
    void SetOptions(const std::string& text) override;
    bool UnregistersOnDestroy() const override { return false; }

    const std::string& URL() const { return FURL; }
    const std::string& Alias() const { return FAlias; }
    const std::string& ProxyServer() const { return FProxyServer; }
    int32_t ProxyPort() const { return FProxyPort; }
    const std::string& ProxyUsername() const { return FProxyUsername; }

    // The address a message is posted to.
    std::string RequestAddress() const;
    // Bound of one request (connecting included); tests shorten it.
    void SetRequestTimeout(std::chrono::milliseconds timeout) { FRequestTimeout = timeout; }

protected:
    // Posts one message; an error is reported (the message is lost).
    void DeliverMessage(TVantrelMessage& msg) override;
    // The error's text without the proxy password.
    std::optional<std::string> DeliveryFailed(const std::exception& error) override;

private:
    // Posts the body; throws EVtDispatcherException with a text that never
    // holds the proxy password.
    void Post(const std::string& body);
    std::string WithoutSecret(std::string text) const;

    std::unique_ptr<TVtHttpClient> FHttp;
    // Option values; their defaults come from the option table.
    std::string FAlias;
    std::string FURL;
    std::string FProxyServer;
    int32_t FProxyPort = 0;
    std::string FProxyUsername;
    std::string FProxyPassword;
    std::chrono::milliseconds FRequestTimeout = kRequestTimeout;
};

}  // namespace vt
