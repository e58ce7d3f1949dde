// A small program around the real restart. The first generation holds a
// listening socket and a file without close-on-exec, then restarts itself
// from the main thread or from a worker thread; the second generation reports
// its arguments, environment, open descriptors and whether it could bind the
// port, one JSON line into the report FIFO.
//
//   kiv_console_restart_probe <work folder> main|worker <report fifo>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <fstream>
#include <string>
#include <thread>

#include <glib.h>
#include <nlohmann/json.hpp>

#include <kiv/console/restart.hpp>

extern char** environ;

namespace {

int listen_on(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);  // deliberately no SOCK_CLOEXEC
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::uint16_t port_of(int fd) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
}

int second_generation(const std::filesystem::path& work, int argc, char** argv, const char* fifo) {
    nlohmann::json report;
    report["argv"] = std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
    report["env"] = env;
    std::vector<int> fds;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ignored;
        const auto target = std::filesystem::read_symlink(entry.path(), ignored).string();
        if (target.rfind("/proc/", 0) == 0) continue;  // the listing's own descriptor
        fds.push_back(std::stoi(entry.path().filename().string()));
    }
    std::sort(fds.begin(), fds.end());
    report["fds"] = fds;

    // The first generation may still be on its way out; it never holds the
    // port for long unless its socket was handed on.
    std::uint16_t port = 0;
    std::ifstream(work / "port") >> port;
    bool bound = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!bound && std::chrono::steady_clock::now() < deadline) {
        const int fd = listen_on(port);
        bound = fd >= 0;
        if (!bound) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    report["bound"] = bound;

    const int out = open(fifo, O_WRONLY | O_CLOEXEC);
    const std::string line = report.dump() + "\n";
    return write(out, line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const std::filesystem::path work = argv[1];
    const std::string how = argv[2];
    if (std::filesystem::exists(work / "port")) return second_generation(work, argc, argv, argv[3]);

    const int held = listen_on(0);
    const int file = open((work / "held").c_str(), O_WRONLY | O_CREAT, 0600);  // no O_CLOEXEC either
    if (held < 0 || file < 0) return 3;
    std::ofstream(work / "port") << port_of(held);

    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    kiv::console::Restarter restarter(std::vector<std::string>(argv, argv + argc), [loop] { g_main_loop_quit(loop); });
    if (how == "main") restarter.request();
    // The worker asks while the loop is not running yet: the request must
    // still wait for the loop and end it, not run on the worker and be lost.
    std::promise<void> asking;
    auto asked = asking.get_future();
    std::thread([&restarter, &asking] {
        asking.set_value();
        restarter.request();
    }).detach();
    asked.wait();
    g_main_loop_run(loop);
    restarter.after_loop();
    return 4;  // after_loop must not come back
}
