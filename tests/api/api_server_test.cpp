// The API server in this process on a free loopback port, fed from a real recorder: what each
// endpoint answers, and what it does with requests it must refuse and clients that misbehave.

#include "api/api_server.h"

#include <asio.hpp>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::int64_t second = 1'000'000'000;

// The server's timers, shortened so that no test sits through the real ones.
ApiServerLimits short_limits() {
  ApiServerLimits limits;
  limits.request_seconds = 0.5;
  limits.write_seconds = 0.5;
  limits.keep_alive_seconds = 0.5;
  limits.connection_seconds = 5;
  return limits;
}

struct RunningApi {
  MiningStats stats;
  ApiServerHandle server;
  int port = 0;

  explicit RunningApi(const ApiServerLimits& limits = short_limits()) {
    stats_start(stats, 0);
    stats_set_node_url(stats, "http://rpcuser:rpcsecret@127.0.0.1:8899/");
    stats_add_device(stats, 0, "test device");
    for (int s = 0; s < 30; ++s) stats_record_batch(stats, 0, 1000, s * second, (s + 1) * second);
    std::string error;
    server = api_server_start(ApiListenAddress{"127.0.0.1", 0}, limits,
                              [this] { return stats_snapshot(stats, 30 * second, 1'800'000'000.0); }, error);
    EXPECT_TRUE(server) << error;
    if (server) port = api_server_port(*server);
  }

  httplib::Client client() const {
    httplib::Client http("127.0.0.1", port);
    http.set_read_timeout(30, 0);
    return http;
  }
};

asio::ip::tcp::endpoint api_endpoint(int port) {
  return {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)};
}

// Sends raw bytes and reads until the server closes the connection.
std::string raw_exchange(int port, const std::string& request) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect(api_endpoint(port));
  asio::write(socket, asio::buffer(request));
  std::string reply;
  asio::error_code error;
  char buffer[4096];
  while (!error) {
    const std::size_t count = socket.read_some(asio::buffer(buffer), error);
    reply.append(buffer, count);
  }
  return reply;
}

std::string status_line(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

// Reads one answer with a Content-Length body from a connection that stays open; empty when the
// server closed it first.
std::string read_answer(asio::ip::tcp::socket& socket) {
  std::string reply;
  asio::error_code error;
  char buffer[4096];
  for (;;) {
    const std::size_t head_end = reply.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      const std::size_t length_at = reply.find("Content-Length: ");
      if (length_at != std::string::npos && length_at < head_end) {
        const std::size_t length = std::stoul(reply.substr(length_at + 16));
        if (reply.size() >= head_end + 4 + length) return reply;
      }
    }
    const std::size_t count = socket.read_some(asio::buffer(buffer), error);
    if (error) return {};
    reply.append(buffer, count);
  }
}

TEST(ApiServer, EndpointsAnswerWithTheirDocuments) {
  RunningApi api;
  ASSERT_TRUE(api.server);
  httplib::Client http = api.client();

  auto page = http.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page->body.find("<svg id=\"chart\""), std::string::npos);
  EXPECT_NE(page->get_header_value("Content-Security-Policy").find("default-src 'none'"), std::string::npos);

  auto summary = http.Get("/api/summary");
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->status, 200);
  EXPECT_EQ(summary->get_header_value("Content-Type"), "application/json");
  const auto document = nlohmann::json::parse(summary->body);
  EXPECT_EQ(document["totals"]["hashes"], 30'000);
  EXPECT_EQ(document["node"]["url"], "http://127.0.0.1:8899/");

  auto history = http.Get("/api/history");
  ASSERT_TRUE(history);
  EXPECT_EQ(nlohmann::json::parse(history->body)["samples"].size(), 3u);

  auto metrics = http.Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(metrics->body.find("veltrane_device_hashes_total{device=\"0\",name=\"test device\",bus_id=\"unknown\"} 30000\n"),
            std::string::npos);

  auto head = http.Head("/api/summary");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());

  for (const auto* response : {&page, &summary, &history, &metrics, &head}) {
    const httplib::Result& result = *response;
    for (const auto& [name, value] : result->headers) {
      EXPECT_EQ(name.find("Access-Control"), std::string::npos) << name;
      EXPECT_EQ(value.find("rpcsecret"), std::string::npos) << name;
    }
    EXPECT_EQ(result->body.find("rpcsecret"), std::string::npos);
    EXPECT_EQ(result->body.find("rpcuser"), std::string::npos);
  }
}

