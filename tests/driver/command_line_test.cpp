// The real executable's usage text, listing and failure exits, on a machine without a GPU.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <sys/stat.h>
#include <vector>

#include "miner_output.h"
#include "miner_process.h"
#include "support/test_support.h"

namespace {

using miner_process::MinerResult;
using miner_process::run_miner;
using test_support::TemporaryDirectory;

constexpr int timeout_seconds = 60;

std::string usage_text(const std::string& program_name) {
  return "Veltrane OpenCL Miner v1.1 - Whirlpool-512 (AMD/Intel/NVIDIA)\n\n"
         "Usage: " + program_name + " [options]\n\n"
         "  -o URL       RPC URL (default http://127.0.0.1:8899)\n"
         "  -u USER      RPC username\n"
         "  -p PASS      RPC password\n"
         "  -a ADDRESS   Mining payout address\n"
         "  -P PLATFORM  OpenCL platform ID (default 0)\n"
         "  -d DEVICE    OpenCL device ID (default 0)\n"
         "  -G GLOBAL    Global work size (default 524288)\n"
         "  -L LOCAL     Local work size (default 256)\n"
         "  -k PATH      Path to .cl kernel file\n"
         "  --benchmark  Benchmark mode\n"
         "  --list-gpus  List OpenCL devices\n"
         "  --rpc-cookie PATH  RPC credentials from the node's .cookie file\n"
         "  -d LIST      Several devices: IDs separated by commas, or all\n"
         "  --no-longpoll  Poll for new blocks every 5 s instead of a longpoll\n"
         "  --api-listen [HOST:]PORT  Read-only monitoring API and dashboard (host 127.0.0.1 by default)\n"
         "  -o stratum+tcp://HOST:PORT  Mine in a pool (-u worker, -p password); repeat for failover pools\n"
         "  --log-file PATH  Also write every line with its time to PATH (PATH.1 .. PATH.3 kept)\n"
         "  --log-max-mb N  Start a new log file at N MB (default 20)\n"
         "  --version    Show the version, source revision, compiler and platform\n"
         "  --no-kernel-cache  Build the kernel from source at every start instead of reusing the cached binary\n"
         "  --autotune   Time a few work sizes on each device, keep the fastest for later starts (-G, -L win)\n"
         "  -u, -p after a pool's -o  That pool's own worker and password (before the first pool: every pool's)\n"
         "  -o stratum+ssl://HOST:PORT  Mine in a pool over TLS (stratum+tls:// is the same)\n"
         "  --tls-fingerprint SHA256  After a TLS pool's -o: accept only the certificate with this SHA-256\n"
         "  --watchdog-exit  Exit with code 3 as soon as a device hangs, for a supervisor to restart the miner\n"
         "  --temp-limit C  Pause a device's launches at C degrees Celsius, until it cools to C - 5\n"
         "  --temp-resume C  Resume a device paused by --temp-limit at C degrees instead\n"
         "  -h           Show help\n"
         "\nEnvironment: VELTRANE_DEVICE_TYPE=gpu|cpu|accelerator|all chooses the OpenCL device type (default gpu)\n"
         "Configuration file: veltrane-miner.conf in the working directory, key=value lines that override the command "
         "line; keys rpc_url, rpc_user, rpc_password, rpc_cookie, address, coinbase, api_listen, log_file, log_max_mb, "
         "pool_url, pool_user, pool_password, pool_tls_fingerprint\n";
}

TEST(CommandLineTest, HelpPrintsOnlyTheUsageAndNeverOpensTheConfigFile) {
  TemporaryDirectory directory;
  // Opening a FIFO without a writer blocks, so a miner that reads its configuration file here
  // hangs until the time-out kills it.
  ASSERT_EQ(mkfifo((directory.path / "veltrane-miner.conf").c_str(), 0600), 0);
  const std::vector<std::vector<std::string>> argument_lists = {
      {"-h"},
      {"--help"},
      {"-a", "vtr1qexample", "-G", "8192", "--list-gpus", "-h", "--benchmark"},
      {"--benchmark", "--help", "-u"},
  };
  for (const std::vector<std::string>& arguments : argument_lists) {
    const MinerResult result = run_miner(arguments, directory.path, "", 10);
    EXPECT_EQ(result.exit_code, 0) << arguments[0];
    EXPECT_EQ(result.output, usage_text(miner_process::executable_path().string())) << arguments[0];
  }
}

TEST(CommandLineTest, VersionNamesTheBuildAndExitsWithoutReadingTheRest) {
  TemporaryDirectory directory;
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{"--version"}, {"-a", "x", "--version", "--no-such-option"}}) {
    const MinerResult result = run_miner(arguments, directory.path, "", 10);
    EXPECT_EQ(result.exit_code, 0);
    // Name and version, then the revision, compiler and platform, each filled in.
    EXPECT_TRUE(matches_whole(result.output, "Veltrane OpenCL Miner v1\\.1\n"
                                             "Source: [^\n]+\n"
                                             "Compiler: [A-Za-z]+ [0-9][^\n]*\n"
                                             "Platform: [A-Za-z]+ [^\n]+\n"))
        << result.output;
  }
}

