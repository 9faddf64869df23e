#include "stratum/pool_failover.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

constexpr std::int64_t second = 1'000'000'000;

TEST(PoolFailover, PoolUrlsAreParsed) {
  const struct {
    const char* url;
    bool valid;
    const char* host;
    std::uint16_t port;
    bool tls = false;
  } cases[] = {
      {"stratum+tcp://127.0.0.1:3333", true, "127.0.0.1", 3333},
      {"stratum+ssl://pool.example.org:3334", true, "pool.example.org", 3334, true},
      {"stratum+tls://[::1]:3334", true, "::1", 3334, true},
      {"stratum+ssl://pool.example.org", false, "", 0},
      {"stratum+tls://worker@pool:3334", false, "", 0},
      {"stratum+tcp://pool.example.org:14433/", true, "pool.example.org", 14433},
      {"stratum+tcp://[::1]:3333", true, "::1", 3333},
      {"stratum+tcp://pool.example.org", false, "", 0},
      {"stratum+tcp://:3333", false, "", 0},
      {"stratum+tcp://host:0", false, "", 0},
      {"stratum+tcp://host:65536", false, "", 0},
      {"stratum+tcp://host:33x", false, "", 0},
      {"stratum+tcp://::1:3333", false, "", 0},
      {"stratum+tcp://worker@pool:3333", false, "", 0},
      {"stratum+tcp://worker:secret@pool:3333", false, "", 0},
      {"stratum+ssl:/host:3333", false, "", 0},
      {"http://127.0.0.1:8899", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto pool = parse_pool_url(c.url);
    ASSERT_EQ(pool.has_value(), c.valid);
    if (!pool) continue;
    EXPECT_EQ(pool->host, c.host);
    EXPECT_EQ(pool->port, c.port);
    EXPECT_EQ(pool->url, c.url);
    EXPECT_EQ(pool->tls, c.tls);
  }
}

TEST(PoolFailover, PauseGrowsFromOneSecondToOneMinute) {
  const int expected[] = {0, 1, 2, 4, 8, 16, 32, 60, 60, 60};
  for (int failures = 0; failures < 10; ++failures) {
    EXPECT_EQ(reconnect_pause_seconds(FailoverTimings{}, failures), expected[failures]) << failures << " failures";
  }
  EXPECT_EQ(reconnect_pause_seconds(FailoverTimings{}, 1000), 60);
}

TEST(PoolFailover, PoolUrlOnAnotherPortNamesThatPort) {
  const PoolEndpoint pool = parse_pool_url("stratum+tcp://pool.example.org:3333/").value();
  EXPECT_EQ(pool_url_on_port(pool, 3333), pool.url);
  EXPECT_EQ(pool_url_on_port(pool, 4444), "stratum+tcp://pool.example.org:4444");
  EXPECT_EQ(pool_url_on_port(parse_pool_url("stratum+tcp://[::1]:3333").value(), 80), "stratum+tcp://[::1]:80");
  // A TLS pool's other port is a TLS port too.
  EXPECT_EQ(pool_url_on_port(parse_pool_url("stratum+tls://pool:3334").value(), 5555), "stratum+tls://pool:5555");
}

// What happens to a connection, and when (in seconds).
enum class Event { failed, ready, lost };

struct Step {
  Event event;
  int at;
  std::size_t pool;  // the pool of the next attempt
  double pause;      // before the next attempt, in seconds
};

// Two failed attempts in a row on one pool pass to the next; a ready session that is lost is
// tried again on its pool, and its count of failures starts again.
TEST(PoolFailover, TwoFailedAttemptsInARowOnAPoolPassToTheNext) {
  const struct {
    const char* name;
    std::size_t pool_count;
    std::vector<Step> steps;
  } cases[] = {
      {"one pool: always the same, the pause growing",
       1,
       {{Event::failed, 0, 0, 1}, {Event::failed, 1, 0, 2}, {Event::failed, 3, 0, 4}, {Event::failed, 7, 0, 8}}},
      {"two pools, neither reachable: round the list, the pause growing",
       2,
       {{Event::failed, 0, 0, 1},
        {Event::failed, 1, 1, 2},
        {Event::failed, 3, 1, 4},
        {Event::failed, 7, 0, 8},
        {Event::failed, 15, 0, 16}}},
      {"three pools", 3,
       {{Event::failed, 0, 0, 1}, {Event::failed, 1, 1, 2}, {Event::failed, 3, 1, 4}, {Event::failed, 7, 2, 8},
        {Event::failed, 15, 2, 16}, {Event::failed, 31, 0, 32}}},
      {"a ready session that is lost stays on its pool, again and again",
       2,
       {{Event::ready, 0, 0, 0}, {Event::lost, 100, 0, 1}, {Event::ready, 101, 0, 0}, {Event::lost, 200, 0, 1}}},
      {"a loss, then two failures: the next pool",
       2,
       {{Event::ready, 0, 0, 0}, {Event::lost, 100, 0, 1}, {Event::failed, 101, 0, 2}, {Event::failed, 103, 1, 4}}},
      {"a ready session between failures does not break the row: it failed too",
       2,
       {{Event::failed, 0, 0, 1}, {Event::ready, 1, 0, 0}, {Event::failed, 60, 1, 1}}},
      {"failures on the failover pool pass on round the list",
       2,
       {{Event::failed, 0, 0, 1},
        {Event::failed, 1, 1, 2},
        {Event::ready, 3, 1, 0},
        {Event::lost, 50, 1, 1},
        {Event::failed, 51, 1, 2},
        {Event::failed, 53, 0, 4}}},
  };
  constexpr std::int64_t start = 1000 * second;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PoolFailover failover;
    failover.pool_count = c.pool_count;
    for (const Step& step : c.steps) {
      SCOPED_TRACE("at " + std::to_string(step.at) + " s");
      const std::int64_t now = start + step.at * second;
      switch (step.event) {
        case Event::failed: failover_attempt_failed(failover, now); break;
        case Event::ready: failover_session_ready(failover); break;
        case Event::lost: failover_connection_lost(failover, now); break;
      }
      EXPECT_EQ(failover.current, step.pool);
      if (step.event != Event::ready) {
        EXPECT_EQ(failover.next_attempt_ns - now, static_cast<std::int64_t>(step.pause * second));
      }
    }
  }
}

