// The real executable mining for the local test pool, on whatever OpenCL device is there.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/api_client.h"
#include "pool_process.h"
#include "support/child_process.h"
#include "support/test_support.h"

namespace {

using e2e::ReservedPort;
using namespace pool_process;
using test_support::ChildProcess;
using test_support::count_occurrences;

const std::string binary_dir = VELTRANE_BINARY_DIR;
const std::string miner_path = binary_dir + "/veltrane-miner";

TEST(PoolEndToEnd, SharesAreFoundSubmittedAcceptedAndCounted) {
  TestPool pool = start_pool();
  auto miner = start_miner({pool.url});
  ASSERT_TRUE(miner->wait_for_output(" accepted (device 0, diff ", miner_start_seconds, 3)) << miner->output();
  EXPECT_EQ(interrupt(*miner), 0);
  const std::string output = miner->output();
  expect_in_order(output, {"  [*] Pool mining on 1 pool: " + pool.url + " as \"" + worker + "\"\n",
                           "  [+] Pool " + pool.url + ": connected, difficulty 0.000244141\n",
                           "  [*] Mining job 1, share difficulty 0.000244141\n", " accepted (device 0, diff ",
                           "\n  [*] Done. ", " blocks\n  [*] Ran 0:00:", ", average "});
  // Each accepted share is numbered, with the difficulty it was found at and its round trip.
  for (const char* count : {"1", "2", "3"}) {
    EXPECT_TRUE(std::regex_search(output, std::regex(std::string("\n  \\[\\+\\] Share ") + count +
                                                     " accepted \\(device 0, diff 0\\.000244141, [0-9]+ ms\\)\n")))
        << count << "\n" << output;
  }
  EXPECT_EQ(count_occurrences(output, "rejected ("), 0u) << output;
  EXPECT_EQ(output.find("Dev fee"), std::string::npos) << "the pool writes the coinbase: no fee line";
  expect_done_line_matches_pool(output, pool);
  EXPECT_EQ(pool_figure(pool, "len(s['rejected'])"), 0);
  EXPECT_EQ(pool_figure(pool, "int(s['workers'] == ['" + worker + "'])"), 1) << pool_control(pool, "summary");
}

TEST(PoolEndToEnd, ShareThatMeetsTheNetworkTargetIsABlock) {
  TestPool pool = start_pool({"--bits", "easy"});
  auto miner = start_miner({pool.url});
  ASSERT_TRUE(miner->wait_for_output(" ms): a block\n", miner_start_seconds, 2))
      << miner->output();
  EXPECT_EQ(interrupt(*miner), 0);
  const std::string output = miner->output();
  expect_in_order(output, {"\n  [*] BLOCK FOUND! Nonce=", " (a share; the pool submits the block)\n",
                           " ms): a block\n"});
  // The pool put each block on its chain and sent a clean job for the next height.
  EXPECT_GE(pool_figure(pool, "len(s['chain']['accepted'])"), 2);
  EXPECT_EQ(pool_figure(pool, "len([b for b in s['blocks'] if b['reason']])"), 0) << pool_control(pool, "summary");
  EXPECT_GE(count_occurrences(output, "  [*] Mining job "), 2u) << output;
  const long blocks = pool_figure(pool, "len([a for a in s['accepted'] if a['block']])");
  EXPECT_NE(output.find(" rejected, " + std::to_string(blocks) + " blocks\n"), std::string::npos) << output;
}

TEST(PoolEndToEnd, CleanJobEndsTheCurrentWorkAtOnce) {
  TestPool pool = start_pool();
  auto miner = start_miner({pool.url});
  ASSERT_TRUE(miner->wait_for_output(" accepted (device 0, diff ", miner_start_seconds)) << miner->output();
  pool_control(pool, "newblock");
  ASSERT_TRUE(miner->wait_for_output("  [*] Mining job 2, share difficulty", share_seconds)) << miner->output();
  // Shares for the new job arrive at once, not after the old job's nonce space.
  EXPECT_TRUE(wait_for_pool(pool, "len([a for a in s['accepted'] if a['job_id'] == '2'])", 1, share_seconds))
      << miner->output() << pool_control(pool, "summary");
  EXPECT_EQ(interrupt(*miner), 0);
  expect_done_line_matches_pool(miner->output(), pool);
}

TEST(PoolEndToEnd, EveryRejectionReasonIsShownAndCounted) {
  TestPool pool = start_pool();
  auto miner = start_miner({pool.url});
  ASSERT_TRUE(miner->wait_for_output("  [*] Mining job 1", miner_start_seconds)) << miner->output();
  for (const char* code : {"21", "22", "23", "24"}) pool_control(pool, std::string("rejectnext ") + code);
  pool_control(pool, "rejectnext 30 1 \"Share above target for this worker\"");
  ASSERT_TRUE(miner->wait_for_output("  [!] Share rejected (device 0): ", share_seconds, 5)) << miner->output();
  // The status line counts one stale share among the five rejections.
  ASSERT_TRUE(miner->wait_for_output(" rej=5 stale=1 ", share_seconds)) << miner->output();
  EXPECT_EQ(interrupt(*miner), 0);
  const std::string output = miner->output();
  expect_in_order(output, {"  [!] Share rejected (device 0): Job not found (21)\n",
                           "  [!] Share rejected (device 0): Duplicate share (22)\n",
                           "  [!] Share rejected (device 0): Low difficulty share (23)\n",
                           "  [!] Share rejected (device 0): Unauthorized worker (24)\n",
                           "  [!] Share rejected (device 0): Share above target for this worker (30)\n"});
  expect_done_line_matches_pool(output, pool);
}

TEST(PoolEndToEnd, LostConnectionIsResumedAndGarbageIsSurvived) {
  TestPool pool = start_pool();
  auto miner = start_miner({pool.url}, {}, e2e::shortened_timings("pool_malformed_report_interval=1"));
  ASSERT_TRUE(miner->wait_for_output(" accepted (device 0, diff ", miner_start_seconds)) << miner->output();
  pool_control(pool, "garbage");
  // Three lines that are not JSON objects and a notify without its parameters: each problem is
  // shown once, and its repeats are counted when the interval is up.
  const std::string not_json = "  [!] Pool sent a malformed message: a line that is not a JSON object";
  ASSERT_TRUE(miner->wait_for_output(not_json + " (repeated 2 times)\n", share_seconds)) << miner->output();
  expect_in_order(miner->output(), {not_json + "\n",
                                    "  [!] Pool sent a malformed message: mining.notify with fewer than 8 parameters\n",
                                    "\n" + not_json + " (repeated 2 times)\n"});
  EXPECT_EQ(count_occurrences(miner->output(), "  [!] Pool sent a malformed message: "), 3u) << miner->output();
  pool_control(pool, "message \"maintenance at noon\"");
  ASSERT_TRUE(miner->wait_for_output("  [*] Pool " + pool.url + " says: maintenance at noon\n", share_seconds))
      << miner->output();

  pool_control(pool, "disconnect");
  ASSERT_TRUE(miner->wait_for_output("  [+] Pool " + pool.url + ": connected", share_seconds, 2)) << miner->output();
  pool_control(pool, "reconnect");
  ASSERT_TRUE(miner->wait_for_output("  [+] Pool " + pool.url + ": connected", share_seconds, 3)) << miner->output();
  const std::size_t before = count_occurrences(miner->output(), " accepted (device ");
  ASSERT_TRUE(miner->wait_for_output(" accepted (device 0, diff ", share_seconds, before + 1)) << miner->output();
  EXPECT_EQ(interrupt(*miner), 0);

  const std::string output = miner->output();
  expect_in_order(output, {"  [!] Pool " + pool.url + ": the pool closed the connection; trying again in 1 s\n",
                           "  [+] Pool " + pool.url + ": connected", "  [*] Pool " + pool.url + " asked to reconnect",
                           "  [+] Pool " + pool.url + ": connected"});
  EXPECT_EQ(pool_figure(pool, "s['subscribes']"), 3);
  // Each new connection offered the old session, and the pool resumed it.
  EXPECT_EQ(pool_figure(pool, "s['resumed']"), 2);
  // A share whose answer the closed connection lost is sent again; when the pool had taken it,
  // the repeat comes back as a duplicate, and the pool counts the share the miner could not.
  const std::size_t resent = count_occurrences(output, "Duplicate share (22)");
  const std::size_t accepted = count_occurrences(output, " accepted (device 0, diff ");
  EXPECT_EQ(static_cast<long>(accepted + resent), pool_figure(pool, "len(s['accepted'])")) << output;
  EXPECT_EQ(static_cast<long>(resent), pool_figure(pool, "len(s['rejected'])")) << pool_control(pool, "summary");
  EXPECT_NE(output.find(" hashes, " + std::to_string(accepted) + " shares accepted, " + std::to_string(resent) +
                        " rejected, 0 blocks\n"),
            std::string::npos)
      << output;
}

// The monitoring API in pool mining: the pool, its difficulty and the share counts agree with the
// console, in the JSON, the metrics and the page.
TEST(PoolEndToEnd, MonitoringApiReportsThePoolAndItsShares) {
  TestPool pool = start_pool();
  auto miner = start_miner({pool.url}, {"--api-listen", "0"});
  ASSERT_TRUE(miner->wait_for_output("  [*] API listening on http://127.0.0.1:", miner_start_seconds))
      << miner->output();
  const int port = e2e::api_port(miner->output());
  ASSERT_GT(port, 0) << miner->output();
  ASSERT_TRUE(miner->wait_for_output(" accepted (device 0, diff ", miner_start_seconds, 2)) << miner->output();
  pool_control(pool, "rejectnext 22");
  ASSERT_TRUE(miner->wait_for_output("  [!] Share rejected (device 0): Duplicate share (22)\n", share_seconds))
      << miner->output();
  // A pool that answers nothing more holds the counts still while they are compared.
  pool_control(pool, "silent on");
  std::this_thread::sleep_for(std::chrono::seconds(1));

  const std::string output = miner->output();
  const auto summary = nlohmann::json::parse(e2e::api_get(port, "/api/summary"));
  const nlohmann::json metrics = e2e::parse_metrics(e2e::api_get(port, "/metrics"));
  const auto accepted = static_cast<double>(count_occurrences(output, " accepted (device 0, diff "));
  EXPECT_TRUE(summary["node"].is_null());
  const nlohmann::json& reported = summary["pool"];
  EXPECT_EQ(reported["url"], pool.url);
  EXPECT_EQ(reported["worker"], worker);
  EXPECT_EQ(summary["rig"], nlohmann::json({{"mode", "pool"}, {"payout_address", nullptr}, {"worker", worker},
                                            {"pools", nlohmann::json::array({pool.url})}}));
  EXPECT_EQ(reported["connected"], true);
  EXPECT_EQ(reported["authorized"], true);
  EXPECT_EQ(reported["difficulty"], 1.0 / 4096);
  ASSERT_TRUE(reported["job"].is_string()) << summary.dump(1);
  EXPECT_NE(output.find("  [*] Mining job " + reported["job"].get<std::string>() + ","), std::string::npos)
      << "the first job of a session is clean: the console named it";
  EXPECT_EQ(reported["shares"]["accepted"], accepted) << summary.dump(1);
  EXPECT_EQ(reported["shares"]["rejected"], 1);
  EXPECT_EQ(reported["last_rejection"]["reason"], "Duplicate share (22)");
  ASSERT_EQ(summary["devices"].size(), 1u);
  EXPECT_EQ(summary["devices"][0]["shares"], nlohmann::json({{"accepted", accepted}, {"rejected", 1}}));
  EXPECT_EQ(e2e::metric_value(metrics, "veltrane_shares_total", {{"result", "accepted"}}), accepted);
  EXPECT_EQ(e2e::metric_value(metrics, "veltrane_shares_total", {{"result", "rejected"}}), 1);
  EXPECT_EQ(e2e::metric_value(metrics, "veltrane_pool_connected", {{"pool", "0"}, {"url", pool.url}}), 1);
  EXPECT_EQ(e2e::metric_value(metrics, "veltrane_pool_connections_total", {{"pool", "0"}}), 1);
  EXPECT_EQ(reported["pools"].size(), 1u) << summary.dump(1);
  EXPECT_EQ(reported["pools"][0]["worker"], worker);
  EXPECT_EQ(e2e::metric_value(metrics, "veltrane_device_shares_total", {{"device", "0"}, {"result", "accepted"}}),
            accepted);

  if (e2e::chromium_available()) {
    const e2e::BrowserPage page = e2e::render_dashboard(port);
    EXPECT_EQ(page.exit_code, 0) << page.log;
    EXPECT_NE(page.dom.find("<section id=\"poolSection\">"), std::string::npos) << page.dom;
    EXPECT_NE(page.dom.find("<section id=\"nodeSection\" hidden=\"\">"), std::string::npos) << page.dom;
    EXPECT_NE(page.dom.find(std::to_string(static_cast<long>(accepted)) + " accepted, 1 rejected"), std::string::npos)
        << page.dom;
    EXPECT_EQ(page.log.find("CONSOLE"), std::string::npos) << page.log;
  }
  EXPECT_EQ(interrupt(*miner), 0);
}

// A kernel that reports nonces whose hashes miss the target: the run's CPU check catches each,
// no share goes to the pool, and the device's count of rejected nonces shows in the API as it
// does in solo mining.
TEST(PoolEndToEnd, NonceThatFailsTheCpuCheckIsCountedAndNotSent) {
  TestPool pool = start_pool();
  auto miner = start_miner({pool.url}, {"--api-listen", "0", "-k", e2e::source_dir + "/tests/e2e/faulty_kernel.cl"});
  ASSERT_TRUE(miner->wait_for_output("  [*] API listening on http://127.0.0.1:", miner_start_seconds))
      << miner->output();
  const int port = e2e::api_port(miner->output());
  ASSERT_GT(port, 0) << miner->output();
  ASSERT_TRUE(miner->wait_for_output("  [!] CPU rejected hash\n", miner_start_seconds, 2)) << miner->output();
  const auto summary = nlohmann::json::parse(e2e::api_get(port, "/api/summary"));
  const nlohmann::json metrics = e2e::parse_metrics(e2e::api_get(port, "/metrics"));
  EXPECT_EQ(interrupt(*miner), 0);
  const std::string output = miner->output();
  EXPECT_GE(e2e::metric_value(metrics, "veltrane_device_cpu_rejected_total", {{"device", "0"}}), 2) << output;
  EXPECT_GE(summary["devices"][0]["cpu_rejected"].get<double>(), 2) << summary.dump(1);
  EXPECT_EQ(count_occurrences(output, " accepted (device "), 0u) << output;
  EXPECT_EQ(count_occurrences(output, "Share rejected"), 0u) << "nothing unchecked reached the pool: " << output;
}

// Devices that fail every batch end pool mining as they end solo mining: each failure line names
// its device, each device is given up, then exit code 1 for the supervisor and no "Done." line.
TEST(PoolEndToEnd, DevicesThatFailEveryBatchStopTheMinerWithExitCodeOne) {
  TestPool pool = start_pool();
  std::map<std::string, std::string> environment = e2e::shortened_timings("device_lost=3,failure_report_interval=1");
  environment["POCL_DEVICES"] = "pthread pthread";
  auto miner = start_miner({pool.url}, {"-d", "all", "-k", e2e::source_dir + "/tests/e2e/argument_mismatch_kernel.cl"},
                           environment);
  const auto code = miner->wait_exit(2 * miner_start_seconds + 120);
  ASSERT_TRUE(code.has_value()) << miner->output();
  EXPECT_EQ(*code, 1);
  const std::string output = miner->output();
  for (const char* device : {"0", "1"}) {
    const std::string named = std::string("  [!] Device ") + device + ": clSetKernelArg: CL_UNKNOWN_ERROR\n";
    EXPECT_EQ(count_occurrences(output, named), 1u) << output;
    expect_in_order(output, {"  [*] Mining job 1", named,
                             std::string("  [!] Device ") + device + " lost: every batch failed for 3 s"});
  }
  expect_in_order(output, {"\n  [!] Device lost: every batch failed for 3 s. Stopping with exit code 1; "});
  EXPECT_EQ(count_occurrences(output, "Done."), 0u) << output;
}

TEST(PoolEndToEnd, BadPoolUrlOrMissingWorkerEndsWithExitCodeOne) {
  const struct {
    const char* name;
    std::vector<std::string> argv;
    const char* message;
  } cases[] = {
      {"no port", {miner_path, "-o", "stratum+tcp://127.0.0.1", "-u", "w", "-G", "256", "-L", "64"},
       "  [!] Bad pool URL: stratum+tcp://127.0.0.1 (expected stratum+tcp://HOST:PORT)\n"},
      {"a password in the URL", {miner_path, "-o", "Stratum+TCP://rig1:s3cret@127.0.0.1:3333", "-G", "256", "-L", "64"},
       "  [!] Bad pool URL: stratum+tcp://127.0.0.1:3333 (expected stratum+tcp://HOST:PORT, with the worker and "
       "password in -u and -p)\n"},
      {"no worker", {miner_path, "-o", "stratum+tcp://127.0.0.1:1", "-G", "256", "-L", "64"},
       "  [!] Pool worker required (-u WORKER, usually the payout address)\n"},
      // Without -u the address is the worker name; a mistyped one is caught before the pool is asked.
      {"mistyped address as the worker",
       {miner_path, "-o", "stratum+tcp://127.0.0.1:1", "-a", "vtr1notanaddress", "-G", "256", "-L", "64"},
       "  [!] The payout address vtr1notanaddress does not decode: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess miner(c.argv, {{"VELTRANE_DEVICE_TYPE", "all"}}, binary_dir);
    const auto code = miner.wait_exit(miner_start_seconds);
    ASSERT_TRUE(code.has_value()) << miner.output();
    EXPECT_EQ(*code, 1);
    EXPECT_NE(miner.output().find(c.message), std::string::npos) << miner.output();
    EXPECT_EQ(miner.output().find("s3cret"), std::string::npos) << miner.output();
    // Told before the devices' set-up, which can take a while.
    EXPECT_EQ(miner.output().find("OpenCL device"), std::string::npos) << miner.output();
  }
}

// The pause after a failed attempt, shortened so that the tests need not wait it out.
const std::map<std::string, std::string> short_reconnect_pause =
    e2e::shortened_timings("pool_first_reconnect_pause=0.2");
// The same, and a second for the pool's answers and its first job.
const std::map<std::string, std::string> answer_limits_of_a_second =
    e2e::shortened_timings("pool_first_reconnect_pause=0.2,pool_session_start=1,pool_share_answer=1");

// A pool that refreshes its jobs thousands of times: the console shows the first (clean) job and
// at most one other a minute, while the devices still move on to the newest.
TEST(PoolEndToEnd, AFloodOfNewJobsGetsFewJobLines) {
  TestPool pool = start_pool();
  auto miner = start_miner({pool.url});
  ASSERT_TRUE(miner->wait_for_output(" accepted (device 0, diff ", miner_start_seconds)) << miner->output();
  std::string last = pool_control(pool, "newjobs 5000");
  last = last.substr(1, last.find('"', 1) - 1);  // the JSON text "1389"
  EXPECT_TRUE(wait_for_pool(pool, "len([a for a in s['accepted'] if a['job_id'] == '" + last + "'])", 1, share_seconds))
      << "the newest job is mined\n" << miner->output();
  EXPECT_EQ(interrupt(*miner), 0);
  const std::string output = miner->output();
  EXPECT_EQ(count_occurrences(output, "  [*] Mining job "), 2u) << output;
  expect_in_order(output, {"  [*] Mining job 1, ", "  [*] Mining job 2, ", "\n  [*] Done. "});
}

// A pool URL that leads to a web server (here the test node): each attempt is told once, as a
// failed attempt with its pause, not as a stream of malformed messages.
TEST(PoolEndToEnd, AnHttpServerAtThePoolUrlFailsEachAttemptOnce) {
  const e2e::TestNode node = e2e::start_node({});
  const std::string url = "stratum+tcp://" + node.url.substr(std::string("http://").size());
  auto miner = start_miner({url}, {}, short_reconnect_pause);
  const std::string told =
      "  [!] Pool " + url + ": an HTTP server answers there, not a Stratum pool: check the host and port; trying again in ";
  ASSERT_TRUE(miner->wait_for_output(told, miner_start_seconds, 3)) << miner->output();
  EXPECT_EQ(interrupt(*miner), 0);
  const std::string output = miner->output();
  EXPECT_EQ(count_occurrences(output, told), count_occurrences(output, "  [!] Pool ")) << output;
  EXPECT_EQ(count_occurrences(output, "malformed"), 0u) << output;
  EXPECT_EQ(count_occurrences(output, ": connected"), 0u) << output;
}

// The reverse: the node's URL leads to a Stratum pool. The cause says so and how to mine there.
TEST(PoolEndToEnd, ANodeUrlAtAPoolIsToldItIsAPool) {
  TestPool pool = start_pool();
  const std::string address = pool.url.substr(std::string("stratum+tcp://").size());
  auto miner = e2e::start_miner("http://" + address, {}, e2e::shortened_timings("node_retry=0.5"));
  ASSERT_TRUE(miner->wait_for_output("  [!] Cause: a Stratum pool answers at " + address +
                                         ", not the node's RPC server: to mine in the pool, give it as -o stratum+tcp://" +
                                         address + "\n",
                                     miner_start_seconds))
      << miner->output();
  EXPECT_EQ(interrupt(*miner), 0);
}

// Where the last of these lines starts in the output; npos when there is none.
std::size_t last_line_with(const std::string& output, const std::string& text) { return output.rfind(text); }

// A first pool that fails every attempt in its own way is tried twice, then left for the second,
// where shares are accepted. The limits on the pool's answers are shortened to a second.
TEST(PoolEndToEnd, FirstPoolThatFailsTwiceInARowIsLeftForTheSecond) {
  const struct {
    const char* name;
    const char* control;  // of the first pool; none: nothing listens there
    const char* reason;
  } cases[] = {
      {"refuses connections", nullptr, ""},
      {"accepts and stays silent", "silent on", "the subscription was not answered in 1 s"},
      {"closes after the subscribe answer", "closeaftersubscribe on", "the pool closed the connection"},
      {"refuses the worker", "refuseworkers on", "worker refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ReservedPort gone;
    std::optional<TestPool> first;
    if (c.control) {
      first = start_pool();
      pool_control(*first, c.control);
    }
    const std::string first_url = first ? first->url : gone.url("stratum+tcp");
    TestPool second = start_pool();
    auto miner = start_miner({first_url, second.url}, {}, answer_limits_of_a_second);
    ASSERT_TRUE(miner->wait_for_output(" accepted (device 0, diff ", miner_start_seconds)) << miner->output();
    EXPECT_EQ(interrupt(*miner), 0);
    const std::string output = miner->output();
    const std::string failed = "  [!] Pool " + first_url + ": " + c.reason;
    expect_in_order(output, {"  [*] Pool mining on 2 pools: " + first_url + " as \"" + worker + "\", " + second.url + " as \"" + worker + "\"\n", failed,
                             "; trying again in 0.2 s\n", failed, "; trying " + second.url + " in 0.4 s\n",
                             "  [+] Pool " + second.url + ": connected"});
    EXPECT_EQ(count_occurrences(output, "  [!] Pool " + first_url + ": "), 2u) << output;
    if (first) {
      EXPECT_EQ(pool_figure(*first, "s['subscribes']"), 2);
    }
    expect_done_line_matches_pool(output, second);
  }
}

// A pool that takes shares and never answers them: each connection is given up once a share has
// waited the limit, and as a failed attempt, so the second one moves the miner to the next pool.
// Each pool has a worker of its own, and the API lists both with their figures.
TEST(PoolEndToEnd, UnansweredSharesGiveTheConnectionUpAsAFailedAttempt) {
  TestPool first = start_pool();
  pool_control(first, "ignoresubmits on");
  TestPool second = start_pool();
  pool_control(second, "jobidprefix b");  // no share kept from the first pool fits the second's jobs
  auto miner = start_miner({}, {"-o", first.url, "-u", "X.first", "-o", second.url, "-u", "X.second", "-p", "y",
                                "--api-listen", "0"},
                           answer_limits_of_a_second);
  ASSERT_TRUE(miner->wait_for_output(" accepted (device 0, diff ", miner_start_seconds)) << miner->output();
  const int port = e2e::api_port(miner->output());
  ASSERT_GT(port, 0) << miner->output();
  const auto summary = nlohmann::json::parse(e2e::api_get(port, "/api/summary"));
  const nlohmann::json metrics = e2e::parse_metrics(e2e::api_get(port, "/metrics"));
  EXPECT_EQ(interrupt(*miner), 0);
  const std::string output = miner->output();

  EXPECT_EQ(pool_figure(first, "int(s['workers'] == ['X.first', 'X.first'])"), 1) << pool_control(first, "summary");
  EXPECT_EQ(pool_figure(second, "int(s['workers'] == ['X.second'])"), 1) << pool_control(second, "summary");
  const nlohmann::json& pools = summary["pool"]["pools"];
  ASSERT_EQ(pools.size(), 2u) << summary.dump(1);
  const struct {
    const TestPool& pool;
    const char* worker;
    bool active;
    int connections, failovers;
  } listed[] = {{first, "X.first", false, 2, 1}, {second, "X.second", true, 1, 0}};
  for (std::size_t index = 0; index < 2; ++index) {
    SCOPED_TRACE(index);
    const nlohmann::json& pool = pools[index];
    EXPECT_EQ(pool["url"], listed[index].pool.url);
    EXPECT_EQ(pool["worker"], listed[index].worker);
    EXPECT_EQ(pool["tls"], false);
    EXPECT_EQ(pool["pinned"], false);
    EXPECT_EQ(pool["active"], listed[index].active);
    EXPECT_EQ(pool["connections"], listed[index].connections);
    EXPECT_EQ(pool["failovers"], listed[index].failovers);
    EXPECT_GE(pool["round_trip_seconds"].get<double>(), 0) << pool.dump();
    const nlohmann::json labels = {{"pool", std::to_string(index)}, {"url", listed[index].pool.url}};
    EXPECT_EQ(e2e::metric_value(metrics, "veltrane_pool_failovers_total", labels), listed[index].failovers);
    EXPECT_EQ(e2e::metric_value(metrics, "veltrane_pool_connected", labels), listed[index].active ? 1 : 0);
    EXPECT_GE(e2e::metric_value(metrics, "veltrane_pool_round_trip_seconds", labels), 0);
  }
  EXPECT_EQ(summary["pool"]["failovers"], 1);

  const std::string unanswered = "  [!] Pool " + first.url + ": a share was not answered in 1 s; trying ";
  expect_in_order(output, {"  [*] Pool mining on 2 pools: " + first.url + " as \"X.first\", " + second.url +
                               " as \"X.second\"\n",
                           "  [+] Pool " + first.url + ": connected", unanswered + "again in 0.2 s\n",
                           "  [+] Pool " + first.url + ": connected", unanswered + second.url + " in 0.2 s\n",
                           "  [+] Pool " + second.url + ": connected", " accepted (device 0, diff "});
  EXPECT_GE(pool_figure(first, "s['submits']"), 2);
  EXPECT_EQ(pool_figure(first, "s['subscribes']"), 2);
  expect_done_line_matches_pool(output, second);
}

// A pool that asks to be reconnected to right after every subscribe answer: each request waits
// twice as long as the one before, so the pool sees a handful of connections, not thousands, and
// once it stops asking the miner mines.
TEST(PoolEndToEnd, ReconnectStormGetsGrowingPauses) {
  TestPool pool = start_pool();
  pool_control(pool, "reconnectaftersubscribe on");
  auto miner = start_miner({pool.url}, {}, e2e::shortened_timings("pool_first_reconnect_pause=0.25"));
  const std::string asked = "  [*] Pool " + pool.url + " asked to reconnect";
  ASSERT_TRUE(miner->wait_for_output(asked + " again within 60 s; trying again in 2 s\n", miner_start_seconds))
      << miner->output();
  // 1.75 s of pauses so far; the next connection is due 2 s from now.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_LE(pool_figure(pool, "s['subscribes']"), 5) << miner->output();
  pool_control(pool, "reconnectaftersubscribe off");
  ASSERT_TRUE(miner->wait_for_output(" accepted (device 0, diff ", share_seconds)) << miner->output();
  EXPECT_EQ(interrupt(*miner), 0);
  const std::string output = miner->output();
  expect_in_order(output, {asked + "; trying again in 0.25 s\n", asked + " again within 60 s; trying again in 0.5 s\n",
                           asked + " again within 60 s; trying again in 1 s\n",
                           asked + " again within 60 s; trying again in 2 s\n", "  [+] Pool " + pool.url + ": connected"});
  EXPECT_EQ(static_cast<long>(count_occurrences(output, asked) + 1), pool_figure(pool, "s['subscribes']")) << output;
}

// A port from client.reconnect serves the one reconnection it asks for: the console and the API
// name the address in use, and after a loss the miner goes back to the port it was given.
TEST(PoolEndToEnd, ReconnectToAnotherPortIsUsedOnceAndShown) {
  TestPool configured = start_pool();
  TestPool other = start_pool();  // the same host, another port
  pool_control(other, "jobidprefix b");
  const std::string other_port = other.url.substr(other.url.rfind(':') + 1);
  auto miner = start_miner({configured.url}, {"--api-listen", "0"}, short_reconnect_pause);
  ASSERT_TRUE(miner->wait_for_output(" accepted (device 0, diff ", miner_start_seconds)) << miner->output();
  const int port = e2e::api_port(miner->output());
  ASSERT_GT(port, 0) << miner->output();

  pool_control(configured, "reconnect " + other_port);
  const std::string moved = "  [*] Pool " + configured.url + " asked to reconnect on port " + other_port + "; trying " +
                            other.url + " in 0.2 s\n";
  ASSERT_TRUE(miner->wait_for_output(moved, share_seconds)) << miner->output();
  ASSERT_TRUE(wait_for_pool(other, "len(s['accepted'])", 1, share_seconds)) << miner->output();
  const auto summary = nlohmann::json::parse(e2e::api_get(port, "/api/summary"));
  EXPECT_EQ(summary["pool"]["url"], other.url) << summary.dump(1);
  EXPECT_EQ(summary["pool"]["connected"], true) << summary.dump(1);
  // The configured pool keeps its place and label in the list and the metrics.
  EXPECT_EQ(summary["pool"]["pools"][0]["url"], configured.url) << summary.dump(1);
  EXPECT_EQ(summary["pool"]["pools"][0]["active"], true) << summary.dump(1);
  EXPECT_EQ(e2e::metric_value(e2e::parse_metrics(e2e::api_get(port, "/metrics")), "veltrane_pool_connected",
                              {{"pool", "0"}, {"url", configured.url}}),
            1);

  pool_control(other, "disconnect");
  const std::string lost = "  [!] Pool " + other.url + ": the pool closed the connection; trying " + configured.url +
                           " in 0.2 s\n";
  ASSERT_TRUE(miner->wait_for_output(lost, share_seconds)) << miner->output();
  ASSERT_TRUE(miner->wait_for_output("  [+] Pool " + configured.url + ": connected", share_seconds, 2))
      << miner->output();
  EXPECT_EQ(interrupt(*miner), 0);
  expect_in_order(miner->output(), {"  [+] Pool " + configured.url + ": connected", moved,
                                    "  [+] Pool " + other.url + ": connected", lost,
                                    "  [+] Pool " + configured.url + ": connected"});
  EXPECT_EQ(pool_figure(configured, "s['subscribes']"), 2);
  EXPECT_EQ(pool_figure(other, "s['subscribes']"), 1);
}

// A pool that floods the miner with lines that need no answer: they are read only as fast as
// the miner handles them, shares still go out between them, and a stop is heard at once.
TEST(PoolEndToEnd, FloodOfNotificationsLeavesMiningAndTheStopWorking) {
  TestPool pool = start_pool();
  auto miner = start_miner({pool.url});
  ASSERT_TRUE(miner->wait_for_output(" accepted (device 0, diff ", miner_start_seconds)) << miner->output();
  pool_control(pool, "flood notifications");
  const std::size_t before = count_occurrences(miner->output(), " accepted (device ");
  ASSERT_TRUE(miner->wait_for_output(" accepted (device 0, diff ", share_seconds, before + 2))
      << "shares go on during the flood\n" << miner->output();
  EXPECT_EQ(interrupt(*miner), 0);
  const std::string output = miner->output();
  EXPECT_NE(output.find("\n  [*] Done. "), std::string::npos) << output;
  EXPECT_EQ(count_occurrences(output, "  [!] Pool "), 0u) << output;
}

// A pool that floods the miner with requests and does not read the answers is dropped as a
// failed attempt once the answers it leaves unread reach the limit; the miner comes back after
// the pause.
TEST(PoolEndToEnd, FloodOfRequestsFromAPoolThatDoesNotReadDropsIt) {
  TestPool pool = start_pool();
  auto miner = start_miner({pool.url}, {}, short_reconnect_pause);
  ASSERT_TRUE(miner->wait_for_output(" accepted (device 0, diff ", miner_start_seconds)) << miner->output();
  pool_control(pool, "flood requests");
  const std::string dropped = "  [!] Pool " + pool.url + ": the pool does not read what the miner sends; trying ";
  ASSERT_TRUE(miner->wait_for_output(dropped, share_seconds)) << miner->output();
  ASSERT_TRUE(miner->wait_for_output("  [+] Pool " + pool.url + ": connected", share_seconds, 2)) << miner->output();
  EXPECT_EQ(interrupt(*miner), 0);
  expect_in_order(miner->output(), {dropped, "  [+] Pool " + pool.url + ": connected", "\n  [*] Done. "});
  EXPECT_EQ(pool_figure(pool, "s['subscribes']"), 2);
}

// The miner cannot use the subscribe answer: the attempt fails with the reason and its pause, no
// authorization is asked for, nothing is mined for it although the pool sends jobs regardless,
// and once the pool answers properly mining starts.
TEST(PoolEndToEnd, UnusableSubscribeAnswerFailsTheAttemptAndNothingIsMinedForIt) {
  const struct {
    const char* name;
    const char* answer;
    const char* reason;
  } cases[] = {
      {"extranonce1 not hex", "abc 4", "unusable subscribe answer: extranonce1 is not hex"},
      {"extranonce2 size 33", "0a0b0c0d 33", "unusable subscribe answer: the extranonce2 size 33 is not 0 to 32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestPool pool = start_pool();
    pool_control(pool, std::string("subscribeanswer ") + c.answer);
    auto miner = start_miner({pool.url}, {}, short_reconnect_pause);
    const std::string failed = "  [!] Pool " + pool.url + ": " + c.reason + "; trying again in ";
    ASSERT_TRUE(miner->wait_for_output(failed, miner_start_seconds)) << miner->output();
    EXPECT_EQ(pool_figure(pool, "s['authorizes']"), 0);
    pool_control(pool, "subscribeanswer");
    ASSERT_TRUE(miner->wait_for_output(" accepted (device 0, diff ", share_seconds)) << miner->output();
    EXPECT_EQ(interrupt(*miner), 0);
    const std::string output = miner->output();
    EXPECT_LT(last_line_with(output, failed), output.find("  [*] Mining job ")) << output;
    EXPECT_EQ(pool_figure(pool, "s['authorizes']"), 1) << "only the usable session authorizes";
    EXPECT_EQ(pool_figure(pool, "s['submits'] - len(s['accepted'])"), 0) << pool_control(pool, "summary");
  }
}

// A pool that closes every connection right after the subscribe answer: each close, arriving with
// that answer, is handled, so each gets its console line and the growing pause.
TEST(PoolEndToEnd, PoolThatClosesAfterSubscribeGetsTheGrowingPauseEveryTime) {
  TestPool pool = start_pool();
  pool_control(pool, "closeaftersubscribe on");
  // Long enough that the miner is stopped before a fourth attempt.
  auto miner = start_miner({pool.url}, {}, e2e::shortened_timings("pool_first_reconnect_pause=0.5"));
  const std::string failure = "  [!] Pool " + pool.url + ": ";
  ASSERT_TRUE(miner->wait_for_output("; trying again in 2 s\n", miner_start_seconds)) << miner->output();
  EXPECT_EQ(interrupt(*miner), 0);
  const std::string output = miner->output();
  expect_in_order(output, {failure, "; trying again in 0.5 s\n", failure, "; trying again in 1 s\n", failure,
                           "; trying again in 2 s\n"});
  EXPECT_EQ(static_cast<long>(count_occurrences(output, failure)), pool_figure(pool, "s['subscribes']")) << output;
  EXPECT_EQ(count_occurrences(output, "Mining job"), 0u) << output;
}

// A refused worker submits nothing; the miner says why, waits the pause and tries again, and
// mines once the pool takes the worker.
TEST(PoolEndToEnd, RefusedWorkerSubmitsNothingAndIsTriedAgainAfterThePause) {
  TestPool pool = start_pool();
  pool_control(pool, "refuseworkers on");
  auto miner = start_miner({pool.url}, {}, short_reconnect_pause);
  const std::string refused =
      "  [!] Pool " + pool.url + " refused worker \"" + worker + "\": Unauthorized worker (24)\n";
  const std::string failed = "  [!] Pool " + pool.url + ": worker refused; trying again in ";
  ASSERT_TRUE(miner->wait_for_output(failed, miner_start_seconds)) << miner->output();
  pool_control(pool, "refuseworkers off");
  ASSERT_TRUE(miner->wait_for_output(" accepted (device 0, diff ", share_seconds)) << miner->output();
  EXPECT_EQ(interrupt(*miner), 0);
  const std::string output = miner->output();
  expect_in_order(output, {refused, failed, "  [+] Pool " + pool.url + ": connected", " accepted (device "});
  EXPECT_LT(last_line_with(output, failed), output.find("  [*] Mining job ")) << output;
  EXPECT_EQ(pool_figure(pool, "s['submits'] - len(s['accepted'])"), 0) << pool_control(pool, "summary");
}

// Escape sequences in a job id or a reconnect host reach the console as harmless text; the job id
// still goes back to the pool as it was sent.
TEST(PoolEndToEnd, ControlCharactersFromThePoolNeverReachTheConsole) {
  TestPool pool = start_pool();
  auto miner = start_miner({pool.url});
  ASSERT_TRUE(miner->wait_for_output(" accepted (device 0, diff ", miner_start_seconds)) << miner->output();
  pool_control(pool, R"(jobidprefix '\x1b]0;pwned\x07\x1b[2J')");
  ASSERT_TRUE(miner->wait_for_output("  [*] Mining job ?]0;pwned??[2J2, share difficulty", share_seconds))
      << miner->output();
  EXPECT_TRUE(wait_for_pool(pool, R"(len([a for a in s['accepted'] if a['job_id'] == '\x1b]0;pwned\x07\x1b[2J2']))", 1,
                            share_seconds))
      << pool_control(pool, "summary");
  pool_control(pool, R"(reconnect 0 0 'evil\x1b[2Jhost')");
  ASSERT_TRUE(miner->wait_for_output("  [!] Pool " + pool.url + " asked to move to evil?[2Jhost; staying\n",
                                     share_seconds))
      << miner->output();
  EXPECT_EQ(interrupt(*miner), 0);
  const std::string output = miner->output();
  EXPECT_EQ(output.find('\x1b'), std::string::npos) << output;
  EXPECT_EQ(output.find('\x07'), std::string::npos) << output;
}

// A pool that changes the extranonce1 every quarter second gets no share made with an earlier one,
// though launches long enough to find several shares each are under way at every change.
TEST(PoolEndToEnd, SharesGoOutOnlyOnTheExtranonceTheyWereMadeWith) {
  TestPool pool = start_pool();
  auto miner = start_miner({pool.url}, {"-G", "8192"});
  ASSERT_TRUE(miner->wait_for_output(" accepted (device 0, diff ", miner_start_seconds)) << miner->output();
  pool_control(pool, "setextranonce 20 0.25");
  ASSERT_TRUE(wait_for_pool(pool, "s['extranonce_changes']", 20, share_seconds)) << pool_control(pool, "summary");
  EXPECT_EQ(interrupt(*miner), 0);
  EXPECT_GE(pool_figure(pool, "len(s['accepted'])"), 2);
  EXPECT_EQ(pool_figure(pool, "len(s['rejected'])"), 0) << pool_control(pool, "summary");
  expect_done_line_matches_pool(miner->output(), pool);
}

// With few extranonce2 values or none, a device goes on with its header after each share instead
// of searching it again from nonce 0: the pool gets no share twice, whatever the size.
TEST(PoolEndToEnd, NoShareIsSentTwiceWhateverTheExtranonce2Size) {
  for (const char* size : {"0", "1"}) {
    SCOPED_TRACE(std::string("extranonce2 size ") + size);
    TestPool pool = start_pool({"--extranonce2-size", size});
    auto miner = start_miner({pool.url});
    EXPECT_TRUE(wait_for_pool(pool, "len(s['accepted']) + len(s['rejected'])", 40, miner_start_seconds))
        << miner->output();
    EXPECT_EQ(interrupt(*miner), 0);
    EXPECT_EQ(pool_figure(pool, "len(s['rejected'])"), 0) << pool_control(pool, "summary");
    expect_done_line_matches_pool(miner->output(), pool);
  }
}

// A nonce space small enough to use up in a test: a kernel that reports the first nonce of every
// launch, launches of half the nonces, and a share difficulty at which every hash is a share. Each
// header gives a share, the device then says once that it searched them all and waits, though the
// pool sends the job again after a reconnect, and takes the next job.
TEST(PoolEndToEnd, DeviceThatSearchedEveryHeaderSaysSoOnceAndWaitsForTheNextJob) {
  const struct {
    const char* size;
    long headers;
  } cases[] = {{"0", 1}, {"1", 256}};
  const std::string used_up = "  [*] Device 0 searched every header of job 1; waiting for the pool's next job\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("extranonce2 size ") + c.size);
    TestPool pool = start_pool({"--extranonce2-size", c.size, "--difficulty", "1e-12"});
    auto miner = start_miner({pool.url}, {"-G", "16777216", "-k", e2e::source_dir + "/tests/e2e/faulty_kernel.cl"},
                             short_reconnect_pause);
    ASSERT_TRUE(miner->wait_for_output(used_up, miner_start_seconds)) << miner->output();
    EXPECT_EQ(pool_figure(pool, "len(set(a['extranonce2'] for a in s['accepted']))"), c.headers)
        << pool_control(pool, "summary");
    pool_control(pool, "disconnect");
    ASSERT_TRUE(miner->wait_for_output("  [+] Pool " + pool.url + ": connected", share_seconds, 2)) << miner->output();
    pool_control(pool, "newjob");
    EXPECT_TRUE(wait_for_pool(pool, "len([a for a in s['accepted'] if a['job_id'] == '2'])", 1, share_seconds))
        << miner->output() << pool_control(pool, "summary");
    EXPECT_EQ(interrupt(*miner), 0);
    const std::string output = miner->output();
    EXPECT_EQ(count_occurrences(output, used_up), 1u) << output;
    expect_in_order(output, {"  [*] Mining job 1, ", used_up, "  [*] Mining job 2, "});
    EXPECT_EQ(pool_figure(pool, "s['resumed']"), 1) << "the job came again with the same extranonce1";
    EXPECT_EQ(pool_figure(pool, "len(s['rejected'])"), 0) << pool_control(pool, "summary");
  }
}

}  // namespace

namespace {

// A miner's run on TLS pools that fail their checks, then one that passes.
struct TlsRun {
  std::vector<std::string> options;        // pools and their settings
  std::map<std::string, std::string> environment;
  std::vector<std::string> refusals;       // the console's failure lines, in order
  std::string mined_on;                    // the URL of the pool that ends up mining
};

// One miner per trust setting: the refusals come one after the other through the failover, each
// with its reason, and only the last pool, whose certificate passes, is ever sent a line.
TEST(PoolEndToEnd, TlsPoolsAreMinedOnlyWhenTheCertificatePasses) {
  test_support::TemporaryDirectory folder;
  const TestCertificates certificates = make_test_certificates(folder.path.string());
  TestPool pool = start_pool({"--tls-cert", certificates.cert_file, "--tls-key", certificates.key_file});
  ASSERT_FALSE(pool.tls_url.empty()) << pool.process->output();
  const std::string port = pool.tls_url.substr(pool.tls_url.rfind(':') + 1);
  const std::string plain_port = pool.url.substr(pool.url.rfind(':') + 1);
  std::string fingerprint;  // as the miner prints it: lower case, no colons
  for (const char c : certificates.fingerprint) {
    if (c != ':') fingerprint += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  const std::string wrong_pin(64, 'a');
  const std::string pinned = "stratum+ssl://127.0.0.1:" + port;
  const std::string by_name = "stratum+ssl://localhost:" + port;
  const std::string plain = "stratum+ssl://127.0.0.1:" + plain_port;
  const std::string through_ca = "stratum+tls://127.0.0.1:" + port;
  // No system root knows the test CA; SSL_CERT_FILE makes it the only one in the second run.
  const TlsRun runs[] = {
      {{"-o", pinned, "--tls-fingerprint", wrong_pin, "-o", pinned, "-o", plain, "-o", pinned, "--tls-fingerprint",
        certificates.fingerprint},
       {},
       {"  [!] Pool " + pinned + ": TLS certificate does not match the pinned fingerprint; the pool's certificate "
        "has SHA-256 " + fingerprint + "; trying ",
        "  [!] Pool " + pinned + ": TLS certificate refused: unable to get local issuer certificate; its SHA-256 "
        "fingerprint is " + fingerprint + " (--tls-fingerprint pins it, if you trust it); trying ",
        "  [!] Pool " + plain + ": "},
       pinned},
      {{"-o", by_name, "-o", through_ca},
       {{"SSL_CERT_FILE", certificates.ca_file}},
       {"  [!] Pool " + by_name + ": TLS certificate refused: hostname mismatch; its SHA-256 fingerprint is " +
        fingerprint},
       through_ca},
  };
  const std::map<std::string, std::string> quick_failover = e2e::shortened_timings(
      "pool_first_reconnect_pause=0.1,pool_longest_reconnect_pause=0.2,pool_connect_timeout=0.5");
  long subscribes = 0;
  for (const TlsRun& run : runs) {
    SCOPED_TRACE(run.mined_on);
    std::map<std::string, std::string> environment = quick_failover;
    environment.insert(run.environment.begin(), run.environment.end());
    std::vector<std::string> options = run.options;
    options.insert(options.end(), {"--api-listen", "0"});
    const long accepted_before = pool_figure(pool, "len(s['accepted'])");
    auto miner = start_miner({}, options, environment);
    ASSERT_TRUE(miner->wait_for_output(" accepted (device 0, diff ", miner_start_seconds)) << miner->output();
    const auto summary = nlohmann::json::parse(e2e::api_get(e2e::api_port(miner->output()), "/api/summary"));
    EXPECT_EQ(interrupt(*miner), 0);
    const std::string output = miner->output();
    std::vector<std::string> expected = run.refusals;
    expected.insert(expected.end(), {"  [+] Pool " + run.mined_on + ": connected", " accepted (device 0, diff "});
    expect_in_order(output, expected);
    // The plain TCP port answers the handshake with a parse error, or not at all.
    if (run.refusals.size() > 2) {
      EXPECT_TRUE(output.find("  [!] Pool " + plain + ": TLS handshake failed: ") != std::string::npos ||
                  output.find("  [!] Pool " + plain + ": no TLS handshake within 500 ms") != std::string::npos)
          << output;
    }
    // Nothing was ever sent to a pool whose check failed: every subscribe came after a connected line.
    subscribes += static_cast<long>(count_occurrences(output, ": connected, difficulty"));
    EXPECT_EQ(pool_figure(pool, "s['subscribes']"), subscribes) << output;
    EXPECT_GT(pool_figure(pool, "len(s['accepted'])"), accepted_before);
    const nlohmann::json& listed = summary["pool"]["pools"];
    ASSERT_FALSE(listed.empty()) << summary.dump(1);
    EXPECT_EQ(listed.back()["url"], run.mined_on);
    EXPECT_EQ(listed.back()["tls"], true);
    EXPECT_EQ(listed.back()["pinned"], &run == &runs[0]);
    EXPECT_EQ(listed.back()["active"], true);
  }
}

}  // namespace
