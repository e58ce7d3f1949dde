/*
 * Runs the TLS configurations against real peers on the loopback interface and checks who gets
 * through, what is presented and how bad input is refused. Labs first makes the certificates and
 * keys as files; a configuration built from them then goes into a LoopbackServer or a client.
 * Server tests dial in with our client, s_client and gnutls-cli and compare both ends; client
 * tests dial a LoopbackServer or an s_server child. The LoopbackServer queues one outcome for each
 * handshake, so a test must take the outcome of one connection before it judges the next.
 */
#include "kiv/security/tls_config.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include "kiv/security/fingerprint.hpp"
#include "kiv/security/security_error.hpp"
#include "subprocess.hpp"
#include "tls_harness.hpp"

namespace kiv::security {
namespace {

namespace fs = std::filesystem;
using testing::Child;
using testing::connect_client;
using testing::LoopbackServer;
using testing::TempDir;

// Counts matches that do not overlap, since the search goes on behind each match: "aa" in "aaaa"
// gives 2, not 3. The needle must not be empty, or the position would never advance.
std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find(needle, at)) != std::string::npos; at += needle.size()) ++n;
    return n;
}

// Two labs on disk, with every certificate a test needs, as files for the
// independent peers.
struct Labs {
    // Declared first and so destroyed last: the folder with the files below stays until the other
    // members are gone.
    TempDir dir;
    LabCa ca;
    LabCa other_ca;
    HubCertificate hub;

    // The order matters: the authority files must be in the "lab" folder before python_certificate
    // passes their paths on, and ca and other_ca must be set before pc_certificate signs with
    // them. If a lab or the hub certificate cannot be made, the failure is recorded and the
    // members stay empty, so the test that follows fails too.
    Labs() {
        auto made = load_or_create_lab_ca(dir / "lab", "Lab One");
        auto other = create_lab_ca("Lab Two");
        // Issuing needs a lab, so a failed first step is turned into a failed result here instead
        // of dereferencing an empty one. The check below then covers all three results at once.
        auto hub_made = made ? issue_hub_certificate(*made) : kiv::Result<HubCertificate>(kiv::fail("no lab"));
        if (!made || !other || !hub_made) {
            ADD_FAILURE() << "could not make the labs";
            return;
        }
        ca = *made;
        other_ca = *other;
        hub = *hub_made;
        testing::write_file(path("ca.crt"), ca.cert_pem);
        testing::write_file(path("other-ca.crt"), other_ca.cert_pem);
        testing::write_file(path("hub.crt"), hub.cert_pem);
        testing::write_file(path("hub.key"), hub.key_pem);
        pc_certificate(ca, "pc");
        // Issued in the same way as "pc" but by the second lab, so the authority is what a
        // listener of the first lab has to refuse it for.
        pc_certificate(other_ca, "other-pc");
        python_certificate("expired-pc", "expired-client");
        python_certificate("wrong-name-hub", "wrong-name-server");
        python_certificate("expired-hub", "expired-server");
        python_certificate("self-signed", "self-signed");
    }

    std::string path(std::string_view name) const { return (dir / name).string(); }

    // Goes the way of a certificate request: openssl makes a P-256 key and a request, and the
    // authority signs that request for `name`. Leaves name.key, name.csr and name.crt in the
    // folder. A failed ASSERT leaves only this helper, not the constructor that called it.
    void pc_certificate(const LabCa& authority, const std::string& name) {
        const auto key = testing::run({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                                       "-out", path(name + ".key")});
        // The subject in the request is deliberately unrelated to `name`, which is handed to
        // issue_pc_certificate as a separate argument.
        const auto request = testing::run(
            {"openssl", "req", "-new", "-key", path(name + ".key"), "-subj", "/CN=whatever", "-out", path(name + ".csr")});
        // The bitwise or is zero only when both exit codes are zero, so one check covers both
        // runs; a killed child's -1 also makes it nonzero.
        ASSERT_EQ(key.exit_code | request.exit_code, 0) << key.output << request.output;
        const auto issued = issue_pc_certificate(authority, testing::read_file(path(name + ".csr")), name);
        ASSERT_TRUE(issued.has_value()) << issued.error().full_text();
        testing::write_file(path(name + ".crt"), *issued);
    }