// The log file's settings are checked before any device is touched; platform 99 does not exist,
// so a check that let the start through would end with the OpenCL failure instead.
TEST(CommandLineTest, LogFileThatCannotBeOpenedOrABadSizeEndsTheStart) {
  TemporaryDirectory directory;
  const std::string missing_folder = (directory.path / "missing" / "miner.log").string();
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--log-file", missing_folder}, "  [!] Cannot open the log file " + missing_folder + ": "},
      {{"--log-file", directory.path.string()}, "  [!] Cannot open the log file " + directory.path.string() + ": "},
      {{"--log-file", "ok.log", "--log-max-mb", "0"},
       "  [!] --log-max-mb needs a size in MB above 0, such as 20 or 0.5: 0\n"},
      {{"--log-max-mb", "20MB"}, "  [!] --log-max-mb needs a size in MB above 0, such as 20 or 0.5: 20MB\n"},
  };
  for (const auto& [arguments, problem] : cases) {
    SCOPED_TRACE(problem);
    std::vector<std::string> all_arguments = {"-o", "http://127.0.0.1:1", "-a", "x", "-P", "99"};
    all_arguments.insert(all_arguments.end(), arguments.begin(), arguments.end());
    const MinerResult result = run_miner(all_arguments, directory.path, "all", timeout_seconds);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.output.rfind(problem, 0), 0u) << result.output;
    EXPECT_EQ(result.output.find("OpenCL"), std::string::npos) << result.output;
  }
}

TEST(CommandLineTest, UnknownOptionOrMissingValueIsNamedThenUsageAndExitCode1) {
  TemporaryDirectory directory;
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--list-gpu"}, "  [!] Unknown option: --list-gpu\n"},
      {{"-a", "vtr1qexample", "--url", "http://node:1"}, "  [!] Unknown option: --url\n"},
      {{"-a", "vtr1qexample", "-o"}, "  [!] Option -o needs a value\n"},
  };
  for (const auto& [arguments, problem] : cases) {
    const MinerResult result = run_miner(arguments, directory.path, "", timeout_seconds);
    EXPECT_EQ(result.exit_code, 1) << problem;
    EXPECT_EQ(result.output, problem + usage_text(miner_process::executable_path().string()));
  }
}

const std::string banner = "\n  Veltrane OpenCL Miner v1.1\n  Whirlpool-512 (AMD / Intel / NVIDIA)\n\n";
const std::string good_address = "tvtr1ql58gw3ecx3a9y5fstph3q44qrv6x73uh09k7tf";

// The address is decoded before the device and the node are touched: no node listens at the
// URL below, and a miner that asked it would keep retrying until the time-out.
TEST(CommandLineTest, PayoutAddressThatDoesNotDecodeEndsAtOnceWithItsReason) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    const char* config;  // nullptr: no configuration file
    std::string reason;
  };
  const Case cases[] = {
      {"mistyped character", {"-a", "tvtr1ql58gw3ecx3a9y5fstph3q44qrv6x73uh09k7tg"}, nullptr,
       "tvtr1ql58gw3ecx3a9y5fstph3q44qrv6x73uh09k7tg does not decode: its checksum does not match"},
      {"configuration file wins over -a", {"-a", good_address}, "address=tvtr1QL58gw3ecx3a9y5fstph3q44qrv6x73uh09k7tf\n",
       "tvtr1QL58gw3ecx3a9y5fstph3q44qrv6x73uh09k7tf does not decode: it mixes upper and lower case"},
  };
  for (const Case& c : cases) {
    TemporaryDirectory directory;
    if (c.config != nullptr) std::ofstream(directory.path / "veltrane-miner.conf", std::ios::binary) << c.config;
    std::vector<std::string> arguments = {"-o", "http://127.0.0.1:1"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const MinerResult result = run_miner(arguments, directory.path, "all", timeout_seconds);
    EXPECT_EQ(result.exit_code, 1) << c.name;
    // Only the configuration file's own notices may come before the banner.
    EXPECT_NE(result.output.find(banner + "  [!] Bad address\n  [!] The payout address " + c.reason), std::string::npos)
        << c.name << ":\n" << result.output;
  }
}

