/*
 * Tests accounts from the PIN rules down to the threads that check PINs. The early tests cover the
 * pure functions: the name and PIN rules, then Argon2id hashing, compared with Python's argon2 as
 * an independent peer. The later ones cover the stored user rows, the reuse of hashing memory, and
 * how many checks may run at once, which follows from the CPUs the process may use. Some run real
 * hashes on a BlockingPool, so they take noticeable time and wait with generous limits.
 */
#include "kiv/hub/core/accounts.hpp"
#include "kiv/hub/core/pin_check_memory.hpp"

#include <sched.h>

#include <cstdlib>
#include <future>
#include <regex>
#include <stop_token>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace kiv::hub {
namespace {

TEST(HubAccounts, CheckAccountRules) {
    // Six letters in 18 bytes, U+1780 to U+1785. They follow each other like 123456 does, yet the
    // rules accept them.
    const std::string khmer6 = "\xe1\x9e\x80\xe1\x9e\x81\xe1\x9e\x82\xe1\x9e\x83\xe1\x9e\x84\xe1\x9e\x85";
    struct Case {
        std::string name, pin;
        std::optional<std::string> expected;
    };
    // No expected text means the account is accepted. The rows sit on both sides of each limit: 40
    // and 41 characters for a name, 5 and 6 at the short end of a PIN, 64 and 66 at the long end.
    const std::vector<Case> cases{
        {"  Ada  ", "482915", std::nullopt},
        {std::string(41, 'a'), "482915", std::string(name_rule_text)},
        {std::string(40, 'a'), "482915", std::nullopt},
        {"   ", "482915", std::string(name_rule_text)},
        {"\xc2\xa0Ada\xe3\x80\x80", "482915", std::nullopt},  // NBSP and ideographic space trimmed
        {std::string(41, 'a'), "123", std::string(name_rule_text)},  // the name is checked first
        {"Ada", "48291", std::string(pin_too_short_text)},
        {"Ada", std::string(65, 'x') + "y", std::string(pin_too_long_text)},
        {"Ada", std::string(63, 'x') + "y", std::nullopt},
        {"Ada", khmer6, std::nullopt},
        {"Ada", "aaaaaaa", std::string(pin_too_easy_text)},
        {"Ada", "123456", std::string(pin_too_easy_text)},
        {"Ada", "654321", std::string(pin_too_easy_text)},
        {"Ada", "000000", std::string(pin_too_easy_text)},
        {"Ada", " 123456", std::nullopt},  // the PIN is never trimmed
    };
    for (const auto& c : cases) EXPECT_EQ(check_account(c.name, c.pin), c.expected) << c.name << " / " << c.pin;
}

TEST(HubAccounts, HashAndVerifyPins) {
    const auto a = hash_pin("482915");
    const auto b = hash_pin("482915");
    // Unpadded base64 takes 22 characters for a 16-byte salt (128 bits / 6, rounded up) and 43 for
    // a 32-byte hash (256 / 6, rounded up).
    const std::regex phc(R"(\$argon2id\$v=19\$m=19456,t=2,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43})");
    EXPECT_TRUE(std::regex_match(a, phc)) << a;
    EXPECT_NE(a, b);  // fresh salt each time
    struct Case {
        std::string pin, phc;
        bool expected;
    };
    // A string that cannot be read must give the same plain false as a wrong PIN. Most rows spoil
    // one part of the format: the algorithm, the version, a cost that is missing, negative or
    // zero, an extra parameter, the salt, or the end of the hash.
    const std::vector<Case> cases{
        {"482915", a, true},
        {"482915", b, true},
        {"482916", a, false},
        {"482915", "not a phc string", false},
        {"482915", "", false},
        {"482915", "$pbkdf2-sha256$29000$c2FsdA$aGFzaA", false},
        {"482915", "$argon2d$v=19$m=19456,t=2,p=1$c29tZXNhbHRzb21lc2FsdA$aGFzaGhhc2hoYXNoaGFzaGhhc2hoYXNoaGFzaGg", false},
        {"482915", a.substr(0, a.size() - 5), false},
        {"482915", a + "=", false},
        {"482915", a + "$", false},
        {"482915", "$argon2id$v=19$m=19456,t=2$c29tZXNhbHRzb21lc2FsdA$aGFzaGhhc2hoYXNoaGFzaGhhc2hoYXNoaGFzaGg", false},
        {"482915", "$argon2id$v=19$m=19456,t=2,p=1,x=1$c29tZXNhbHRzb21lc2FsdA$aGFzaGhhc2hoYXNoaGFzaGhhc2hoYXNoaGFzaGg", false},
        {"482915", "$argon2id$v=19$m=-1,t=2,p=1$c29tZXNhbHRzb21lc2FsdA$aGFzaGhhc2hoYXNoaGFzaGhhc2hoYXNoaGFzaGg", false},
        {"482915", "$argon2id$v=19$m=19456,t=0,p=1$c29tZXNhbHRzb21lc2FsdA$aGFzaGhhc2hoYXNoaGFzaGhhc2hoYXNoaGFzaGg", false},
        {"482915", "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaGhhc2hoYXNoaGFzaGhhc2hoYXNoaGFzaGg", false},  // 4-byte salt
        {"482915", "$argon2id$v=19$m=19456,t=2,p=1$$aGFzaGhhc2hoYXNoaGFzaGhhc2hoYXNoaGFzaGg", false},
        {"482915", "$argon2id$v=16$m=19456,t=2,p=1$c29tZXNhbHRzb21lc2FsdA$aGFzaGhhc2hoYXNoaGFzaGhhc2hoYXNoaGFzaGg", false},
    };
    for (const auto& c : cases) EXPECT_EQ(verify_pin(c.pin, c.phc), c.expected) << c.phc;
}

// Checks both directions: Python must accept the hub's hash, and the hub must accept Python's. The
// PIN holds a two-byte letter, so both sides must also agree on hashing its UTF-8 bytes.
TEST(HubAccounts, Argon2InteroperatesWithPythonArgon2) {
    const std::string pin = "gr\xc3\xbcn-482915";
    const auto ours = hash_pin(pin);
    // ph.verify raises on a mismatch, which ends the script with a nonzero status. After it, each
    // print gives one line, and the getline calls below rely on that order.
    const std::string script =
        "import sys\n"
        "from argon2 import PasswordHasher, Type\n"
        "ph = PasswordHasher(time_cost=2, memory_cost=19456, parallelism=1, hash_len=32, salt_len=16, type=Type.ID)\n"
        "ph.verify(sys.argv[1], sys.argv[2].encode('utf-8', 'surrogateescape').decode('utf-8'))\n"
        "print(ph.hash(sys.argv[2]))\n"
        "print(PasswordHasher(time_cost=2, memory_cost=19456, parallelism=1, type=Type.I).hash(sys.argv[2]))\n"
        "print(PasswordHasher(time_cost=1, memory_cost=19456, parallelism=2, type=Type.ID).hash(sys.argv[2]))\n"
        "print(PasswordHasher(time_cost=1, memory_cost=65536, parallelism=1, type=Type.ID).hash(sys.argv[2]))\n";
    // The hash is full of $ signs, so it must be quoted or the shell would expand them.
    auto out = testing::run_command(testing::python3() + " -c " + testing::shell_quote(script) + " " +
                                    testing::shell_quote(ours) + " " + testing::shell_quote(pin));
    ASSERT_EQ(out.status, 0) << "python3-argon2 refused our hash: " << out.out;
    std::istringstream lines(out.out);
    std::string theirs_id, theirs_i, two_lanes, more_memory;
    std::getline(lines, theirs_id);
    std::getline(lines, theirs_i);
    std::getline(lines, two_lanes);
    std::getline(lines, more_memory);
    EXPECT_TRUE(theirs_id.starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << theirs_id;
    // The last two are costs this hub never writes: two lanes, and more
    // memory than a kept block holds.
    for (const auto& theirs : {theirs_id, theirs_i, two_lanes, more_memory}) {
        // The costs and the variant have to come from the string itself, since only the first of
        // the four has the costs and type hash_pin writes. Argon2i is accepted here, while the
        // argon2d row in the test above is refused.
        EXPECT_TRUE(verify_pin(pin, theirs)) << theirs;
        EXPECT_FALSE(verify_pin("wrong-pin", theirs)) << theirs;
    }
}

// Blocks of 4096 bytes, of which at most two are kept. Three are taken while none is kept, so all
// three are new.
TEST(HubAccounts, PinCheckMemoryKeepsItsBlocksUpToItsLimit) {
    PinCheckMemory memory(4096, 2);
    auto first = memory.take();
    auto second = memory.take();
    auto third = memory.take();
    ASSERT_TRUE(first && second && third);
    // The addresses are noted before the blocks are moved away, to recognise them when they come
    // out again.
    const auto* second_at = second.get();
    const auto* third_at = third.get();
    EXPECT_EQ(memory.kept(), 0u);
    memory.give_back(std::move(second));
    memory.give_back(std::move(third));
    memory.give_back(std::move(first));  // beyond the limit: freed
    EXPECT_EQ(memory.kept(), 2u);
    // Giving back null must not take up one of the two places.
    memory.give_back(nullptr);
    EXPECT_EQ(memory.kept(), 2u);
    // The last kept goes out first, so a lone check keeps reusing one block.
    EXPECT_EQ(memory.take().get(), third_at);
    // The block just taken was a temporary and was not given back, so the count falls from 2 to 1.
    EXPECT_EQ(memory.kept(), 1u);
    EXPECT_EQ(memory.take().get(), second_at);
    EXPECT_EQ(memory.kept(), 0u);
    EXPECT_EQ(memory.block_bytes(), 4096u);
}

// Follows user rows through insert, lookup, login time and listing. Lookups have two layers: the
// outer result tells whether the store could answer, the inner one whether the user exists.
TEST(HubAccounts, StoreRows) {
    auto opened = open_hub_store(std::nullopt);
    ASSERT_TRUE(opened);
    Store& store = **opened;
    ASSERT_TRUE(insert_user(store, "bo", protocol::Role::teacher, "h1", 5));
    ASSERT_TRUE(insert_user(store, "Ada", protocol::Role::admin, "h2", 6));
    ASSERT_TRUE(insert_user(store, "cy", protocol::Role::admin, "h3", 7));
    // Names are unique without regard to capitals, so ADA collides with Ada, and the lookup below
    // finds the row with its first spelling.
    EXPECT_FALSE(insert_user(store, "ADA", protocol::Role::teacher, "h4", 8));
    auto found = find_user(store, "ADA");
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->name, "Ada");
    EXPECT_EQ((*found)->role, protocol::Role::admin);
    EXPECT_EQ((*found)->pin_hash, "h2");
    EXPECT_FALSE(find_user(store, "nobody")->has_value());
    ASSERT_TRUE(record_last_login(store, "BO", 99));
    auto list = list_accounts(store);
    ASSERT_TRUE(list);
    std::vector<std::string> names;
    for (const auto& a : *list) names.push_back(a.name);
    // Admins come before teachers, then names in order. By name alone bo would stand between Ada
    // and cy.
    EXPECT_EQ(names, (std::vector<std::string>{"Ada", "cy", "bo"}));
    EXPECT_EQ(list->back().last_login, std::optional<std::uint64_t>(99));
    EXPECT_EQ(list->front().last_login, std::nullopt);
    // An unknown role text falls back to teacher, not to admin.
    EXPECT_EQ(role_from_text("owner"), protocol::Role::teacher);
    // Invalid UTF-8 is replaced before it is stored.
    ASSERT_TRUE(insert_user(store, "Bad\xff", protocol::Role::teacher, "h5", 9));
    // The single byte \xff became the three bytes of U+FFFD, so the row is found under the
    // replaced name.
    auto replaced = find_user(store, "Bad\xef\xbf\xbd");
    ASSERT_TRUE(replaced && *replaced);
}

// Two coroutines on one io_context each wait for a hash made on the pool. Only the thread in
// run_for resumes them, so the vector needs no lock.
TEST(HubAccounts, HashingRunsOnTheBlockingPool) {
    BlockingPool pool;
    boost::asio::io_context io;
    std::vector<std::string> hashes;
    const std::vector<std::string> pins{"482915", "917364"};
    for (const auto& pin : pins) {
        // pin refers to an element of pins, not to a loop copy, so it stays valid after the loop
        // has moved on.
        boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
            hashes.push_back(co_await hash_pin_blocking(pool, pin));
        }, boost::asio::detached);
    }
    io.run_for(std::chrono::seconds(30));
    ASSERT_EQ(hashes.size(), 2u);
    // The hashes arrive in either order, so the sum of the two results checks that exactly one of
    // them belongs to each PIN.
    EXPECT_EQ(verify_pin("482915", hashes[0]) + verify_pin("482915", hashes[1]), 1);
    EXPECT_EQ(verify_pin("917364", hashes[0]) + verify_pin("917364", hashes[1]), 1);
}