    // For certificates with a chosen defect, made by a script instead of our issuing functions.
    // The script gets the output path without an extension, the kind, and the first lab's
    // certificate and key; the tests later read name.crt and name.key.
    void python_certificate(const std::string& name, const std::string& kind) {
        const auto made = testing::run({testing::python3(), testing::script("make_cert.py"), path(name), kind,
                                        (dir / "lab" / "ca.crt").string(), (dir / "lab" / "ca.key").string()});
        ASSERT_EQ(made.exit_code, 0) << made.output;
    }
};

// The DER form is what the tests compare, because it does not depend on how the PEM text is laid
// out. An unreadable file records a failure and yields an empty Der, so the caller's comparison
// can still run.
Der der_of_file(const std::string& path) {
    auto der = load_certificate_pem(testing::read_file(path));
    EXPECT_TRUE(der.has_value());
    return der.value_or(Der{});
}

// Our client with a client certificate, or limited to TLS 1.2.
TlsConfig our_client(const Labs& labs, const std::string& certificate, bool tls12_only) {
    // A new configuration is built on each call, and the changes below go straight into its
    // SSL_CTX. Changing a configuration shared between rows would carry one row's certificate or
    // version limit into the next.
    auto config = client_config_for_lab(labs.ca.cert_pem);
    EXPECT_TRUE(config.has_value());
    SSL_CTX* ctx = (*config)->native_handle();
    if (!certificate.empty()) {
        EXPECT_EQ(SSL_CTX_use_certificate_file(ctx, labs.path(certificate + ".crt").c_str(), SSL_FILETYPE_PEM), 1);
        EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx, labs.path(certificate + ".key").c_str(), SSL_FILETYPE_PEM), 1);
    }
    if (tls12_only) {
        // Minimum and maximum are both set, which leaves TLS 1.2 as the one version offered. With
        // the maximum alone, an older version could still be open to negotiation.
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    }
    return *config;
}

enum class Peer { ours, openssl, gnutls };
const char* name_of(Peer peer) { return peer == Peer::ours ? "our client" : peer == Peer::openssl ? "s_client" : "gnutls-cli"; }

