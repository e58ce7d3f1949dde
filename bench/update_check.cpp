// kiv-bench-update-check: how fast the hub checks a signed agent update
// package (streamed SHA-256 and the manifest's Ed25519 signature, as a scan
// of the updates folder does it), beside `openssl dgst -sha256` over the
// same file in the same run, and how much the check raises the process's
// peak memory. Prints "name: value unit" lines and, with --markdown FILE,
// appends its rows to that Markdown table.
//
//   kiv-bench-update-check [--size-mb 200] [--markdown FILE]

#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kiv/bench/report.hpp"
#include "kiv/hub/agents/updates.hpp"
#include "kiv/security/base64.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// VmHWM is the highest resident size this process has reached, given by Linux in kB. The label is
// six characters long, so substr(6) leaves the number, and stoull skips the blanks before it and
// stops at the unit. Without such a line the result is 0.
std::uint64_t peak_kib() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
    }
    return 0;
}

// Two digits per byte, high half first: 0xAF gives index 10, then 15, so "af".
std::string hex(const unsigned char* bytes, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < size; ++i) text += {digits[bytes[i] >> 4], digits[bytes[i] & 15]};
    return text;
}

// A throwaway Ed25519 key pair, made anew in each run. It signs the manifest, and its public half
// is the one key handed to the scan. A failure to make the key or to sign aborts, since no figure
// could be taken without them.
struct Signer {
    Signer() {
        EVP_PKEY* made = nullptr;
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
            EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
        if (EVP_PKEY_keygen_init(context.get()) != 1 || EVP_PKEY_keygen(context.get(), &made) != 1) std::abort();
        key.reset(made);
    }
    std::string public_base64() const {
        // A raw Ed25519 public key is exactly 32 bytes, and a signature (below) exactly 64, so
        // both buffers have their final size from the start.
        std::vector<std::uint8_t> raw(32);
        std::size_t length = raw.size();
        EVP_PKEY_get_raw_public_key(key.get(), raw.data(), &length);
        return kiv::security::encode_base64(raw);
    }
    std::string sign_base64(const std::string& message) const {
        std::vector<std::uint8_t> signature(64);
        std::size_t length = signature.size();
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        // The digest argument must be null: Ed25519 hashes the message itself, and OpenSSL offers
        // it only through the one-shot EVP_DigestSign, not through update calls.
        if (EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
            EVP_DigestSign(context.get(), signature.data(), &length,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
            std::abort();
        }
        return kiv::security::encode_base64(signature);
    }
    // The initializer here runs before the constructor's body, so the body can hand the new key
    // over with reset().
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
};

// Writes `size` pseudo-random bytes and returns their SHA-256.
std::string write_package(const fs::path& path, std::uint64_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // The fixed seed gives the same bytes, and so the same digest, for a given size in each run.
    std::mt19937_64 random(42);
    // 131072 words of 8 bytes, so the package is produced 1 MiB at a time and never held whole in
    // memory.
    std::vector<std::uint64_t> block(1024 * 1024 / 8);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> hash(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(hash.get(), EVP_sha256(), nullptr);
    for (std::uint64_t written = 0; written < size;) {
        for (auto& word : block) word = random();
        // The last block is cut to what is left: 200,000,000 bytes are 190 full blocks of
        // 1,048,576 and one of 770,560.
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size - written, block.size() * 8));
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        // Hashes the same n bytes that were just written, so the digest fits the file without
        // reading it back.
        EVP_DigestUpdate(hash.get(), block.data(), n);
        written += n;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(hash.get(), digest, &length);
    return hex(digest, length);
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The best of three runs of `openssl dgst -sha256` over the file.
double openssl_seconds(const fs::path& package) {
    // A start value far above a real run, so the first run replaces it.
    double best = 1e9;
    const std::string command = "openssl dgst -sha256 '" + package.string() + "' > /dev/null";
    for (int run = 0; run < 3; ++run) {
        // The time covers starting the shell and the openssl process as well as the hashing.
        const auto start = Clock::now();
        if (std::system(command.c_str()) != 0) {
            std::cerr << "kiv-bench-update-check: openssl dgst failed\n";
            std::exit(1);
        }
        best = std::min(best, seconds_since(start));
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t size_mb = 200;
    std::string markdown;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--size-mb" && i + 1 < argc) {
            size_mb = std::stoull(argv[++i]);
        } else if (arg == "--markdown" && i + 1 < argc) {
            markdown = argv[++i];
        } else {
            std::cerr << "usage: kiv-bench-update-check [--size-mb 200] [--markdown FILE]\n";
            return 2;
        }
    }
    // Decimal megabytes, matching the division by 1e6 further down: 200 becomes 200,000,000 bytes.
    const std::uint64_t size = size_mb * 1000 * 1000;
    // The process id keeps two runs at the same time out of each other's folder.
    const fs::path folder = fs::temp_directory_path() / ("kiv-bench-update-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const auto package = folder / "talvek-kiv-agent-9.9-x86_64.pkg.tar.zst";
    const auto sha256 = write_package(package, size);
    const Signer signer;
    // Name, version and architecture repeat what the package's file name says, and size and digest
    // describe the bytes just written. Change one of them here and the others have to follow.
    const std::string manifest = "{\"name\":\"talvek-kiv-agent\",\"version\":\"9.9\",\"arch\":\"x86_64\",\"file\":\"" +
                                 package.filename().string() + "\",\"size\":" + std::to_string(size) +
                                 ",\"sha256\":\"" + sha256 + "\"}\n";
    std::ofstream(folder / "bench.manifest.json", std::ios::binary) << manifest;
    // The signature covers the manifest's exact bytes, its final newline included, so the same
    // string is both written and signed. Each temporary stream closes at the end of its statement,
    // which puts the files in place before the scan.
    std::ofstream(folder / "bench.manifest.json.sig", std::ios::binary) << signer.sign_base64(manifest) << "\n";
    const std::vector<std::string> keys{signer.public_base64()};

    const double baseline = openssl_seconds(package);  // also warms the page cache
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    // Writing 5 to clear_refs sets the high-water mark back to the present resident size. Without
    // that, an earlier peak, such as from writing the package, could hide what the scans add.
    const auto peak_before = peak_kib();
    double best = 1e9;
    // Best of three, as for openssl, so both sides get the same chance to shake off a disturbed
    // run.
    for (int run = 0; run < 3; ++run) {
        const auto start = Clock::now();
        auto offer = kiv::hub::scan_updates_folder(folder, keys);
        best = std::min(best, seconds_since(start));
        // Tested after the clock is read. A refused package ends the benchmark, because its time
        // would not be that of a full check.
        if (!offer) {
            std::cerr << "kiv-bench-update-check: the package was not accepted\n";
            return 1;
        }
    }
    // The growth over all three scans together, from KiB: 2048 more gives 2.0.
    const double growth_mb = static_cast<double>(peak_kib() - peak_before) / 1024.0;
    fs::remove_all(folder);

    const double mb = static_cast<double>(size) / 1e6;
    kiv::bench::Report report(std::cerr);
    report.line("update check throughput", mb / best, "MB/s");
    report.line("openssl dgst throughput", mb / baseline, "MB/s");
    report.line("update check peak memory growth", growth_mb, "MB");
    kiv::bench::Row speed;
    speed.scenario = "U1 update check";
    speed.measure = std::to_string(size_mb) + " MB package: streamed SHA-256 and signature";
    // Both speeds divide the same size, so their ratio depends on the times alone: 0.5 s here
    // against 0.4 s for openssl gives 0.8.
    speed.hub = mb / best;
    speed.unit = "MB/s";
    speed.baseline = mb / baseline;
    speed.baseline_name = "openssl dgst -sha256";
    speed.target = 0.8;
    speed.goal = kiv::bench::Goal::at_least;
    speed.on_ratio = true;
    report.add(speed);
    kiv::bench::Row memory;
    memory.scenario = "U1 update check";
    memory.measure = "peak memory growth while checking";
    memory.hub = growth_mb;
    memory.unit = "MB";
    memory.target = 8;
    report.add(memory);
    std::ostringstream table;
    report.markdown(table);
    if (!markdown.empty()) {
        // Only the rows: the table's head is already in the file.
        std::string text = table.str();
        // Each pass drops the text up to and including its first newline. Should no newline be
        // left, npos + 1 wraps to 0 and nothing is erased.
        for (int line = 0; line < 2; ++line) text.erase(0, text.find('\n') + 1);
        std::ofstream(markdown, std::ios::app) << text;
    } else {
        std::cout << table.str();
    }
    return 0;
}
