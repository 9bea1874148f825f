/*
 * Builds the TLS contexts of servers and clients from PEM files, and prepares a client
 * connection's check of the server's name. Each file is read whole by TPemFile and loaded from
 * memory; a failed read or load becomes an EVtTlsError naming the file's role and path. Both
 * contexts accept only TLS 1.2 and later and refuse encrypted keys. PrepareTlsClient must run on
 * each client connection before its handshake, and TlsFailureText and IsTlsOrderlyEnd explain how
 * a connection's handshake or read ended.
 */
#include "net/VtTlsContext.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/VtErrors.h"
#include "core/VtLogTexts.h"
#include "platform/VtOs.h"

namespace vt {

namespace {

// The bytes of one PEM file. The key's bytes are wiped once loaded.
class TPemFile {
public:
    // A missing file and any other read failure both throw, so an object that exists always holds
    // the file's bytes.
    TPemFile(const char* role, const std::string& path) : FRole(role), FPath(path) {
        std::string error;
        switch (os::ReadWholeFile(path, FBytes, error)) {
            case os::TReadResult::Ok:
                break;
            case os::TReadResult::NotFound:
                throw EVtTlsError(VtFormat(texts::TlsFileMissing, FRole, path, std::string("no such file")));
            case os::TReadResult::Failed:
                throw EVtTlsError(VtFormat(texts::TlsFileMissing, FRole, path, error));
        }
    }
    // Wipes the bytes of every file, certificates and authorities as well as keys, before the
    // string frees them.
    ~TPemFile() {
        if (!FBytes.empty()) OPENSSL_cleanse(FBytes.data(), FBytes.size());
    }
    TPemFile(const TPemFile&) = delete;
    TPemFile& operator=(const TPemFile&) = delete;

    asio::const_buffer Buffer() const { return asio::buffer(FBytes); }

