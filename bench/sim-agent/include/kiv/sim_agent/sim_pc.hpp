#pragma once

// One simulated PC on "/agent": its own TLS connection and certificate,
// trusting only its stored authority. It says hello, reports its state,
// answers commands by its ack behaviour, follows the hub's watch message
// with thumbnails, raises and lowers its hand, and connects again after a
// drop when asked. Everything of one PC runs on its own strand.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kiv/common/error.hpp"
#include "kiv/sim_agent/pc_key.hpp"
#include "kiv/protocol/device_identity.hpp"
#include "kiv/protocol/hub_message.hpp"
#include "kiv/protocol/update_manifest.hpp"
#include "kiv/security/tls_config.hpp"
#include "kiv/sim_agent/event_log.hpp"
#include "kiv/sim_agent/followed_state.hpp"
#include "kiv/sim_agent/hub_link.hpp"
#include "kiv/sim_agent/options.hpp"
#include "kiv/sim_agent/files_mode.hpp"
#include "kiv/sim_agent/pc_folder.hpp"
#include "kiv/sim_agent/thumbnail_frame.hpp"

namespace kiv::sim_agent {

// What every PC of a run shares, read-only once the run starts.
struct FleetShared {
    SimOptions options;
    std::shared_ptr<EventLog> events;
    std::shared_ptr<HandshakeGate> gate;
    std::shared_ptr<const Picture> picture;
};

struct PcSetup {
    unsigned number = 1;
    protocol::DeviceInfo device;
    std::filesystem::path folder;
    PcCredentials credentials;
    AckBehaviour ack;
    bool takes_files = false;  // the hello announces "files"
    FilesBehaviour files;
};

class SimPc : public std::enable_shared_from_this<SimPc> {
public:
    // Checks that the folder's certificate carries its key before anything connects.
    static kiv::Result<std::shared_ptr<SimPc>> make(boost::asio::io_context& io,
                                                    std::shared_ptr<const FleetShared> shared, PcSetup setup);

    // on_end runs once, on the PC's strand, when the PC stopped for good.
    void start(std::function<void()> on_end);
    // Closes the connection cleanly and does not come back.
    void stop();
    void raise_hand(std::optional<std::string> note);
    void lower_hand();

    const std::string& id() const { return setup_.device.id; }

    struct Connection;

private:
    enum class End { dropped, rejected, refused, failed };

    SimPc(boost::asio::io_context& io, std::shared_ptr<const FleetShared> shared, PcSetup setup,
          security::TlsConfig tls);

    boost::asio::awaitable<void> run();
    boost::asio::awaitable<End> connect_once();
    boost::asio::awaitable<void> read_messages(std::shared_ptr<Connection> connection);
    boost::asio::awaitable<void> write_frames(std::shared_ptr<Connection> connection);
    boost::asio::awaitable<void> report_state(std::shared_ptr<Connection> connection);
    boost::asio::awaitable<void> send_thumbnails(std::shared_ptr<Connection> connection);
    boost::asio::awaitable<void> move_hand(std::shared_ptr<Connection> connection);
    boost::asio::awaitable<void> answer_late(std::shared_ptr<Connection> connection, protocol::AgentCommand command);

    void spawn(std::shared_ptr<Connection> connection, boost::asio::awaitable<void> task);
    void handle(const std::shared_ptr<Connection>& connection, const protocol::HubMessage& message);
    void answer(const std::shared_ptr<Connection>& connection, const protocol::AgentCommand& command);
    void queue_text(const std::shared_ptr<Connection>& connection, std::string text, std::string event,
                    EventFields fields);
    void queue_state(const std::shared_ptr<Connection>& connection);
    void set_hand(const std::shared_ptr<Connection>& connection, bool up, std::optional<std::string> note);
    void take_certificate(const std::string& cert_pem);
    // update_mode: the signature check, the ack, the download and the install.
    void take_update(const std::shared_ptr<Connection>& connection, const protocol::AgentCommand& command,
                     const protocol::Action::Update& update);
    boost::asio::awaitable<void> fetch_update(std::shared_ptr<Connection> connection, protocol::Manifest manifest);

    // Files mode (sim_pc_files.cpp): a download task per `files` message.
    void start_fetch(protocol::HubMessage::Files offer);
    boost::asio::awaitable<void> fetch_share(protocol::HubMessage::Files offer);
    boost::asio::awaitable<DownloadEnd> fetch_once(const std::string& share, ShareRequest request,
                                                   ReceivedFiles& files);
    // Sent on the live connection, or after the next welcome.
    void send_files_status(const std::string& share, FilesReport report);
    // Ends the "/agent" connection as a PC that goes away does.
    void leave_agent();

    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    std::shared_ptr<const FleetShared> shared_;
    PcSetup setup_;
    security::TlsConfig tls_;
    FollowedState state_;
    boost::asio::steady_timer retry_timer_;
    std::shared_ptr<Connection> connection_;       // while connected
    std::shared_ptr<HubSocket> connecting_;        // while connecting
    std::optional<std::string> renew_key_pem_;     // a renewal under way
    std::vector<std::weak_ptr<HubSocket>> downloads_;  // closed at stop
    std::vector<std::pair<std::string, EventFields>> unsent_files_status_;  // frame and its events line
    bool stopping_ = false;
    bool hand_up_ = false;
    bool updated_ = false;  // an installed update: come back with its version
    unsigned welcomes_ = 0;
    std::function<void()> on_end_;
};

// A client TLS configuration that trusts only the PC's stored authority and
// presents the PC's certificate.
kiv::Result<security::TlsConfig> pc_tls_config(const PcCredentials& credentials);
// The same with the PC's key already read from `credentials.key_pem`.
kiv::Result<security::TlsConfig> pc_tls_config(const PcCredentials& credentials, const PcKey& key);

}  // namespace kiv::sim_agent
