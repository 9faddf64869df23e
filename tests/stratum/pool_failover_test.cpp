#include "stratum/pool_failover.h"

#include <gtest/gtest.h>

namespace {

constexpr std::int64_t second = 1'000'000'000;

TEST(PoolFailover, PoolUrlsAreParsed) {
  const struct {
    const char* url;
    bool valid;
    const char* host;
    std::uint16_t port;
  } cases[] = {
      {"stratum+tcp://127.0.0.1:3333", true, "127.0.0.1", 3333},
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
      {"stratum+ssl://host:3333", false, "", 0},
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
  }
}

TEST(PoolFailover, PauseGrowsFromOneSecondToOneMinute) {
  const int expected[] = {0, 1, 2, 4, 8, 16, 32, 60, 60, 60};
  for (int failures = 0; failures < 10; ++failures) {
    EXPECT_EQ(reconnect_pause_seconds(FailoverTimings{}, failures), expected[failures]) << failures << " failures";
  }
  EXPECT_EQ(reconnect_pause_seconds(FailoverTimings{}, 1000), 60);
}

TEST(PoolFailover, UnreachablePoolPassesToTheNextAndALostOneIsRetriedFirst) {
  PoolFailover failover;
  failover.pool_count = 2;
  failover_connect_failed(failover, 100 * second);
  EXPECT_EQ(failover.current, 1u);
  EXPECT_EQ(failover.next_attempt_ns, 101 * second);
  failover_connect_failed(failover, 101 * second);
  EXPECT_EQ(failover.current, 0u);  // round the list
  EXPECT_EQ(failover.next_attempt_ns, 103 * second);

  failover_connect_failed(failover, 103 * second);
  failover_session_ready(failover);
  EXPECT_EQ(failover.current, 1u);
  failover_connection_lost(failover, 200 * second);
  EXPECT_EQ(failover.current, 1u);  // the pool that was working is tried again first
  EXPECT_EQ(failover.next_attempt_ns, 201 * second);

  failover_reconnect_requested(failover, 500, 300 * second);
  EXPECT_EQ(failover.next_attempt_ns, 360 * second);  // a pool's wait is capped at the longest pause
}

TEST(PoolFailover, ReturnToTheFirstPoolAfterItHasBeenBackAMinute) {
  PoolFailover failover;
  failover.pool_count = 2;
  EXPECT_FALSE(failover_probe_due(failover, 0));  // on the first pool nothing is probed
  failover_connect_failed(failover, 0);
  EXPECT_FALSE(failover_probe_due(failover, 5 * second));
  EXPECT_TRUE(failover_probe_due(failover, 11 * second));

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