// The address and node the miner will use are shown before anything else happens, so that a
// configuration file that overrides the command line is seen.
TEST(CommandLineTest, ShowsThePayoutAddressAndNodeWithoutCredentials) {
  TemporaryDirectory directory;
  std::ofstream(directory.path / "veltrane-miner.conf", std::ios::binary)
      << "address=" << good_address << "\nrpc_url=http://bob:secret@127.0.0.1:1/wallet\n";
  // Platform 99 does not exist, so the run ends right after these lines.
  const MinerResult result = run_miner({"-a", "tvtr1elsewhere", "-P", "99"}, directory.path, "all", timeout_seconds);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.output.find(banner + "  [*] Payout address: " + good_address +
                               "\n  [*] Node: http://127.0.0.1:1/wallet\n"),
            std::string::npos)
      << result.output;
  EXPECT_EQ(result.output.find("secret"), std::string::npos) << result.output;
}

// A URL whose scheme the miner does not take, from the command line or the file, ends the start
// with the schemes it takes, before anything else; no password of the URL is shown.
TEST(CommandLineTest, UrlWithASchemeTheMinerDoesNotTakeIsRefused) {
  struct Case {
    std::vector<std::string> arguments;
    const char* config;  // nullptr: no configuration file
    std::string shown_url;
    std::string scheme;
  };
  const Case cases[] = {
      {{"-o", "stratum://pool:3333"}, nullptr, "stratum://pool:3333", "stratum"},
      {{"-o", "tcp://pool:3333"}, nullptr, "tcp://pool:3333", "tcp"},
      {{"-o", "ssl://pool:3333"}, nullptr, "ssl://pool:3333", "ssl"},
      {{"-o", "stratum+udp://rig1:s3cret@pool:3333"}, nullptr, "stratum+udp://pool:3333", "stratum+udp"},
      {{"-o", "Stratum+UDP://pool:3333"}, nullptr, "Stratum+UDP://pool:3333", "Stratum+UDP"},
      {{"-o", "stratum+tcp://pool:3333", "-o", "XYZ://pool:3334"}, nullptr, "XYZ://pool:3334", "XYZ"},
      {{}, "rpc_url=ftp://node:1\n", "ftp://node:1", "ftp"},
      {{}, "pool_url=stratum2+tcp://pool:3333\n", "stratum2+tcp://pool:3333", "stratum2+tcp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown_url);
    TemporaryDirectory directory;
    if (c.config != nullptr) std::ofstream(directory.path / "veltrane-miner.conf", std::ios::binary) << c.config;
    std::vector<std::string> arguments = {"-a", good_address, "-u", "rig1"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const MinerResult result = run_miner(arguments, directory.path, "all", timeout_seconds);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.output, "  [!] " + c.shown_url + ": the miner does not take " + c.scheme +
                                 ":// URLs; it takes http:// or https:// for the node, stratum+tcp:// or over TLS "
                                 "stratum+ssl:// for a pool\n");
  }
}

// Schemes in any letter case choose as in lower case; a pool's URL as the file's rpc_url is refused.
TEST(CommandLineTest, SchemesAreMatchedInAnyLetterCase) {
  struct Case {
    std::vector<std::string> arguments;
    const char* config;
    std::string shown;
    bool solo;  // the node is shown: the URL was taken as the node's
  };
  // Platform 99 does not exist: a run that gets past the checks ends at the devices' set-up.
  const Case cases[] = {
      {{"-o", "HTTP://127.0.0.1:1/"}, nullptr, "  [*] Node: http://127.0.0.1:1/\n", true},
      {{"-o", "127.0.0.1:1"}, nullptr, "  [*] Node: 127.0.0.1:1\n", true},
      {{"-o", "STRATUM+TCP://127.0.0.1:1"}, nullptr, "  [!] Failed to initialize OpenCL\n", false},
      {{}, "rpc_url=Stratum+Tcp://127.0.0.1:1\n",
       "  [!] rpc_url=stratum+tcp://127.0.0.1:1 is a pool's URL: give pools with -o or pool_url=, the node with "
       "http:// or https://\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    TemporaryDirectory directory;
    if (c.config != nullptr) std::ofstream(directory.path / "veltrane-miner.conf", std::ios::binary) << c.config;
    std::vector<std::string> arguments = {"-a", good_address, "-P", "99"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const MinerResult result = run_miner(arguments, directory.path, "all", timeout_seconds);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.output.find(c.shown), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("  [*] Node: ") != std::string::npos, c.solo) << result.output;
  }
}

// True when there is an OpenCL device of some type, such as PoCL's CPU device.
bool has_any_device() {
  TemporaryDirectory directory;
  const MinerResult result = run_miner({"--list-gpus"}, directory.path, "all", timeout_seconds);
  return result.output.find("  Platform ") != std::string::npos;
}

TEST(CommandLineTest, ListGpusWinsOverBenchmarkAndPrintsNoBanner) {
  TemporaryDirectory directory;
  const MinerResult result = run_miner({"--benchmark", "--list-gpus"}, directory.path, "", timeout_seconds);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_TRUE(matches_whole(result.output, device_list_pattern)) << result.output;
}

// Without a GPU, the listing and the set-up failure say which devices there are and how to use them.
TEST(CommandLineTest, WithoutAGpuTheOtherDeviceTypesAreNamed) {
  if (miner_process::machine_has_gpu()) GTEST_SKIP() << "this machine has an OpenCL GPU";
  if (!has_any_device()) GTEST_SKIP() << "this machine has no OpenCL device of any type";
  TemporaryDirectory directory;
  const MinerResult listing = run_miner({"--list-gpus"}, directory.path, "", timeout_seconds);
  EXPECT_EQ(listing.exit_code, 0);
  EXPECT_TRUE(matches_whole(listing.output, "OpenCL platforms: [0-9]+\n  " + other_device_types_pattern + "\n"))
      << listing.output;

  // "-h" as the value of "-u" is a user name, not a request for help.
  const MinerResult mining = run_miner({"-u", "-h"}, directory.path, "", timeout_seconds);
  EXPECT_EQ(mining.exit_code, 1);
  EXPECT_TRUE(matches_whole(mining.output,
                            "\n  Veltrane OpenCL Miner v1\\.1\n"
                            "  Whirlpool-512 \\(AMD / Intel / NVIDIA\\)\n\n"
                            "  \\[!\\] OpenCL device 0 not found \\(0 available\\)\n"
                            "  \\[!\\] " + other_device_types_pattern + "\n"
                            "  \\[!\\] Failed to initialize OpenCL\n"))
      << mining.output;
}

// The device type is taken in any letter case; a value that names no type is refused instead of
// silently meaning "gpu".
TEST(CommandLineTest, DeviceTypeInAnyCaseOrRefusedWithTheAcceptedValues) {
  if (!has_any_device()) GTEST_SKIP() << "this machine has no OpenCL device of any type";
  TemporaryDirectory directory;
  const MinerResult upper_case = run_miner({"--list-gpus"}, directory.path, "ALL", timeout_seconds);
  EXPECT_EQ(upper_case.exit_code, 0);
  EXPECT_NE(upper_case.output.find("  Platform 0, Device 0: "), std::string::npos) << upper_case.output;

  for (const std::vector<std::string>& arguments : {std::vector<std::string>{"--list-gpus"}, {"--benchmark"}}) {
    const MinerResult refused = run_miner(arguments, directory.path, "cuda", timeout_seconds);
    EXPECT_EQ(refused.exit_code, 1) << arguments[0];
    EXPECT_EQ(refused.output,
              "  [!] VELTRANE_DEVICE_TYPE=cuda names no device type; use gpu, cpu, accelerator or all (any letter "
              "case)\n")
        << arguments[0];
  }
}

}  // namespace
