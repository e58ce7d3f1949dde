/*
 * Tests the certificates a hub makes for itself and the TLS context it offers to agents. The first
 * test opens a hub, saves its server certificate beside the authority's and has Python's
 * cryptography package and the openssl tool judge the pair, so the verdict does not rest on the
 * hub's own code. The second runs openssl s_client against an Acceptor, which serves the hub's
 * context on a loopback port from its own thread and counts outcomes that the test thread polls.
 * Python 3 with cryptography, openssl and timeout must be installed.
 */
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <gtest/gtest.h>

#include "kiv/hub/core/hub.hpp"
#include "test_support.hpp"

namespace kiv::hub {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using testing::TempDir;

// Reads the certificate straight from the TLS context, so the test sees what a client would be
// served. The X509 pointer is borrowed from the context and must not be freed here.
std::string server_cert_pem(const Hub& hub) {
    X509* cert = SSL_CTX_get0_certificate(hub.agent_tls->native_handle());
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    // BIO_get_mem_data points into the BIO's own buffer, so the bytes have to be copied before
    // BIO_free.
    std::string pem(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return pem;
}

TEST(HubCertificates, AuthorityAndServerCertificatePassIndependentChecks) {
    TempDir dir;
    HubConfig config;
    config.data_dir = dir.path();
    config.lab_name = "Room 4";
    auto hub = open_hub(config);
    ASSERT_TRUE(hub) << hub.error().full_text();
    const auto hub_pem = dir.path() / "hub.pem";
    // The stream is a temporary: it is flushed and closed at the end of this statement, before the
    // commands below open the file.
    std::ofstream(hub_pem) << server_cert_pem(**hub);
    const auto ca_pem = dir.path() / "ca.crt";

    // Takes the authority's path as argv[1] and the hub's as argv[2]. Failed checks are collected
    // in problems, so one run names them together; the final signature check raises instead, which
    // ends Python with a non-zero status. The dates allow five minutes of slack: a certificate
    // made at 12:00 should start near 11:00 and end 397 days after 12:00. The authority key
    // identifier is compared with the authority's own extension if it has one, otherwise with the
    // digest computed from its public key.
    const std::string script = R"py(
import sys, datetime
from cryptography import x509
from cryptography.x509.oid import NameOID, ExtendedKeyUsageOID, ExtensionOID
from cryptography.hazmat.primitives.asymmetric import ec
ca = x509.load_pem_x509_certificate(open(sys.argv[1], 'rb').read())
hub = x509.load_pem_x509_certificate(open(sys.argv[2], 'rb').read())
problems = []
def need(ok, what):
    if not ok: problems.append(what)
cn = lambda c: c.subject.get_attributes_for_oid(NameOID.COMMON_NAME)[0].value
need(cn(ca) == 'Room 4 CA', 'ca common name')
need(isinstance(ca.public_key(), ec.EllipticCurvePublicKey) and ca.public_key().curve.name == 'secp256r1', 'ca key')
need(ca.extensions.get_extension_for_class(x509.BasicConstraints).value.ca, 'ca basic constraints')
need(cn(hub) == 'talvek-kiv-hub', 'hub common name')
san = hub.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
need(san.get_values_for_type(x509.DNSName) == ['talvek-kiv-hub'], 'san')
ku = hub.extensions.get_extension_for_class(x509.KeyUsage).value
need(ku.digital_signature, 'key usage')
eku = hub.extensions.get_extension_for_class(x509.ExtendedKeyUsage).value
need(ExtendedKeyUsageOID.SERVER_AUTH in eku, 'extended key usage')
aki = hub.extensions.get_extension_for_class(x509.AuthorityKeyIdentifier).value
ski = x509.SubjectKeyIdentifier.from_public_key(ca.public_key()).digest
try:
    ski = ca.extensions.get_extension_for_class(x509.SubjectKeyIdentifier).value.digest
except x509.ExtensionNotFound:
    pass
need(aki.key_identifier == ski, 'authority key identifier')
need(isinstance(hub.public_key(), ec.EllipticCurvePublicKey) and hub.public_key().curve.name == 'secp256r1', 'hub key')
now = datetime.datetime.utcnow()
nb, na = hub.not_valid_before, hub.not_valid_after
need(abs((now - nb) - datetime.timedelta(hours=1)) < datetime.timedelta(minutes=5), 'not before %s' % nb)
need(abs((na - now) - datetime.timedelta(days=397)) < datetime.timedelta(minutes=5), 'not after %s' % na)
need(hub.issuer == ca.subject, 'issuer')
ca.public_key().verify(hub.signature, hub.tbs_certificate_bytes, ec.ECDSA(hub.signature_hash_algorithm))
print('problems: ' + ', '.join(problems) if problems else 'ok')
)py";
    auto checked = testing::run_command(testing::python3() + " -c " + testing::shell_quote(script) + " " +
                                        testing::shell_quote(ca_pem.string()) + " " +
                                        testing::shell_quote(hub_pem.string()) + " 2>&1");
    EXPECT_EQ(checked.status, 0) << checked.out;
    // Standard error is merged into the output, so a traceback appears in the failure message and
    // one extra line breaks the equality.
    EXPECT_EQ(checked.out, "ok\n");

    // A second opinion from OpenSSL's chain building, with the hub's ca.crt as the given root.
    auto verified = testing::run_command("openssl verify -CAfile " + testing::shell_quote(ca_pem.string()) + " " +
                                         testing::shell_quote(hub_pem.string()) + " 2>&1");
    EXPECT_EQ(verified.status, 0) << verified.out;
    EXPECT_NE(verified.out.find(": OK"), std::string::npos) << verified.out;
}

// A minimal TLS acceptor over the hub's agent_tls: counts handshakes that
// succeeded and failed.
class Acceptor {
public:
    // Port 0 lets the system pick a free port, which port() then reports. The thread starts in the
    // body because run() uses stop_ and the counters, which are declared after thread_ and so are
    // initialized later than it.
    explicit Acceptor(security::TlsConfig tls)
        : tls_(std::move(tls)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        thread_ = std::thread([this] { run(); });
    }
    // run() may be blocked in accept, so a throwaway connection wakes it. stop_ has to be set
    // first, or run() would take that connection for a client and start a handshake. The join
    // comes before the members that the thread uses are destroyed.
    ~Acceptor() {
        stop_ = true;
        asio::io_context wake;
        asio::ip::tcp::socket s(wake);
        boost::system::error_code ec;
        s.connect(acceptor_.local_endpoint(), ec);
        thread_.join();
    }
    unsigned short port() const { return acceptor_.local_endpoint().port(); }
    int succeeded() const { return ok_; }
    int failed() const { return failed_; }

private:
    void run() {
        while (!stop_) {
            // A TLS stream carries the state of one connection, so each pass builds a new one over
            // the shared context.
            asio::ssl::stream<asio::ip::tcp::socket> stream(io_, *tls_);
            boost::system::error_code ec;
            acceptor_.accept(stream.next_layer(), ec);
            // The wake-up connection from the destructor leaves here without being counted.
            if (ec || stop_) continue;
            stream.handshake(asio::ssl::stream_base::server, ec);
            if (ec) {
                ++failed_;
                continue;
            }
            // TLS 1.3 checks the client certificate after the client is done:
            // a read shows whether the connection survived it.
            char byte;
            // The read must wait for the client to act. A would_block error from a non-blocking
            // socket would be counted as a failure below.
            stream.next_layer().non_blocking(false);
            asio::read(stream, asio::buffer(&byte, 1), ec);
            // A client that simply hangs up, with or without a TLS close, passed the handshake and
            // counts as accepted. Another error means that the connection was broken off.
            if (ec && ec != asio::error::eof && ec != asio::ssl::error::stream_truncated) {
                ++failed_;
            } else {
                ++ok_;
            }
        }
    }

