/*
 * Tests claiming a data folder with `profile_lock::claim` and answering later claims with
 * `show_requests`. A claim gives a lock when the folder is free, no lock (null) when the current
 * holder answered a show request, and an error otherwise. The holder listens on "instance.socket"
 * in the folder, while "instance.lock" is taken with `flock`. `show_requests::step(now)` accepts
 * peers, reads "show <id>" lines, calls the show function and replies "shown". `waiting()` counts
 * accepted peers and `descriptors()` and `next_deadline()` tell a main loop what to poll and when
 * to step again. The `ShowRequestsTest` cases pass chosen time points to `step`, so peer deadlines
 * are checked without sleeping.
 */
#include "lib/profile_lock.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ProfileLockTest : public ::testing::Test {
protected:
  void SetUp() override {
    m_folder = fs::temp_directory_path() /
               ("orvanta-lock-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(m_folder);
    fs::create_directories(m_folder);
  }
  void TearDown() override { fs::remove_all(m_folder); }

  // Claims with an empty id and expects a lock, returning nullptr on failure so that callers can
  // `ASSERT_TRUE` on the result.
  std::unique_ptr<profile_lock> hold() {
    auto lock = profile_lock::claim(m_folder.string(), "");
    EXPECT_TRUE(lock.ok()) << (lock.ok() ? "" : lock.message());
    EXPECT_TRUE(lock.ok() && *lock) << "the folder was free";
    return lock.ok() ? std::move(lock).value() : nullptr;
  }

  fs::path m_folder;
};

// Answers show requests on the holder's socket until told to stop, as the main loop does.
class answering {
public:
  // Members are built in declaration order, so the mutex, the list and `m_requests` all exist
  // before `m_thread` starts using them.
  explicit answering(const profile_lock &lock)
      : m_requests(lock,
                   [this](const std::string &id) {
                     std::lock_guard guard(m_mutex);
                     m_shown.push_back(id);
                   }),
        m_thread([this] {
          // Polls at most 20 ms before each step, which bounds how late the thread notices
          // `m_stop`, then steps with the real clock.
          while (!m_stop) {
            std::vector<pollfd> wait;
            for (const int fd : m_requests.descriptors())
              wait.push_back({fd, POLLIN, 0});
            ::poll(wait.data(), wait.size(), 20);
            m_requests.step(show_requests::clock::now());
          }
        }) {}
  ~answering() {
    m_stop = true;
    m_thread.join();
  }
  answering(const answering &) = delete;
  answering &operator=(const answering &) = delete;
  // Returns a copy taken under the mutex because the show callback runs on the loop thread.
  std::vector<std::string> shown() {
    std::lock_guard guard(m_mutex);
    return m_shown;
  }

private:
  std::atomic<bool> m_stop = false;
  std::mutex m_mutex;
  std::vector<std::string> m_shown;
  show_requests m_requests;
  std::thread m_thread;
};

// A local client of the holder's socket, connected and then doing only what a test tells it.
class peer {
public:
  // `m_connected` stays false when nobody listens on the socket or the connect fails.
  explicit peer(const fs::path &folder) : m_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (folder / "instance.socket").string();
    std::strcpy(address.sun_path, path.c_str());
    m_connected =
        ::connect(m_fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0;
  }
  ~peer() { ::close(m_fd); }
  peer(const peer &) = delete;
  peer &operator=(const peer &) = delete;

