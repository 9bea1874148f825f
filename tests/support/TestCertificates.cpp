/*
 * Builds the TLS fixtures by running the openssl command in a child process once per step. The
 * constructor first writes the small database that `openssl ca` reads: a config, an empty index
 * and a serial file. It then makes two self-signed authorities and signs leaf certificates with
 * them. Each leaf gets a key and a certificate request from `req`. The request is then signed by
 * `x509 -req` with a counter-based serial, or, for the expired leaf, by `ca` with fixed past
 * dates. A failed step is reported through gtest, and construction goes on.
 */
#include "support/TestCertificates.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/VtOsProcess.h"
#include "support/TempFolders.h"

namespace vt::test {

namespace fs = std::filesystem;

namespace {

// `openssl ca` keeps a database; this is the least it needs to sign a
// request with any dates (the expired certificate).
std::string CaConfig(const fs::path& folder) {
    // The settings mean the following. Policy "any" demands only a commonName. copy_extensions
    // keeps the subjectAltName from the request. unique_subject=no lets the same subject be signed
    // again.
    const std::string f = folder.string();
    return "[ca]\n"
           "default_ca = test_ca\n"
           "[test_ca]\n"
           "database = " +
           f +
           "/index.txt\n"
           "new_certs_dir = " +
           f +
           "\n"
           "serial = " +
           f +
           "/serial\n"
           "default_md = sha256\n"
           "policy = any\n"
           "copy_extensions = copy\n"
           "unique_subject = no\n"
           "[any]\n"
           "commonName = supplied\n";
}

}  // namespace

bool TTestCertificates::OpenSsl(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    os::TProcessOptions o;
    // Standard input is the null device, so any read by openssl sees end of input.
    o.StdinFile = "/dev/null";
    // Every call writes to the same two files, so only the last run's output remains; on failure
    // that output is read back into the message.
    const std::string out = (FFolder / "openssl.out").string();
    const std::string err = (FFolder / "openssl.err").string();
    o.StdoutFile = out;
    o.StderrFile = err;
    const int32_t pid = os::StartProcess(argv, o);
    // An empty status means the process was still running after 60 seconds, and it is then killed.
    // A timeout and a nonzero status both end in an ADD_FAILURE showing the command line and the
    // captured output.
    const std::optional<int> status = os::WaitProcess(pid, std::chrono::seconds(60));
    if (status && *status == 0) return true;
    if (!status) os::SignalProcess(pid, "KILL");
    std::string line;
    for (const std::string& a : argv) line += a + " ";
    ADD_FAILURE() << line << "\n" << TTempFolders::ReadFile(out) << TTempFolders::ReadFile(err);
    return false;
}

TCertAndKey TTestCertificates::NewCa(const std::string& name) {
    TCertAndKey r{FFolder / (name + ".pem"), FFolder / (name + ".key")};
    // The certificate is self-signed (-x509), and -nodes leaves the key unencrypted. The critical
    // CA:TRUE and keyCertSign extensions let it sign the leaves. The result of OpenSsl is not
    // checked here.
    OpenSsl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
             r.Key.string(), "-out", r.Certificate.string(), "-subj", "/CN=" + name, "-days", "30", "-addext",
             "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    return r;
}

TCertAndKey TTestCertificates::NewLeaf(const std::string& name, const std::string& subjectAltName,
                                       const TCertAndKey& ca, bool expired) {
    TCertAndKey r{FFolder / (name + ".pem"), FFolder / (name + ".key")};
    const std::string csr = (FFolder / (name + ".csr")).string();
    std::vector<std::string> req{"req",        "-new",    "-newkey",      "ec",   "-pkeyopt", "ec_paramgen_curve:P-256",
                                 "-nodes",     "-keyout", r.Key.string(), "-out", csr,        "-subj",
                                 "/CN=" + name};
    // An empty subjectAltName, as for the client certificates, adds no extension at all.
    if (!subjectAltName.empty()) {
        req.push_back("-addext");
        req.push_back("subjectAltName=" + subjectAltName);
    }
    OpenSsl(req);
    if (expired) {
        // The ca command is used here because it takes an explicit -startdate and -enddate, both
        // in the past. -batch answers its confirmations, and the serial comes from the serial file
        // written in the constructor.
        OpenSsl({"ca", "-batch", "-config", (FFolder / "ca.cnf").string(), "-cert", ca.Certificate.string(), "-keyfile",
                 ca.Key.string(), "-in", csr, "-out", r.Certificate.string(), "-startdate", "20200101000000Z",
                 "-enddate", "20210101000000Z", "-notext"});
    } else {
        // The serial is 1000 plus a running count. In construction order Server gets 1001, Server2
        // 1002, ServerOtherCa 1003, ServerWrongName 1004, Client 1005 and ClientOtherCa 1006, so
        // no two leaves share a serial.
        OpenSsl({"x509", "-req", "-in", csr, "-CA", ca.Certificate.string(), "-CAkey", ca.Key.string(), "-set_serial",
                 std::to_string(++FRuns + 1000), "-days", "30", "-copy_extensions", "copy", "-out",
                 r.Certificate.string()});
    }
    return r;
}

TTestCertificates::TTestCertificates(const fs::path& folder) : FFolder(folder) {
    fs::create_directories(FFolder);
    // These files must exist before the expired leaf is signed, because the ca command reads and
    // updates them.
    TTempFolders::WriteFile(FFolder / "ca.cnf", CaConfig(FFolder));
    TTempFolders::WriteFile(FFolder / "index.txt", "");
    TTempFolders::WriteFile(FFolder / "serial", "01\n");
    // The names cover the host name and both loopback addresses. The entry "IP:::1" reads as the
    // prefix IP: followed by ::1.
    const std::string local = "DNS:localhost,IP:127.0.0.1,IP:::1";
    // The authorities come first, since each leaf is signed with their certificate and key files.
    Ca = NewCa("test-ca");
    OtherCa = NewCa("other-ca");
    Server = NewLeaf("server", local, Ca);
    Server2 = NewLeaf("server2", local, Ca);
    ServerOtherCa = NewLeaf("server-other-ca", local, OtherCa);
    ServerExpired = NewLeaf("server-expired", local, Ca, true);
    ServerWrongName = NewLeaf("server-wrong-name", "DNS:elsewhere.test", Ca);
    Client = NewLeaf("client", "", Ca);
    ClientOtherCa = NewLeaf("client-other-ca", "", OtherCa);
}

}  // namespace vt::test
