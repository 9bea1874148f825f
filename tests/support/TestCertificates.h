#pragma once
// Certificates for the TLS tests, made with the openssl command in a folder
// of the test's: a certificate authority, server certificates for
// "localhost", 127.0.0.1 and ::1 (one good, one expired, one signed by a
// second authority nobody trusts, one for another name), and a client
// certificate. EC P-256 keys, so that making them takes little time.

#include <filesystem>
#include <string>
#include <vector>

namespace vt::test {

struct TCertAndKey {
    std::filesystem::path Certificate;
    std::filesystem::path Key;
};

class TTestCertificates {
public:
    // Makes every file below in `folder` (created when missing); a failure
    // of openssl is an ADD_FAILURE with its output.
    explicit TTestCertificates(const std::filesystem::path& folder);

    // The authority that signs the certificates the tests trust.
    TCertAndKey Ca;
    // Another authority, trusted by nobody.
    TCertAndKey OtherCa;
    // For localhost, 127.0.0.1 and ::1, signed by Ca.
    TCertAndKey Server;
    // A second one like Server (another serial and subject), for a reload.
    TCertAndKey Server2;
    // Like Server, but signed by OtherCa.
    TCertAndKey ServerOtherCa;
    // Like Server, but valid only in 2020.
    TCertAndKey ServerExpired;
    // For "elsewhere.test" alone, signed by Ca.
    TCertAndKey ServerWrongName;
    // A client certificate signed by Ca, and one signed by OtherCa.
    TCertAndKey Client;
    TCertAndKey ClientOtherCa;

    // Runs openssl with these arguments in the folder; true when it ended
    // with status 0.
    bool OpenSsl(const std::vector<std::string>& args) const;

private:
    TCertAndKey NewCa(const std::string& name);
    TCertAndKey NewLeaf(const std::string& name, const std::string& subjectAltName, const TCertAndKey& ca,
                        bool expired = false);

    std::filesystem::path FFolder;
    int FRuns = 0;
};

}  // namespace vt::test