  [[nodiscard]] bool connected() const { return m_connected; }
  // `MSG_NOSIGNAL` makes a send to a closed end fail instead of raising SIGPIPE.
  void send(std::string_view text) const {
    ASSERT_EQ(::send(m_fd, text.data(), text.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(text.size()));
  }
  // Everything the holder wrote before it closed its end; waits for that end, however long.
  [[nodiscard]] std::string until_closed() const {
    std::string got;
    char buffer[64];
    for (;;) {
      // A return of zero is the holder's orderly close, and a negative return is an error; either
      // one ends the text.
      const ssize_t n = ::recv(m_fd, buffer, sizeof(buffer), 0);
      if (n <= 0)
        return got;
      got.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // Whether the holder closed its end already (nothing is waiting to be read either).
  [[nodiscard]] bool closed_now() const {
    char byte = 0;
    // `MSG_PEEK` leaves any byte unread and `MSG_DONTWAIT` keeps the call from blocking, so only
    // an orderly close returns 0, while an open end with nothing to read returns -1.
    return ::recv(m_fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
  }

private:
  int m_fd;
  bool m_connected = false;
};

TEST_F(ProfileLockTest, ALaterClaimAsksTheHolderToShowItselfAndGetsNoLock) {
  auto holder = hold();
  ASSERT_TRUE(holder);
  answering loop(*holder);
  // Both a non-empty id and an empty one must reach the holder's show function, in the order the
  // claims were made.
  for (const char *id : {"launcher-42_TIME1234", ""}) {
    auto later = profile_lock::claim(m_folder.string(), id);
    ASSERT_TRUE(later.ok()) << later.message();
    EXPECT_EQ(*later, nullptr);
  }
  EXPECT_EQ(loop.shown(), (std::vector<std::string>{"launcher-42_TIME1234", ""}));
}

// A raw `flock` holds the lock with no socket at all, so the 200 ms claim times out and names the
// folder.
TEST_F(ProfileLockTest, AHolderThatDoesNotAnswerFailsTheClaimNamingTheFolder) {
  // Another program holds the lock and listens to nobody.
  const int fd = ::open((m_folder / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto later = profile_lock::claim(m_folder.string(), "", 200ms);
  ::close(fd);
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.message(), "the data folder " + m_folder.string() +
                                 " is in use by another instance of the program, which does not "
                                 "answer");
}

// The holder's destructor must release the lock and remove its socket file.
TEST_F(ProfileLockTest, TheLockIsFreeOnceItsHolderIsGoneEvenWithItsSocketLeftBehind) {
  hold().reset();
  const fs::path socket_file = m_folder / "instance.socket";
  EXPECT_FALSE(fs::exists(socket_file)) << "the holder removed its socket";
  // A holder that crashed leaves its socket file, with nobody listening on it.
  const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socket_file.c_str());
  ASSERT_EQ(::bind(stale, reinterpret_cast<const sockaddr *>(&address), sizeof(address)), 0);
  ::close(stale);
  ASSERT_TRUE(fs::exists(socket_file));

  auto next = hold();
  ASSERT_TRUE(next);
  const answering loop(*next);
  // The new holder has replaced the stale file with a listening socket of its own, so a later
  // claim is answered rather than refused.
  auto later = profile_lock::claim(m_folder.string(), "");
  ASSERT_TRUE(later.ok()) << later.message();
  EXPECT_EQ(*later, nullptr) << "the new holder answers on a socket of its own";
}

TEST_F(ProfileLockTest, AClaimTakesTheLockWhenItsHolderEndsMeanwhile) {
  const int fd = ::open((m_folder / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  std::string outcome;
  // The outcome is the error message, "locked" for a lock, or "shown" for a null lock.
  std::thread later([this, &outcome] {
    auto claimed = profile_lock::claim(m_folder.string(), "");
    outcome = !claimed ? claimed.message() : *claimed ? "locked" : "shown";
  });
  ::close(fd); // the holder ends without ever answering
  later.join();
  EXPECT_EQ(outcome, "locked");
}

// The claim starts while the holder has the lock but nothing answers yet, so the claim must keep
// trying until the loop begins and then end "shown".
TEST_F(ProfileLockTest, AClaimWaitsForAHolderThatIsStillStarting) {
  // The lock is taken but the holder's answers only begin a while later.
  auto holder = hold();
  ASSERT_TRUE(holder);
  std::string outcome;
  std::thread later([this, &outcome] {
    auto claimed = profile_lock::claim(m_folder.string(), "");
    outcome = !claimed ? claimed.message() : *claimed ? "locked" : "shown";
  });
  {
    const answering loop(*holder);
    // Joined inside the scope so the answering loop lives until the claim has finished.
    later.join();
  }
  EXPECT_EQ(outcome, "shown");
}

TEST_F(ProfileLockTest, AFolderThatCannotBeUsedFailsNamingIt) {
  const fs::path missing = m_folder / "missing";
  auto claimed = profile_lock::claim(missing.string(), "");
  ASSERT_FALSE(claimed.ok());
  // A folder that cannot be opened fails with a message naming it and giving the system's error
  // text.
  EXPECT_EQ(claimed.message(),
            "cannot lock the data folder " + missing.string() + ": No such file or directory");
}

// The clock is the test's: nothing here waits for real time to pass.
class ShowRequestsTest : public ProfileLockTest {
protected:
  void SetUp() override {
    ProfileLockTest::SetUp();
    m_holder = hold();
    ASSERT_TRUE(m_holder);
  }

  std::unique_ptr<profile_lock> m_holder;
  const show_requests::clock::time_point m_start = show_requests::clock::now();
  std::vector<std::string> m_shown;
  show_requests::show_fn record() {
    return [this](const std::string &id) { m_shown.push_back(id); };
  }
};

TEST_F(ShowRequestsTest, SilentPeersHoldUpNoAnswerAndGoAtTheirDeadline) {
  // 25 peers stay under the bound of 32, so none is pushed out, and the 1000 ms deadline is
  // reached only at the third step.
  show_requests requests(*m_holder, record(), {std::chrono::milliseconds(1000), 32});
  std::vector<std::unique_ptr<peer>> silent;
  for (int i = 0; i < 25; ++i) {
    silent.push_back(std::make_unique<peer>(m_folder));
    ASSERT_TRUE(silent.back()->connected());
  }
  requests.step(m_start);
  EXPECT_EQ(requests.waiting(), 25U);

  const peer asking(m_folder);
  asking.send("show launcher-7_TIME9\n");
  // The asking peer is answered at once, although 25 silent peers accepted at `m_start` are still
  // waiting 1 ms short of their deadline.
  requests.step(m_start + 999ms);
  EXPECT_EQ(m_shown, (std::vector<std::string>{"launcher-7_TIME9"}));
  EXPECT_EQ(asking.until_closed(), "shown\n");
  EXPECT_EQ(requests.waiting(), 25U);
  EXPECT_FALSE(silent.front()->closed_now());

  // Exactly 1000 ms after acceptance counts as past the deadline, so all 25 are closed unanswered.
  requests.step(m_start + 1000ms);
  EXPECT_EQ(requests.waiting(), 0U);
  for (const auto &gone : silent)
    EXPECT_EQ(gone->until_closed(), "");
  EXPECT_EQ(requests.next_deadline(), std::nullopt);
}

TEST_F(ShowRequestsTest, ARequestInPiecesIsAnsweredOnceWhole) {
  show_requests requests(*m_holder, record());
  const peer asking(m_folder);
  asking.send("sh");
  requests.step(m_start);
  EXPECT_EQ(requests.waiting(), 1U);
  // A peer accepted at `m_start` has the default deadline of 1000 ms later.
  EXPECT_EQ(requests.next_deadline(), m_start + 1000ms);
  asking.send("ow id-1");
  requests.step(m_start + 10ms);
  EXPECT_TRUE(m_shown.empty());
  asking.send("\n");
  requests.step(m_start + 20ms);
  EXPECT_EQ(m_shown, (std::vector<std::string>{"id-1"}));
  EXPECT_EQ(asking.until_closed(), "shown\n");
  EXPECT_EQ(requests.waiting(), 0U);
}

TEST_F(ShowRequestsTest, WhatIsNoRequestIsDroppedUnanswered) {
  show_requests requests(*m_holder, record());
  const std::string too_long(2000, 'x');
  // A wrong word, "show" with no space after it, and 2000 bytes with no line feed are each closed
  // without an answer.
  for (const std::string &sent : {std::string("hide me\n"), std::string("showing\n"), too_long}) {
    const peer asking(m_folder);
    asking.send(sent);
    requests.step(m_start);
    EXPECT_EQ(asking.until_closed(), "") << sent.substr(0, 20);
    EXPECT_EQ(requests.waiting(), 0U) << sent.substr(0, 20);
  }
  {
    auto leaving = std::make_unique<peer>(m_folder);
    leaving->send("show half");
    requests.step(m_start);
    EXPECT_EQ(requests.waiting(), 1U);
    // A peer that leaves with half a line is dropped at the next step, and its partial request is
    // never shown.
    leaving.reset(); // gone before the end of its line
    requests.step(m_start + 1ms);
    EXPECT_EQ(requests.waiting(), 0U);
  }
  EXPECT_TRUE(m_shown.empty());
}

TEST_F(ShowRequestsTest, PastItsBoundTheOldestPeerMakesWay) {
  show_requests requests(*m_holder, record(), {std::chrono::milliseconds(1000), 2});
  const peer first(m_folder);
  requests.step(m_start);
  const peer second(m_folder);
  const peer third(m_folder);
  // With a bound of 2, accepting the second and third peers pushes out the first, the oldest.
  requests.step(m_start + 5ms);
  EXPECT_EQ(requests.waiting(), 2U);
  EXPECT_EQ(first.until_closed(), "");
  EXPECT_FALSE(second.closed_now());
  // The remaining two were both accepted at 5 ms, so the earliest deadline is 1005 ms.
  EXPECT_EQ(requests.next_deadline(), m_start + 1005ms);
  third.send("show\n");
  requests.step(m_start + 6ms);
  EXPECT_EQ(m_shown, (std::vector<std::string>{""}));
  // The third peer was answered and closed, which leaves the listening socket and the silent
  // second peer.
  EXPECT_EQ(requests.descriptors().size(), 2U) << "the socket and the second peer";
}

TEST_F(ShowRequestsTest, WithoutADescriptorToSpareItLeavesTheSocketAloneForAWhile) {
  show_requests requests(*m_holder, record());
  const peer asking(m_folder);
  asking.send("show later\n");
  // The process is out of descriptors: the peer waits in the socket's queue.
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit tight = before;
  // The lowest free descriptor number becomes the limit, so the next `accept` in `step` finds no
  // descriptor to spare.
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  requests.step(m_start);
  // The limit is restored before any assertion, so the test framework can open files again.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  EXPECT_TRUE(m_shown.empty());
  EXPECT_EQ(requests.descriptors(), std::vector<int>{}) << "not the socket, which stays readable";
  // Step backs off for 100 ms and leaves the socket out of the poll set, where it would stay
  // readable without end.
  EXPECT_EQ(requests.next_deadline(), m_start + 100ms);

  requests.step(m_start + 99ms);
  EXPECT_TRUE(m_shown.empty());
  requests.step(m_start + 100ms);
  EXPECT_EQ(m_shown, (std::vector<std::string>{"later"}));
  EXPECT_EQ(requests.descriptors(), std::vector<int>{m_holder->requests_fd()});
  EXPECT_EQ(requests.next_deadline(), std::nullopt);
}

} // namespace
} // namespace orvanta
