// The statistics recorder with a made-up clock: rates over the windows, the history's intervals,
// found blocks, the node's state, and recording from several threads while a reader reads.

#include "stats/mining_stats.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

constexpr std::int64_t second = 1'000'000'000;
constexpr std::int64_t start = 5'000 * second;  // an arbitrary monotonic origin
constexpr double unix_now = 1'800'000'000.0;

std::int64_t at(double seconds) { return start + static_cast<std::int64_t>(seconds * 1e9); }

// A device that did `rate` hashes per second in one-second batches from `from` to `to`.
void mine_steadily(MiningStats& stats, int device, std::uint64_t rate, int from, int to) {
  for (int s = from; s < to; ++s) stats_record_batch(stats, device, rate, at(s), at(s + 1));
}

TEST(MiningStats, RatesOverTheWindowsAndTheRun) {
  MiningStats stats;
  stats_start(stats, start);
  stats_add_device(stats, 0, "gpu zero");
  stats_add_device(stats, 1, "gpu one");
  // Device 0: 1000 H/s for 100 s, then idle for the last 30 s. Device 1: 500 H/s all along.
  mine_steadily(stats, 0, 1000, 0, 100);
  mine_steadily(stats, 1, 500, 0, 130);

  const StatsSnapshot snapshot = stats_snapshot(stats, at(130), unix_now);
  ASSERT_EQ(snapshot.devices.size(), 2u);
  const DeviceSnapshot& idle = snapshot.devices[0];
  EXPECT_EQ(idle.name, "gpu zero");
  EXPECT_EQ(idle.hashes, 100'000u);
  EXPECT_DOUBLE_EQ(idle.rates.last_10s, 0);
  EXPECT_DOUBLE_EQ(idle.rates.last_60s, 1000.0 * 30 / 60);
  EXPECT_DOUBLE_EQ(idle.rates.run, 100'000.0 / 130);
  const DeviceSnapshot& steady = snapshot.devices[1];
  EXPECT_DOUBLE_EQ(steady.rates.last_10s, 500);
  EXPECT_DOUBLE_EQ(steady.rates.last_60s, 500);
  EXPECT_DOUBLE_EQ(steady.rates.run, 500);

  EXPECT_EQ(snapshot.total_hashes, 165'000u);
  EXPECT_DOUBLE_EQ(snapshot.total_rates.last_10s, 500);
  EXPECT_DOUBLE_EQ(snapshot.total_rates.run, 165'000.0 / 130);
  EXPECT_DOUBLE_EQ(snapshot.uptime_seconds, 130);
  // The start as the history's sample times count it: the first sample ends one interval later.
  EXPECT_DOUBLE_EQ(snapshot.start_time, unix_now - 130);
  ASSERT_FALSE(snapshot.history.empty());
  EXPECT_DOUBLE_EQ(snapshot.history.front().time, snapshot.start_time + stats_default_history_interval_seconds);
}

TEST(MiningStats, AYoungRunAndALongBatchAreAveragedOverWhatThereIs) {
  MiningStats stats;
  stats_start(stats, start);
  stats_record_batch(stats, 0, 4000, at(0), at(4));
  const StatsSnapshot young = stats_snapshot(stats, at(4), unix_now);
  EXPECT_DOUBLE_EQ(young.devices[0].rates.last_10s, 1000);
  EXPECT_DOUBLE_EQ(young.devices[0].rates.last_60s, 1000);
  EXPECT_TRUE(young.history.empty());

  // One batch of 30 s: its hashes are spread over its span, so the 10-s rate is not a spike.
  stats_record_batch(stats, 0, 30'000, at(4), at(34));
  const StatsSnapshot later = stats_snapshot(stats, at(34), unix_now);
  EXPECT_NEAR(later.devices[0].rates.last_10s, 1000, 1);
  EXPECT_EQ(later.devices[0].hashes, 34'000u);
}

TEST(MiningStats, HistoryHasOneSamplePerCompletedIntervalOfTheLastHour) {
  MiningStats stats;
  stats_start(stats, start);
  stats_add_device(stats, 3, "only");
  mine_steadily(stats, 3, 200, 0, 25);
  StatsSnapshot snapshot = stats_snapshot(stats, at(25), unix_now);
  ASSERT_EQ(snapshot.history.size(), 2u);  // 0-10 s and 10-20 s; 20-25 s is not complete
  EXPECT_DOUBLE_EQ(snapshot.history[0].total, 200);
  EXPECT_DOUBLE_EQ(snapshot.history[1].devices.at(0), 200);
  EXPECT_DOUBLE_EQ(snapshot.history[1].time, unix_now - 5);

  // Two hours in, with a gap in the middle of the last hour: 360 samples, the gap at zero,
  // nothing older than an hour.
  mine_steadily(stats, 3, 300, 25, 5400);
  mine_steadily(stats, 3, 300, 5500, 7200);
  snapshot = stats_snapshot(stats, at(7200), unix_now);
  ASSERT_EQ(snapshot.history.size(), static_cast<std::size_t>(stats_history_samples));
  EXPECT_DOUBLE_EQ(snapshot.history.front().time, unix_now - 3600 + 10);
  EXPECT_DOUBLE_EQ(snapshot.history.back().time, unix_now);
  int idle_samples = 0;
  for (const HistorySample& sample : snapshot.history) {
    EXPECT_TRUE(sample.total == 0 || sample.total == 300) << sample.total;
    idle_samples += sample.total == 0 ? 1 : 0;
  }
  EXPECT_EQ(idle_samples, 10);
}

TEST(MiningStats, AShorterHistoryIntervalGivesMoreSamplesAndLeavesTheRatesAlone) {
  MiningStats stats;
  stats_start(stats, start, 0.5);
  // 1000 H/s for 3 s in quarter-second batches, then one batch of 2000 hashes over the fourth
  // second, which covers two intervals.
  for (int quarter = 0; quarter < 12; ++quarter) stats_record_batch(stats, 0, 250, at(quarter * 0.25), at((quarter + 1) * 0.25));
  stats_record_batch(stats, 0, 2000, at(3), at(4));

  const StatsSnapshot snapshot = stats_snapshot(stats, at(4.2), unix_now);
  EXPECT_DOUBLE_EQ(snapshot.history_interval_seconds, 0.5);
  ASSERT_EQ(snapshot.history.size(), 8u);  // 4.0-4.2 s is not complete
  for (std::size_t interval = 0; interval < snapshot.history.size(); ++interval) {
    SCOPED_TRACE(interval);
    EXPECT_DOUBLE_EQ(snapshot.history[interval].total, interval < 6 ? 1000 : 2000);
    EXPECT_NEAR(snapshot.history[interval].time, unix_now - 4.2 + 0.5 * static_cast<double>(interval + 1), 1e-6);
  }
  EXPECT_DOUBLE_EQ(snapshot.devices.at(0).rates.last_10s, 5000 / 4.2);

  MiningStats no_interval;
  stats_start(no_interval, start, 0);
  EXPECT_DOUBLE_EQ(stats_snapshot(no_interval, at(1), unix_now).history_interval_seconds,
                   stats_default_history_interval_seconds);
}

TEST(MiningStats, FoundBlocksAreCountedAndTheLastFiftyKeptNewestFirst) {
  MiningStats stats;
  stats_start(stats, start);
  for (int i = 0; i < 60; ++i) {
    FoundBlockRecord block;
    block.height = 100 + static_cast<std::uint64_t>(i);
    block.device = i % 2;
    block.accepted = i % 3 != 0;
    block.reason = block.accepted ? "" : "high-hash";
    stats_record_block(stats, block);
  }
  stats_record_cpu_rejected(stats, 1);
  const StatsSnapshot snapshot = stats_snapshot(stats, at(1), unix_now);
  EXPECT_EQ(snapshot.blocks_found, 60u);
  EXPECT_EQ(snapshot.blocks_rejected, 20u);
  EXPECT_EQ(snapshot.blocks_accepted, 40u);
  ASSERT_EQ(snapshot.found_blocks.size(), stats_found_blocks_kept);
  EXPECT_EQ(snapshot.found_blocks.front().height, 159u);
  EXPECT_EQ(snapshot.found_blocks.back().height, 110u);
  ASSERT_EQ(snapshot.devices.size(), 2u);  // devices met only through their blocks are added
  EXPECT_EQ(snapshot.devices[1].blocks_found, 30u);
  EXPECT_EQ(snapshot.devices[1].cpu_rejected, 1u);
}

TEST(MiningStats, NodeStateFollowsTemplatesAndFailures) {
  MiningStats stats;
  stats_start(stats, start);
  stats_set_node_url(stats, "http://alice:secret@node.example:8899/rpc?token=abc");
  StatsSnapshot snapshot = stats_snapshot(stats, at(1), unix_now);
  EXPECT_EQ(snapshot.node.url, "http://node.example:8899/rpc");
  EXPECT_FALSE(snapshot.template_age_seconds.has_value());
  EXPECT_FALSE(snapshot.node.reachable);

  stats_record_template(stats, 812, "00ab", at(2));
  stats_record_node_failure(stats, "tip poll: connection refused", false, unix_now - 1);
  snapshot = stats_snapshot(stats, at(9.5), unix_now);
  EXPECT_EQ(snapshot.node.height, 812u);
  EXPECT_EQ(snapshot.node.tip, "00ab");
  EXPECT_DOUBLE_EQ(snapshot.template_age_seconds.value(), 7.5);
  EXPECT_FALSE(snapshot.node.reachable);
  EXPECT_EQ(snapshot.node.last_failure, "tip poll: connection refused");

  stats_record_node_reachable(stats);
  snapshot = stats_snapshot(stats, at(10), unix_now);
  EXPECT_TRUE(snapshot.node.reachable);
  EXPECT_EQ(snapshot.node.last_failure, "tip poll: connection refused");  // the last cause stays to be read
}

TEST(MiningStats, PoolStateAndEachDevicesSharesReachTheSnapshot) {
  MiningStats stats;
  stats_start(stats, start);
  stats_add_device(stats, 0, "first");
  stats_add_device(stats, 3, "second");
  EXPECT_FALSE(stats_snapshot(stats, at(1), unix_now).pool.has_value());  // solo until a pool is set

  PoolStats pool;
  pool.url = "stratum+tcp://pool:3333";
  pool.shares_accepted = 3;
  stats_set_pool(stats, pool, {{3, true}, {3, true}, {0, true}});
  // A later round replaces the pool's state and adds its verdicts to the devices' counts.
  pool.shares_accepted = 4;
  stats_set_pool(stats, pool, {{3, false}, {0, true}});

  const StatsSnapshot snapshot = stats_snapshot(stats, at(2), unix_now);
  ASSERT_TRUE(snapshot.pool.has_value());
  EXPECT_EQ(snapshot.pool->url, "stratum+tcp://pool:3333");
  EXPECT_EQ(snapshot.pool->shares_accepted, 4u);
  ASSERT_EQ(snapshot.devices.size(), 2u);
  EXPECT_EQ(snapshot.devices[0].shares_accepted, 2u);
  EXPECT_EQ(snapshot.devices[0].shares_rejected, 0u);
  EXPECT_EQ(snapshot.devices[1].shares_accepted, 2u);
  EXPECT_EQ(snapshot.devices[1].shares_rejected, 1u);
}

TEST(MiningStats, ALostDeviceKeepsItsCountsAndIsMarkedLost) {
  MiningStats stats;
  stats_start(stats, start);
  stats_add_device(stats, 0, "first");
  stats_add_device(stats, 1, "second");
  stats_record_batch(stats, 1, 1000, at(0), at(1));
  stats_record_device_lost(stats, 1);
  const StatsSnapshot snapshot = stats_snapshot(stats, at(2), unix_now);
  ASSERT_EQ(snapshot.devices.size(), 2u);
  EXPECT_FALSE(snapshot.devices[0].lost);
  EXPECT_TRUE(snapshot.devices[1].lost);
  EXPECT_EQ(snapshot.devices[1].hashes, 1000u);
}

TEST(MiningStats, NodeAndPoolUrlsKeepNoCredentials) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://127.0.0.1:8899", "http://127.0.0.1:8899"},
      {"https://u:p@w@node:443/path?key=1#frag", "https://node:443/path"},
      {"http://u:p@node?x=a@b", "http://node"},
      {"http://[::1]:8899/a@b", "http://[::1]:8899/a@b"},
  };
  for (const auto& [url, expected] : cases) {
    MiningStats stats;
    stats_set_node_url(stats, url);
    stats_set_rig(stats, {"", "worker", {url}});
    const StatsSnapshot snapshot = stats_snapshot(stats, 0, 0);
    EXPECT_EQ(snapshot.node.url, expected) << url;
    ASSERT_EQ(snapshot.rig.pools.size(), 1u);
    EXPECT_EQ(snapshot.rig.pools[0], expected) << url;
  }
}

// Device threads record while a reader takes snapshots: nothing is lost (and the thread
// sanitizer build sees the locking).
TEST(MiningStats, ThreadsRecordWhileAReaderTakesSnapshots) {
  MiningStats stats;
  stats_start(stats, start);
  constexpr int devices = 3;
  constexpr int batches = 2000;
  std::vector<std::thread> threads;
  for (int device = 0; device < devices; ++device) {
    stats_add_device(stats, device, "device");
    threads.emplace_back([&stats, device] {
      for (int i = 0; i < batches; ++i) stats_record_batch(stats, device, 7, at(i * 0.01), at(i * 0.01 + 0.01));
    });
  }
  std::uint64_t last_seen = 0;
  for (int i = 0; i < 200; ++i) {
    const StatsSnapshot snapshot = stats_snapshot(stats, at(20), unix_now);
    EXPECT_GE(snapshot.total_hashes, last_seen);
    last_seen = snapshot.total_hashes;
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(stats_snapshot(stats, at(20), unix_now).total_hashes, std::uint64_t{devices} * batches * 7);
}

}  // namespace