    security::TlsConfig tls_;
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::thread thread_;
    // Written by one thread and read by the other while both run, hence atomic.
    std::atomic<bool> stop_{false};
    std::atomic<int> ok_{0}, failed_{0};
};

TEST(HubCertificates, AgentTlsAcceptsWhatItShould) {
    TempDir dir;
    auto hub = open_hub(HubConfig{});
    ASSERT_TRUE(hub);
    // The hub was opened with a default config, so this is the default lab name followed by " CA".
    const std::string ca_cn = "Computer Lab 1 CA";
    // A client certificate from an authority that is not the lab's.
    auto made = testing::run_command(
        "cd " + testing::shell_quote(dir.path().string()) +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -keyout k.pem -out c.pem "
        "-subj /CN=intruder -days 1 -nodes 2>&1");
    ASSERT_EQ(made.status, 0) << made.out;
    // The options go into the shell command unquoted, so that one string can hold several
    // arguments.
    struct Case {
        std::string name;
        std::string options;
        bool accepted;
    };
    const std::vector<Case> cases{
        {"TLS 1.3 without a client certificate", "-tls1_3", true},
        {"TLS 1.2 is refused", "-tls1_2", false},
        {"a certificate from a foreign authority fails",
         "-tls1_3 -cert " + (dir.path() / "c.pem").string() + " -key " + (dir.path() / "k.pem").string(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new acceptor per case starts with both counters at zero, which the exact counts below
        // depend on.
        Acceptor acceptor((*hub)->agent_tls);
        // Input from /dev/null makes s_client hang up once connected, which ends the acceptor's
        // read. Its exit status is not checked; the acceptor's counters decide.
        auto out = testing::run_command("timeout 20 openssl s_client -connect 127.0.0.1:" +
                                        std::to_string(acceptor.port()) + " -servername talvek-kiv-hub " + c.options +
                                        " < /dev/null 2>&1");
        // Wait for the acceptor to have judged the connection.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // The client can exit before the server thread has counted it. If the deadline passes
        // first, both counters are still 0 and the checks below fail.
        while (acceptor.succeeded() + acceptor.failed() == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        // One connection was made, so the counters must read 1 and 0 or 0 and 1. They are read
        // before the acceptor's destructor connects.
        EXPECT_EQ(acceptor.succeeded(), c.accepted ? 1 : 0) << out.out;
        EXPECT_EQ(acceptor.failed(), c.accepted ? 0 : 1) << out.out;
        if (c.accepted) {
            EXPECT_NE(out.out.find("TLSv1.3"), std::string::npos) << out.out;
            // The server asks for a client certificate and names the lab's authority, yet accepts
            // a client that sends none.
            EXPECT_NE(out.out.find("Acceptable client certificate CA names"), std::string::npos) << out.out;
            EXPECT_NE(out.out.find("CN = " + ca_cn), std::string::npos) << out.out;
        }
    }
}

}  // namespace
}  // namespace kiv::hub