// One connection of `peer` to `server`; checks both ends.
void expect_connection(const Labs& labs, LoopbackServer& server, Peer peer, const std::string& certificate,
                       bool tls12_only, bool accepted) {
    // Both ends are checked inside this trace, so a failure names the peer, the certificate and
    // the version limit of the row it came from.
    SCOPED_TRACE(std::string(name_of(peer)) + (certificate.empty() ? " without certificate" : " with " + certificate) +
                 (tls12_only ? ", TLS 1.2 only" : ""));
    const std::string port = std::to_string(server.port());
    std::optional<testing::Outcome> at_server;
    if (peer == Peer::ours) {
        const auto outcome = connect_client(our_client(labs, certificate, tls12_only), server.port());
        // Each connection puts one outcome in the server's queue and it has to be taken here. One
        // left behind would be read as the result of the next connection, and later rows would be
        // judged by the wrong handshake.
        at_server = server.next();
        // The greeting decides whether the client got in, not the client's own handshake. In TLS
        // 1.3 a client finishes before the server has checked its certificate, so a refused client
        // can still report a good handshake.
        EXPECT_EQ(outcome.greeted, accepted) << outcome.error;
        // Nobody resumes with a hub: no session tickets are handed out.
        EXPECT_FALSE(outcome.resumable);
        if (!tls12_only) {
            // Expected even for a refused certificate: in TLS 1.3 the refusal reaches the client
            // after its side is done. A TLS 1.2 client is left out because the listeners refuse it
            // before a chain is presented.
            EXPECT_TRUE(outcome.handshake_ok) << outcome.error;
            ASSERT_EQ(outcome.peer_chain.size(), 2u);
            EXPECT_EQ(outcome.peer_chain[1], labs.ca.cert_der);
        }
    } else {
        std::vector<std::string> argv;
        if (peer == Peer::openssl) {
            // The server is dialled by address, so the name to send and the name to verify are
            // both given explicitly. With -verify_return_error a bad hub certificate ends the
            // handshake instead of only being printed, and -showcerts lists the whole chain for
            // the count below.
            argv = {"openssl", "s_client", "-connect", "127.0.0.1:" + port, "-servername", "talvek-kiv-hub",
                    "-verify_hostname", "talvek-kiv-hub", "-CAfile", labs.path("ca.crt"), "-verify_return_error",
                    "-showcerts"};
            if (!certificate.empty())
                argv.insert(argv.end(), {"-cert", labs.path(certificate + ".crt"), "-key", labs.path(certificate + ".key")});
            if (tls12_only) argv.push_back("-tls1_2");
        } else {
            argv = {"gnutls-cli", "--x509cafile", labs.path("ca.crt"), "--port", port, "--sni-hostname",
                    "talvek-kiv-hub", "--verify-hostname", "talvek-kiv-hub"};
            if (!certificate.empty())
                argv.insert(argv.end(), {"--x509certfile", labs.path(certificate + ".crt"), "--x509keyfile",
                                         labs.path(certificate + ".key")});
            // Takes all versions out of the normal priorities and puts back TLS 1.2 alone, the
            // counterpart of s_client's -tls1_2.
            if (tls12_only) argv.push_back("--priority=NORMAL:-VERS-ALL:+VERS-TLS1.2");
            argv.push_back("127.0.0.1");
        }
        Child child(argv);
        at_server = server.next();
        // Waiting comes before finish(), which closes the child's standard input: a client may
        // quit on that before it has printed the greeting. A refused client has no greeting to
        // wait for, and waiting would only use up time.
        if (accepted) EXPECT_TRUE(child.wait_for_output(testing::greeting)) << child.output();
        child.finish();
        const std::string& out = child.output();
        EXPECT_EQ(out.find(testing::greeting) != std::string::npos, accepted) << out;
        if (!tls12_only && peer == Peer::openssl) {
            // s_client prints one " s:" subject entry for each certificate in the chain.
            EXPECT_EQ(count(out, " s:"), 2u) << out;  // the hub's certificate, then the authority's
            EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
            EXPECT_EQ(out.find("New Session Ticket"), std::string::npos) << out;
        }
        if (!tls12_only && peer == Peer::gnutls) {
            EXPECT_NE(out.find("Got a certificate list of 2 certificates"), std::string::npos) << out;
            EXPECT_NE(out.find("The certificate is trusted"), std::string::npos) << out;
        }
    }
    // next() gives nothing at its deadline, so this must hold before the outcome is dereferenced
    // below.
    ASSERT_TRUE(at_server.has_value()) << "the server saw no connection";
    // Unlike the client, the server knows the verdict on the client's certificate when its
    // handshake ends, so here handshake_ok must match the expected result for all three peers.
    EXPECT_EQ(at_server->handshake_ok, accepted) << at_server->error;
    if (accepted && !certificate.empty()) {
        ASSERT_TRUE(at_server->peer_certificate.has_value());
        // Proves that the server saw the very certificate the client was given, not merely one
        // that passed.
        EXPECT_EQ(cert_fingerprint(*at_server->peer_certificate), cert_fingerprint(der_of_file(labs.path(certificate + ".crt"))));
    }
    if (accepted && certificate.empty()) EXPECT_FALSE(at_server->peer_certificate.has_value());
}