// The PIN checks run below the hub's own threads. While threads at the hub's
// priority keep every core busy, four checks at once still each finish.
TEST(HubAccounts, FourPinChecksFinishWhileEveryCoreIsBusy) {
    const std::string phc = hash_pin("482915");
    std::vector<std::jthread> busy;
    // hardware_concurrency may return 0 when the count is unknown; one spinning thread is then the
    // minimum.
    for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i) {
        busy.emplace_back([](std::stop_token stop) {
            // volatile keeps the compiler from dropping the work in the loop.
            volatile unsigned long spins = 0;
            while (!stop.stop_requested()) spins = spins + 1;
        });
    }
    BlockingPool pool;
    std::vector<std::future<bool>> checks;
    for (int i = 0; i < 4; ++i) {
        // Odd checks get the right PIN and even ones a wrong one, so the result shows that each
        // future carries its own check's answer.
        const std::string pin = i % 2 ? "482915" : "591024";
        checks.push_back(boost::asio::post(pool.executor(),
                                           boost::asio::use_future([&phc, pin] { return verify_pin(pin, phc); })));
    }
    for (int i = 0; i < 4; ++i) {
        // The limit turns a starved check into a failed test instead of one that hangs. The
        // jthreads stop spinning when the test leaves its scope, also after a failed assertion.
        ASSERT_EQ(checks[i].wait_for(std::chrono::seconds(120)), std::future_status::ready) << "check " << i;
        EXPECT_EQ(checks[i].get(), i % 2 == 1) << "check " << i;
    }
}