    // Runs one load from the bytes; its failure names the file and OpenSSL's
    // reason.
    template <class F>
    void Load(F load) const {
        // The load reports through `ec`; only a load that throws itself, as the key check does,
        // escapes with its own text.
        asio::error_code ec;
        load(Buffer(), ec);
        if (ec) throw EVtTlsError(VtFormat(texts::TlsFileBad, FRole, FPath, ec.message()));
    }

private:
    const char* FRole;
    // Refers to the caller's string, which must outlive this object.
    const std::string& FPath;
    std::string FBytes;
};

// TLS 1.2 and later only.
void Restrict(asio::ssl::context& ctx) {
    // The callback returns an empty password, so loading an encrypted key fails instead of
    // prompting.
    ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                    asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    // An encrypted key is refused rather than asked for on a terminal.
    ctx.set_password_callback([](std::size_t, asio::ssl::context::password_purpose) { return std::string(); });
}

// Each file sits in its own block, so the certificate's bytes are wiped before the key file is
// read.
void LoadCertificateAndKey(asio::ssl::context& ctx, const std::string& certificate, const std::string& privateKey) {
    {
        const TPemFile cert("certificate", certificate);
        cert.Load([&](asio::const_buffer b, asio::error_code& ec) { ctx.use_certificate_chain(b, ec); });
    }
    {
        const TPemFile key("private key", privateKey);
        key.Load([&](asio::const_buffer b, asio::error_code& ec) {
            ctx.use_private_key(b, asio::ssl::context::pem, ec);
            // A key of another certificate is told as such, not as
            // OpenSSL's "key values mismatch".
            if (ec && ec.category() == asio::error::get_ssl_category() &&
                ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == X509_R_KEY_VALUES_MISMATCH)
                throw EVtTlsError(VtFormat(texts::TlsKeyMismatch, privateKey, certificate));
        });
    }
    // Catches a mismatch that use_private_key did not report; clearing the error queue keeps that
    // error from being blamed on a later OpenSSL call.
    if (SSL_CTX_check_private_key(ctx.native_handle()) != 1) {
        ERR_clear_error();
        throw EVtTlsError(VtFormat(texts::TlsKeyMismatch, privateKey, certificate));
    }
}

void LoadAuthority(asio::ssl::context& ctx, const char* role, const std::string& path) {
    const TPemFile ca(role, path);
    ca.Load([&](asio::const_buffer b, asio::error_code& ec) { ctx.add_certificate_authority(b, ec); });
}

// True only for an IPv4 or IPv6 literal, which then takes the IP check instead of a host name
// check.
bool IsAddress(const std::string& name) {
    asio::error_code ec;
    asio::ip::make_address(name, ec);
    return !ec;
}

}  // namespace

TVtTlsContextPtr NewTlsServerContext(const TVtTlsServerFiles& files) {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    Restrict(*ctx);
    // Nothing resumes a session here: no tickets to write and no bytes that
    // a client does not expect.
    SSL_CTX_set_num_tickets(ctx->native_handle(), 0);
    LoadCertificateAndKey(*ctx, files.Certificate, files.PrivateKey);
    // Without ClientCA any client is taken; with it, a client that shows no certificate fails the
    // handshake.
    if (files.ClientCA.empty()) {
        ctx->set_verify_mode(asio::ssl::verify_none);
    } else {
        LoadAuthority(*ctx, "client CA", files.ClientCA);
        ctx->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
    }
    return ctx;
}

TVtTlsContextPtr NewTlsClientContext(const TVtTlsClientFiles& files) {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    Restrict(*ctx);
    // Without a CA file the system's default store is trusted.
    if (files.CAFile.empty()) {
        asio::error_code ec;
        ctx->set_default_verify_paths(ec);
        if (ec) throw EVtTlsError(VtFormat(texts::TlsFileBad, "certificate store", "(system)", ec.message()));
    } else {
        LoadAuthority(*ctx, "CA file", files.CAFile);
    }
    // Naming either file loads both paths, so a certificate without a key, or the reverse, does
    // not pass silently.
    if (!files.Certificate.empty() || !files.PrivateKey.empty())
        LoadCertificateAndKey(*ctx, files.Certificate, files.PrivateKey);
    ctx->set_verify_mode(asio::ssl::verify_peer);
    return ctx;
}

void PrepareTlsClient(SSL* ssl, const std::string& serverName) {
    bool ok = false;
    if (IsAddress(serverName)) {
        // An address is checked against the certificate's IP entries and is
        // never sent as SNI.
        ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), serverName.c_str()) == 1;
    } else {
        // The name is both checked against the certificate and sent as SNI; either call failing
        // refuses it.
        ok = SSL_set1_host(ssl, serverName.c_str()) == 1 && SSL_set_tlsext_host_name(ssl, serverName.c_str()) == 1;
    }
    if (!ok) {
        ERR_clear_error();
        throw EVtTlsError(VtFormat(texts::TlsFileBad, "server name", serverName, std::string("refused")));
    }
}

std::string TlsFailureText(const asio::error_code& ec, SSL* ssl) {
    std::string text = ec.message();
    if (ssl != nullptr) {
        const long result = SSL_get_verify_result(ssl);
        // Adds the verification reason, such as an untrusted issuer, when the handshake failed on
        // the certificate.
        if (result != X509_V_OK) text.append(" (").append(X509_verify_cert_error_string(result)).append(")");
    }
    return text;
}

bool TlsPeerCertificateVerified(SSL* ssl) {
    X509* peer = SSL_get0_peer_certificate(ssl);
    // The verify result is X509_V_OK also when no certificate was sent, hence the check for one.
    return peer != nullptr && SSL_get_verify_result(ssl) == X509_V_OK;
}

bool IsTlsOrderlyEnd(const asio::error_code& ec) {
    // eof ends a plain socket; stream_truncated is a TLS peer that closed without sending
    // close_notify.
    return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

}  // namespace vt