// Checks the PC listener's rule: a client may come without a certificate, but one that it does
// show must be valid, from this lab and meant for a client. "hub" comes from the right lab and is
// still refused. The last row has no certificate to object to, so only the TLS version can refuse
// it.
TEST(TlsConfig, PcListenerMatrix) {
    Labs labs;
    const auto config = agent_server_config(labs.ca, labs.hub.cert_pem, labs.hub.key_pem);
    ASSERT_TRUE(config.has_value()) << config.error().full_text();
    LoopbackServer server(*config);
    struct Row {
        std::string certificate;  // "" for none
        bool tls12_only;
        bool accepted;
    };
    const std::vector<Row> rows = {
        {"", false, true},           {"pc", false, true},   {"other-pc", false, false},
        {"expired-pc", false, false}, {"hub", false, false}, {"", true, false},
    };
    // Six rows with three peers make 18 connections to one server, so a refusal that harmed the
    // listener would show up in a later row.
    for (const auto& row : rows)
        for (Peer peer : {Peer::ours, Peer::openssl, Peer::gnutls})
            expect_connection(labs, server, peer, row.certificate, row.tls12_only, row.accepted);

    // The certificate request names the lab authority as the one to use.
    Child asked({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(server.port()), "-CAfile",
                 labs.path("ca.crt"), "-verify_hostname", "talvek-kiv-hub"});
    // Takes this connection's outcome out of the queue, so that the next one read belongs to the
    // garbage connection.
    ASSERT_TRUE(server.next().has_value());
    EXPECT_TRUE(asked.wait_for_output(testing::greeting)) << asked.output();
    asked.finish();
    EXPECT_NE(asked.output().find("Acceptable client certificate CA names\nCN = Lab One CA, O = Talvek Kiv\n"),
              std::string::npos)
        << asked.output();

    // Bytes that are no handshake fail that connection only.
    testing::send_garbage(server.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    const auto garbage = server.next();
    ASSERT_TRUE(garbage.has_value());
    EXPECT_FALSE(garbage->handshake_ok);
    // An ordinary client with a certificate gets in afterwards, which shows that the listener
    // survived the failed connection.
    expect_connection(labs, server, Peer::ours, "pc", false, true);
}

// The console listener serves clients without a certificate and, like the PC listener, refuses TLS
// 1.2.
TEST(TlsConfig, ConsoleListener) {
    Labs labs;
    const auto config = console_server_config(labs.ca, labs.hub.cert_pem, labs.hub.key_pem);
    ASSERT_TRUE(config.has_value()) << config.error().full_text();
    LoopbackServer server(*config);
    for (Peer peer : {Peer::ours, Peer::openssl, Peer::gnutls}) {
        expect_connection(labs, server, peer, "", false, true);
        expect_connection(labs, server, peer, "", true, false);
    }
}

// Heap bytes that `count` idle server connections of `server` hold after a
// handshake with `client` and one message each way (clients gone).
std::size_t idle_server_bytes(const TlsConfig& server, const TlsConfig& client, int count) {
    // Server ends are kept alive until the heap has been read, because their memory is what is
    // being measured. Client ends are freed within the loop, so they do not count.
    std::vector<SSL*> idle;
    // uordblks is glibc's count of heap bytes in use for the whole process. Other work between the
    // two readings would be added to the result, which is why both ends run in memory on this
    // thread, without sockets or a LoopbackServer.
    const std::size_t before = mallinfo2().uordblks;
    for (int i = 0; i < count; ++i) {
        SSL* at_server = SSL_new(server->native_handle());
        SSL* at_client = SSL_new(client->native_handle());
        BIO* server_end = nullptr;
        BIO* client_end = nullptr;
        // Small pipes, so that what is left is the connection itself.
        BIO_new_bio_pair(&server_end, 1024, &client_end, 1024);
        // One BIO serves for both reading and writing. The SSL object takes it over, so SSL_free
        // releases it and nothing here frees the BIOs.
        SSL_set_bio(at_server, server_end, server_end);
        SSL_set_bio(at_client, client_end, client_end);
        SSL_set_accept_state(at_server);
        SSL_set_connect_state(at_client);
        // Must come before the first handshake step, since the server name travels in the client's
        // first message.
        EXPECT_TRUE(use_hub_server_name(at_client).has_value());
        char buffer[64];
        bool exchanged = false;
        // A handshake flight can be larger than the 1024-byte pipe, so one call may stop with only
        // part of it moved and go on in a later turn. Return values are ignored for that reason; a
        // real failure shows as `exchanged` still false after 40 turns.
        for (int step = 0; step < 40 && !exchanged; ++step) {
            // Both ends make progress in turns over the small pipe.
            SSL_do_handshake(at_client);
            SSL_do_handshake(at_server);
            if (SSL_is_init_finished(at_client) && SSL_is_init_finished(at_server)) {
                // Application data must flow both ways before measuring, so that the connections
                // have used their read and write paths and are truly idle afterwards, not just
                // fresh from the handshake.
                EXPECT_EQ(SSL_write(at_client, "hello", 5), 5);
                EXPECT_EQ(SSL_read(at_server, buffer, sizeof buffer), 5);
                EXPECT_EQ(SSL_write(at_server, "welcome", 7), 7);
                EXPECT_EQ(SSL_read(at_client, buffer, sizeof buffer), 7);
                exchanged = true;
            }
        }
        EXPECT_TRUE(exchanged) << "handshake " << i << " did not finish";
        SSL_free(at_client);
        idle.push_back(at_server);
    }
    // Read before the server ends are freed. The small vector of pointers is counted as well,
    // which hardly matters once divided by the number of connections.
    const std::size_t held = mallinfo2().uordblks - before;
    for (SSL* ssl : idle) SSL_free(ssl);
    return held;
}

TEST(TlsConfig, IdleConnectionsKeepNoRecordBuffers) {
    Labs labs;
    const auto agent = agent_server_config(labs.ca, labs.hub.cert_pem, labs.hub.key_pem);
    const auto console = console_server_config(labs.ca, labs.hub.cert_pem, labs.hub.key_pem);
    ASSERT_TRUE(agent && console);
    struct Row {
        std::string name;
        TlsConfig server;
        std::string client_certificate;
    };
    const std::vector<Row> rows = {{"PC listener", *agent, "pc"}, {"console listener", *console, ""}};
    // An average over 20 connections evens out small allocations that are not tied to one of them.
    // With the limit below, all 20 together must stay under 20 * 36 * 1024 = 737280 bytes.
    constexpr int count = 20;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto client = our_client(labs, row.client_certificate, false);
        // A connection that kept OpenSSL's read and write buffers (16 KB
        // and more each) while idle would hold well over this.
        const std::size_t per_connection = idle_server_bytes(row.server, client, count) / count;
        EXPECT_LT(per_connection, 36u * 1024u);
    }
}