TEST(HubAccounts, StandbyHashIsMadeOnceAndVerifies) {
    const std::string& first = standby_hash();
    // Compares addresses, not text: both calls must return the same string object, which shows
    // that the hash is not made anew.
    EXPECT_EQ(&first, &standby_hash());
    EXPECT_TRUE(verify_pin("dummy-pin-zq7x", first));
    // All permits are free here, so available() equals the full size of the queue.
    EXPECT_EQ(pin_check_queue().available(), pin_check_threads(usable_cpus()));
}

// The PIN check threads leave one of the hub's own cores to the consoles.
TEST(HubAccounts, PinChecksLeaveOneUsableCore) {
    struct Case {
        std::vector<int> cpus;
        std::size_t threads;
    };
    // The expected values follow the number of CPUs less one, at least 1 and at most 4: two CPUs
    // give 1, four give 3, eight give 4. Which CPUs they are makes no difference, as {2, 6} and
    // {64, 65, 66} show.
    const std::vector<Case> cases{
        {{0}, 1},
        {{3}, 1},
        {{0, 1}, 1},
        {{2, 6}, 1},
        {{0, 1, 2}, 2},
        {{0, 1, 2, 3}, 3},
        {{0, 2, 4, 6, 8}, 4},
        {{0, 1, 2, 3, 4, 5, 6, 7}, 4},
        {{64, 65, 66}, 2},
    };
    for (const auto& c : cases) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int cpu : c.cpus) CPU_SET(cpu, &set);
        EXPECT_EQ(pin_check_threads(set), c.threads) << c.cpus.size() << " CPUs from " << c.cpus.front();
    }
    // The affinity is the process's own, not the machine's count.
    cpu_set_t own;
    CPU_ZERO(&own);
    // Process id 0 asks for the affinity of the calling thread.
    ASSERT_EQ(::sched_getaffinity(0, sizeof(own), &own), 0);
    const cpu_set_t usable = usable_cpus();
    EXPECT_TRUE(CPU_EQUAL(&own, &usable));
}

// The queue is sized from the process's own affinity. ctest runs this once
// more under `taskset -c 0,1`, where a hub runs one check at a time.
TEST(HubAccounts, ThePinCheckQueueIsSizedByTheProcessAffinity) {
    const auto threads = pin_check_threads(usable_cpus());
    EXPECT_EQ(pin_check_queue().available(), threads);
    // Without the variable, as in a plain run, only the comparison above applies. With CPUs 0 and
    // 1 the value to expect is 1, two less the one left free.
    if (const char* expected = std::getenv("KIV_EXPECT_PIN_CHECKS")) {
        EXPECT_EQ(std::to_string(threads), expected);
    }
}


}  // namespace
}  // namespace kiv::hub