TEST(ApiServer, RefusesWhatItDoesNotServe) {
  RunningApi api;
  ASSERT_TRUE(api.server);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(api.port) + "\r\n";
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  };
  const Case cases[] = {
      {"POST", "POST /api/summary HTTP/1.1\r\n" + host + "Content-Length: 2\r\nConnection: close\r\n\r\n{}", "405"},
      {"PUT", "PUT / HTTP/1.1\r\n" + host + "Content-Length: 0\r\nConnection: close\r\n\r\n", "405"},
      {"DELETE", "DELETE /metrics HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", "405"},
      {"OPTIONS (no CORS pre-flight)",
       "OPTIONS /api/summary HTTP/1.1\r\n" + host + "Origin: http://evil.example\r\nConnection: close\r\n\r\n", "405"},
      {"unknown method", "BREW /pot HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", "400"},
      {"unknown path", "GET /admin HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", "404"},
      {"wrong Host", "GET /api/summary HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n", "403"},
      {"no Host", "GET /api/summary HTTP/1.1\r\nConnection: close\r\n\r\n", "403"},
      {"Host twice", "GET /api/summary HTTP/1.1\r\n" + host + host + "Connection: close\r\n\r\n", "400"},
      {"this Host, then another",
       "GET /api/summary HTTP/1.1\r\n" + host + "Host: evil.example\r\nConnection: close\r\n\r\n", "400"},
      {"long URL", "GET /" + std::string(20'000, 'a') + " HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", "414"},
      {"long path within the limit",
       "GET /" + std::string(8'000, 'a') + " HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", "404"},
      {"long header", "GET / HTTP/1.1\r\n" + host + "X-Long: " + std::string(20'000, 'b') + "\r\n\r\n", "400"},
      {"not HTTP", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15), "400"},
  };
  for (const Case& c : cases) {
    const std::string reply = raw_exchange(api.port, c.request);
    EXPECT_NE(status_line(reply).find(c.status), std::string::npos) << c.name << ": " << status_line(reply);
    EXPECT_EQ(reply.find("Access-Control"), std::string::npos) << c.name;
  }
  // A long body is not read into memory: the request is refused first.
  const std::string big_post = "POST / HTTP/1.1\r\n" + host + "Content-Length: 100000000\r\n\r\n" + std::string(1000, 'x');
  EXPECT_NE(status_line(raw_exchange(api.port, big_post)).find("405"), std::string::npos);

  httplib::Client http = api.client();
  auto after = http.Get("/api/summary");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

// Range requests are answered with the whole document: many ranges of a page would multiply it
// into a reply of tens of megabytes. A Range line of thousands of ranges, which would overflow
// the stack of httplib's parser on Windows, is refused.
TEST(ApiServer, RangesAreNotServed) {
  RunningApi api;
  ASSERT_TRUE(api.server);
  auto page = api.client().Get("/");
  ASSERT_TRUE(page);
  auto ranges = [](int count) {
    std::string text = "bytes=0-";
    for (int i = 1; i < count; ++i) text += ",0-";
    return text;
  };
  struct Case {
    const char* name;
    const char* method;
    std::string range;
    const char* status;
  };
  const Case cases[] = {
      {"one range", "GET", "bytes=0-9", "200"},
      {"past the end", "GET", "bytes=999999999-", "200"},
      {"a hundred ranges", "GET", ranges(100), "200"},
      {"a hundred ranges, HEAD", "HEAD", ranges(100), "200"},
      // httplib refuses a Range it cannot parse before the API sees the request.
      {"a hundred ranges, then one backwards", "GET", ranges(100) + ",9-1", "416"},
      {"thousands of ranges", "GET", ranges(2700), "400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reply = raw_exchange(api.port, std::string(c.method) + " / HTTP/1.1\r\nHost: localhost\r\nRange: " +
                                                         c.range + "\r\nConnection: close\r\n\r\n");
    EXPECT_NE(status_line(reply).find(c.status), std::string::npos) << status_line(reply);
    const std::size_t head_end = reply.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    const std::string head = reply.substr(0, head_end);
    EXPECT_EQ(head.find("Content-Range"), std::string::npos);
    EXPECT_EQ(head.find("Accept-Ranges: bytes"), std::string::npos);
    const std::string body = reply.substr(head_end + 4);
    if (std::string(c.method) == "GET" && std::string(c.status) == "200") {
      EXPECT_TRUE(body == page->body) << body.size() << " bytes, not the page's " << page->body.size();
    } else {
      EXPECT_LT(body.size(), 100u);
    }
  }
}

TEST(ApiServer, ManyClientsAtOnceAllGetAnswers) {
  RunningApi api;
  ASSERT_TRUE(api.server);
  constexpr int clients = 24;
  constexpr int requests = 5;
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      httplib::Client http = api.client();
      for (int r = 0; r < requests; ++r) {
        auto response = http.Get(r % 2 == 0 ? "/metrics" : "/api/history");
        if (response && response->status == 200) ++answered;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(answered.load(), clients * requests);
}

// Clients that connect and send nothing, or ask and never read, hold a worker only until the
// time-out; after that the API answers others again, and stopping the server does not hang.
TEST(ApiServer, SilentAndNonReadingClientsAreLetGo) {
  RunningApi api;
  ASSERT_TRUE(api.server);
  asio::io_context io;
  std::vector<asio::ip::tcp::socket> hostile;
  const asio::ip::tcp::endpoint endpoint = api_endpoint(api.port);
  std::string pipelined;
  for (int i = 0; i < 200; ++i) pipelined += "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
  for (int i = 0; i < api_worker_threads + api_queued_connections + 4; ++i) {
    asio::ip::tcp::socket& socket = hostile.emplace_back(io);
    socket.connect(endpoint);
    if (i % 2 == 0) {
      socket.non_blocking(true);
      asio::error_code ignored;
      socket.write_some(asio::buffer(pipelined), ignored);  // as much as fits; never read
    }
  }
  httplib::Client http = api.client();
  http.set_connection_timeout(60, 0);
  http.set_read_timeout(60, 0);
  auto response = http.Get("/api/summary");
  ASSERT_TRUE(response) << httplib::to_string(response.error());
  EXPECT_EQ(response->status, 200);
  api.server.reset();  // stops while the hostile sockets are still open
  EXPECT_FALSE(api.server);
}

// Clients that send their requests a byte at a time, each byte well within the time a read may
// wait, and start again whenever they are cut off, take every worker for a moment only: another
// client is answered while they go on.
TEST(ApiServer, ClientsThatSendSlowlyDoNotShutOthersOut) {
  RunningApi api;
  ASSERT_TRUE(api.server);
  std::atomic<bool> stop{false};
  std::atomic<int> sending{0};
  std::vector<std::thread> slow_clients;
  for (int i = 0; i < api_worker_threads; ++i) {
    slow_clients.emplace_back([&] {
      const std::string request = "GET / HTTP/1.1\r\nHost: localhost\r\nX-Slow: " + std::string(200, 'a') + "\r\n\r\n";
      bool counted = false;
      while (!stop) {
        asio::io_context io;
        asio::ip::tcp::socket socket(io);
        asio::error_code error;
        socket.connect(api_endpoint(api.port), error);
        for (std::size_t at = 0; !error && !stop && at < request.size(); ++at) {
          asio::write(socket, asio::buffer(&request[at], 1), error);
          if (!counted) ++sending;
          counted = true;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      }
    });
  }
  while (sending < api_worker_threads) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  httplib::Client http("127.0.0.1", api.port);
  http.set_connection_timeout(3, 0);
  http.set_read_timeout(3, 0);
  auto response = http.Get("/api/summary");
  stop = true;
  for (std::thread& thread : slow_clients) thread.join();
  ASSERT_TRUE(response) << httplib::to_string(response.error());
  EXPECT_EQ(response->status, 200);
}

// Connections kept open after an answer hold no worker while another client waits for one.
TEST(ApiServer, IdleConnectionsGiveWayToAWaitingClient) {
  ApiServerLimits limits = short_limits();
  limits.keep_alive_seconds = 30;
  limits.connection_seconds = 60;
  RunningApi api(limits);
  ASSERT_TRUE(api.server);
  std::vector<std::unique_ptr<httplib::Client>> idle;
  for (int i = 0; i < api_worker_threads; ++i) {
    auto& client = idle.emplace_back(std::make_unique<httplib::Client>("127.0.0.1", api.port));
    client->set_keep_alive(true);
    auto first = client->Get("/metrics");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
  }
  httplib::Client http("127.0.0.1", api.port);
  http.set_connection_timeout(3, 0);
  http.set_read_timeout(3, 0);
  auto response = http.Get("/api/summary");
  ASSERT_TRUE(response) << httplib::to_string(response.error());
  EXPECT_EQ(response->status, 200);
  // Those let go are answered again on a new connection.
  for (auto& client : idle) {
    auto again = client->Get("/metrics");
    ASSERT_TRUE(again) << httplib::to_string(again.error());
    EXPECT_EQ(again->status, 200);
  }
}

// A client that keeps asking on one connection is let go at the connection's deadline, long
// before its requests run out.
TEST(ApiServer, AConnectionEndsAtItsDeadline) {
  ApiServerLimits limits = short_limits();
  limits.connection_seconds = 1;
  RunningApi api(limits);
  ASSERT_TRUE(api.server);
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect(api_endpoint(api.port));
  int answered = 0;
  for (int i = 0; i < api_requests_per_connection; ++i) {
    asio::error_code error;
    asio::write(socket, asio::buffer(std::string("GET /api/summary HTTP/1.1\r\nHost: localhost\r\n\r\n")), error);
    if (error || read_answer(socket).empty()) break;
    ++answered;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  EXPECT_GE(answered, 1);
  EXPECT_LT(answered, api_requests_per_connection);
}

// A header line that never ends is cut off after a bounded amount instead of being read into
// memory for as long as bytes keep coming.
TEST(ApiServer, AnEndlessHeaderIsNotReadIntoMemory) {
  ApiServerLimits limits = short_limits();
  limits.request_seconds = 30;
  RunningApi api(limits);
  ASSERT_TRUE(api.server);
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect(api_endpoint(api.port));
  asio::error_code error;
  asio::write(socket, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: localhost\r\nX-Endless: ")), error);
  const std::string chunk(64 * 1024, 'a');
  std::size_t sent = 0;
  constexpr std::size_t endless = std::size_t{256} << 20;
  while (!error && sent < endless) sent += asio::write(socket, asio::buffer(chunk), error);
  EXPECT_TRUE(error) << sent << " bytes were read";
  EXPECT_LT(sent, endless);
}

TEST(ApiServer, APortInUseIsReportedNotFatal) {
  RunningApi first;
  ASSERT_TRUE(first.server);
  MiningStats stats;
  std::string error;
  ApiServerHandle taken = api_server_start(ApiListenAddress{"127.0.0.1", first.port}, ApiServerLimits{},
                                            [&stats] { return stats_snapshot(stats, 0, 0); }, error);
  EXPECT_FALSE(taken);
  EXPECT_NE(error.find("cannot listen on 127.0.0.1:" + std::to_string(first.port)), std::string::npos) << error;
}

}  // namespace