// The probe against `openssl s_server` presenting what it is given.
struct OpensslServer {
    // The child lives as long as this object and is killed with it if it is still running, so each
    // row starts with its own server and port.
    Child child;
    unsigned short port = 0;

    explicit OpensslServer(const std::vector<std::string>& options) : child(argv(options)) {
        // Waits for the whole line, not just its start, because the port stands at the end and
        // could otherwise be cut short. On failure the port stays 0, which callers can test.
        if (!child.wait_for_line("ACCEPT ")) {
            ADD_FAILURE() << "s_server did not start: " << child.output();
            return;
        }
        const auto at = child.output().find("ACCEPT 127.0.0.1:");
        port = static_cast<unsigned short>(std::stoi(child.output().substr(at + 17)));
    }
    // Static because the constructor calls it to build `child`, before the object is complete.
    // Port 0 lets the system choose a free port, and -naccept 4 makes the server end by itself
    // after four connections.
    static std::vector<std::string> argv(const std::vector<std::string>& options) {
        std::vector<std::string> all = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-naccept", "4"};
        all.insert(all.end(), options.begin(), options.end());
        return all;
    }
};

// The probe accepts what a normal client refuses and keeps the presented chain for inspection.
// `chain` belongs to the same probe as `config`: a handshake made with the configuration fills the
// list that the test reads afterwards.
TEST(TlsConfig, ProbeRecordsWhateverIsPresented) {
    Labs labs;
    const auto probe = probe_client_config();
    ASSERT_TRUE(probe.has_value()) << probe.error().full_text();
    EXPECT_TRUE(probe->chain.certificates().empty());

    struct Row {
        std::string name;
        std::vector<std::string> options;
        std::vector<std::string> chain;  // files, end-entity first
    };
    const std::vector<Row> rows = {
        {"self-signed", {"-cert", labs.path("self-signed.crt"), "-key", labs.path("self-signed.key")}, {"self-signed.crt"}},
        {"expired",
         {"-cert", labs.path("expired-hub.crt"), "-key", labs.path("expired-hub.key"), "-cert_chain", labs.path("ca.crt")},
         {"expired-hub.crt", "ca.crt"}},
        {"wrong name",
         {"-cert", labs.path("wrong-name-hub.crt"), "-key", labs.path("wrong-name-hub.key"), "-cert_chain",
          labs.path("ca.crt")},
         {"wrong-name-hub.crt", "ca.crt"}},
        {"one certificate", {"-cert", labs.path("hub.crt"), "-key", labs.path("hub.key")}, {"hub.crt"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        OpensslServer server(row.options);
        ASSERT_NE(server.port, 0);
        // s_server sends no greeting of ours, so waiting for one would only run into the client's
        // deadline.
        const auto outcome = connect_client(probe->config, server.port, {.wait_for_greeting = false});
        EXPECT_TRUE(outcome.handshake_ok) << outcome.error;
        std::vector<Der> expected;
        for (const auto& file : row.chain) expected.push_back(der_of_file(labs.path(file)));
        // Compares the whole list, so order, number and content must all match. As one probe
        // serves all rows, certificates left over from the row before would fail here too.
        EXPECT_EQ(probe->chain.certificates(), expected);
    }

    // A second handshake replaces the list: our hub's two, then one again.
    const auto hub_config = agent_server_config(labs.ca, labs.hub.cert_pem, labs.hub.key_pem);
    ASSERT_TRUE(hub_config.has_value());
    LoopbackServer hub(*hub_config);
    EXPECT_TRUE(connect_client(probe->config, hub.port()).greeted);
    // Going from two certificates back to one is the telling case: a list that was appended to, or
    // only partly overwritten, would still hold the hub's entries.
    EXPECT_EQ(probe->chain.certificates(), (std::vector<Der>{der_of_file(labs.path("hub.crt")), labs.ca.cert_der}));
    OpensslServer single({"-cert", labs.path("self-signed.crt"), "-key", labs.path("self-signed.key")});
    EXPECT_TRUE(connect_client(probe->config, single.port, {.wait_for_greeting = false}).handshake_ok);
    EXPECT_EQ(probe->chain.certificates(), std::vector<Der>{der_of_file(labs.path("self-signed.crt"))});
}

// A client pinned to a lab must accept that lab's hub and nothing else. Each refusal must come
// from certificate verification, so the error text is checked as well; a failed connection would
// otherwise pass for a refusal.
TEST(TlsConfig, PinnedClient) {
    Labs labs;
    const auto hub_config = agent_server_config(labs.ca, labs.hub.cert_pem, labs.hub.key_pem);
    ASSERT_TRUE(hub_config.has_value());
    LoopbackServer hub(*hub_config);
    const auto right = client_config_for_lab(labs.ca.cert_pem);
    const auto other = client_config_for_lab(labs.other_ca.cert_pem);
    ASSERT_TRUE(right && other);

    // Dialled by address; the name checked is "talvek-kiv-hub", with or
    // without the name sent.
    EXPECT_TRUE(connect_client(*right, hub.port()).greeted);
    EXPECT_TRUE(connect_client(*right, hub.port(), {.send_server_name = false}).greeted);
    const auto refused = connect_client(*other, hub.port());
    EXPECT_FALSE(refused.handshake_ok);
    EXPECT_NE(refused.error.find("certificate verify failed"), std::string::npos) << refused.error;

    struct Row {
        std::string name;
        std::string certificate;
    };
    // Each row breaks one expectation. "pc" is signed by the pinned lab and in date but is no hub
    // certificate, so a client that checked only the signature would let it through.
    for (const Row& row : {Row{"another name", "wrong-name-hub"}, Row{"expired", "expired-hub"},
                           Row{"self-signed", "self-signed"}, Row{"a PC's certificate", "pc"}}) {
        SCOPED_TRACE(row.name);
        OpensslServer server({"-cert", labs.path(row.certificate + ".crt"), "-key", labs.path(row.certificate + ".key"),
                              "-cert_chain", labs.path("ca.crt")});
        const auto outcome = connect_client(*right, server.port, {.wait_for_greeting = false});
        EXPECT_FALSE(outcome.handshake_ok);
        EXPECT_NE(outcome.error.find("certificate verify failed"), std::string::npos) << outcome.error;
    }
    // And the same server with a proper hub certificate is accepted.
    OpensslServer proper({"-cert", labs.path("hub.crt"), "-key", labs.path("hub.key"), "-cert_chain", labs.path("ca.crt")});
    // The control for the rows above: with the same kind of server and options a good certificate
    // succeeds, so the refusals are due to the certificates and not to the setup.
    EXPECT_TRUE(connect_client(*right, proper.port, {.wait_for_greeting = false}).handshake_ok);
}

// Input that cannot give a configuration must come back as an error with the right kind and
// wording. PEM text without the wanted item gives custom_kind and names what was not found; an
// item that is found but cannot be used gives tls_kind.
TEST(TlsConfig, BuildErrors) {
    Labs labs;
    const auto other_hub = issue_hub_certificate(labs.other_ca);
    ASSERT_TRUE(other_hub.has_value());
    struct Case {
        std::string name;
        kiv::Result<TlsConfig> result;
        std::string text;  // a prefix of the full text
        const kiv::ErrorKind* kind;
    };
    // All configurations are built while this list is filled, and the loop only inspects the
    // results. The unparsable pin has proper PEM framing around bytes that are no certificate,
    // which gets it past the search for an item and into the TLS setup.
    const std::vector<Case> cases = {
        {"no certificate in the pin", client_config_for_lab("nothing here"), "certificate: no items found",
         &custom_kind},
        {"a key in place of the pin", client_config_for_lab(labs.hub.key_pem), "certificate: no items found",
         &custom_kind},
        {"an unparsable pin", client_config_for_lab(to_pem("CERTIFICATE", Der{0x30, 0x03, 0x02, 0x01, 0x00})),
         "TLS setup error: ", &tls_kind},
        {"hub key of another certificate", agent_server_config(labs.ca, labs.hub.cert_pem, other_hub->key_pem),
         "TLS setup error: ", &tls_kind},
        {"no hub key", console_server_config(labs.ca, labs.hub.cert_pem, labs.hub.cert_pem),
         "private key: no items found", &custom_kind},
        {"no hub certificate", agent_server_config(labs.ca, "", labs.hub.key_pem), "certificate: no items found",
         &custom_kind},
    };
    for (const auto& c : cases) {
        // error() may be read only from a failed result, so this stops the test before the next
        // two checks.
        ASSERT_FALSE(c.result.has_value()) << c.name;
        EXPECT_TRUE(c.result.error().full_text().starts_with(c.text)) << c.name << ": " << c.result.error().full_text();
        EXPECT_TRUE(c.result.error().has_kind(*c.kind)) << c.name;
    }
    // Takes DER directly, without the PEM search, so bad bytes end in tls_kind here.
    const auto store = lab_root_store(Der{1, 2, 3});
    ASSERT_FALSE(store.has_value());
    EXPECT_TRUE(store.error().has_kind(tls_kind));
}

}  // namespace
}  // namespace kiv::security