// A pool's reconnect requests: its own wait (at most the longest pause), but never less than the
// pause that grows with each request that follows the previous one within a minute.
TEST(PoolFailover, ReconnectRequestsInQuickSuccessionGetGrowingPauses) {
  const struct {
    const char* name;
    std::vector<std::array<double, 3>> requests;  // at seconds, the pool's wait, the pause expected
  } cases[] = {
      {"no wait: the first pause, then doubling", {{0, 0, 1}, {1, 0, 2}, {3, 0, 4}, {7, 0, 8}, {15, 0, 16}}},
      {"at the longest pause it stays", {{0, 0, 1}, {1, 0, 2}, {3, 0, 4}, {7, 0, 8}, {15, 0, 16}, {31, 0, 32},
                                         {63, 0, 60}, {123, 0, 60}}},
      {"a minute apart still counts; more than a minute starts again",
       {{0, 0, 1}, {60, 0, 2}, {120.5, 0, 1}, {121, 0, 2}}},
      {"the pool's wait when longer", {{0, 30, 30}, {30, 30, 30}, {60, 0, 4}}},
      {"the pool's wait is capped", {{0, 500, 60}}},
  };
  constexpr std::int64_t start = 1000 * second;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PoolFailover failover;
    for (const auto& [at, wait, expected] : c.requests) {
      SCOPED_TRACE("at " + std::to_string(at) + " s");
      const std::int64_t now = start + static_cast<std::int64_t>(at * second);
      EXPECT_EQ(failover_reconnect_requested(failover, wait, now), expected);
      EXPECT_EQ(failover.next_attempt_ns - now, static_cast<std::int64_t>(expected * second));
      EXPECT_EQ(failover.current, 0u);
    }
  }
}

TEST(PoolFailover, ReturnToTheFirstPoolAfterItHasBeenBackAMinute) {
  PoolFailover failover;
  failover.pool_count = 2;
  EXPECT_FALSE(failover_probe_due(failover, 0));  // on the first pool nothing is probed
  failover_attempt_failed(failover, 0);
  EXPECT_FALSE(failover_probe_due(failover, 1000 * second));
  failover_attempt_failed(failover, 0);
  EXPECT_EQ(failover.current, 1u);
  EXPECT_FALSE(failover_probe_due(failover, 5 * second));
  EXPECT_TRUE(failover_probe_due(failover, 12 * second));

  EXPECT_FALSE(failover_probe_result(failover, true, 11 * second));
  EXPECT_FALSE(failover_probe_result(failover, true, 41 * second));
  EXPECT_FALSE(failover_probe_result(failover, false, 51 * second));  // down again: the minute restarts
  EXPECT_FALSE(failover_probe_result(failover, true, 61 * second));
  EXPECT_FALSE(failover_probe_result(failover, true, 120 * second));
  EXPECT_FALSE(failover_probe_due(failover, 125 * second));
  EXPECT_TRUE(failover_probe_result(failover, true, 121 * second));

  failover_return_to_first(failover, 121 * second);
  EXPECT_EQ(failover.current, 0u);
  EXPECT_EQ(failover.next_attempt_ns, 121 * second);
  EXPECT_FALSE(failover_probe_due(failover, 1000 * second));
}

TEST(PoolFailover, SilenceOfAFewMinutesMeansThePoolIsGone) {
  EXPECT_FALSE(pool_went_silent(FailoverTimings{}, 10 * second, (10 + 180) * second - 1));
  EXPECT_TRUE(pool_went_silent(FailoverTimings{}, 10 * second, (10 + 180) * second));
}

}  // namespace
