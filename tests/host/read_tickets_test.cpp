#include "lib/tickets.h"
#include "lib/unique_fd.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace orvanta {
namespace {

using std::chrono::seconds;

const upload_clock::time_point t0{};

// A descriptor held by the table, and its peer, which tells whether the table still holds it.
struct held {
  unique_fd peer;
  // True while the table's end is open: the peer can send to it.
  [[nodiscard]] bool open() const {
    return ::send(peer.get(), "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1;
  }
};

held add(ticket_table<unique_fd> &table, std::vector<std::string> &tickets,
         upload_clock::time_point now) {
  int ends[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  tickets.push_back(table.add(unique_fd(ends[0]), now));
  return {unique_fd(ends[1])};
}

TEST(TicketTable, PastItsBoundTheEntryIdleLongestGoesWithItsDescriptor) {
  ticket_table<unique_fd> table(3, seconds(60));
  std::vector<std::string> tickets;
  std::vector<held> peers;
  for (int i = 0; i < 3; ++i)
    peers.push_back(add(table, tickets, t0 + seconds(i)));
  table.touch(tickets[0], t0 + seconds(5)); // the first was used since: the second is oldest
  peers.push_back(add(table, tickets, t0 + seconds(6)));
  peers.push_back(add(table, tickets, t0 + seconds(7)));

  EXPECT_EQ(table.size(), 3U);
  const std::vector<bool> open = {peers[0].open(), peers[1].open(), peers[2].open(),
                                  peers[3].open(), peers[4].open()};
  EXPECT_EQ(open, (std::vector<bool>{true, false, false, true, true}));
  EXPECT_FALSE(table.take(tickets[1]));
  EXPECT_FALSE(table.find(tickets[2]));
  // Taken, a descriptor is the caller's: the ticket is good once.
  auto taken = table.take(tickets[3]);
  ASSERT_TRUE(taken);
  EXPECT_TRUE(peers[3].open());
  EXPECT_FALSE(table.take(tickets[3]));
  taken.reset();
  EXPECT_FALSE(peers[3].open());
  EXPECT_EQ(table.size(), 2U);
}

TEST(TicketTable, AnEntryIdlePastItsBoundIsDroppedAndClearDropsAll) {
  struct {
    const char *name;
    seconds at;        // when expire runs
    std::size_t drops; // how many of the two it drops
  } cases[] = {{"at_the_bound", seconds(70), 1}, {"past_both", seconds(81), 2}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ticket_table<unique_fd> table(8, seconds(60));
    std::vector<std::string> tickets;
    const held first = add(table, tickets, t0);
    const held second = add(table, tickets, t0 + seconds(10));
    table.touch(tickets[1], t0 + seconds(20));
    EXPECT_EQ(table.expire(t0 + seconds(60)), 0U);
    EXPECT_EQ(table.expire(t0 + c.at), c.drops);
    EXPECT_FALSE(first.open());
    EXPECT_EQ(second.open(), c.drops == 1);
    table.clear();
    EXPECT_FALSE(second.open());
    EXPECT_EQ(table.size(), 0U);
  }
}

// Adding runs the expiry first: a page that opens tickets and never comes back holds none long.
TEST(TicketTable, AddingDropsTheIdleFirst) {
  ticket_table<unique_fd> table(8, seconds(60));
  std::vector<std::string> tickets;
  const held old = add(table, tickets, t0);
  const held fresh = add(table, tickets, t0 + seconds(61));
  EXPECT_FALSE(old.open());
  EXPECT_TRUE(fresh.open());
  EXPECT_EQ(table.size(), 1U);
}

} // namespace
} // namespace orvanta
