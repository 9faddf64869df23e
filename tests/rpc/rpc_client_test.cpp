#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>

#include "rpc/block_submission.h"
#include "rpc/block_template.h"
#include "rpc/rpc_client.h"
#include "rpc/test_http_server.h"
#include "rpc/tip_poll.h"

namespace {

using test_http::TestHttpServer;

std::string thrown_message(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "(nothing thrown)";
}

TEST(RpcClient, SplitsTheUrl) {
  struct Case {
    const char* url;
    const char* host;
    std::uint16_t port;
    const char* path;
    bool secure;
  };
  const Case cases[] = {
      {"127.0.0.1:8332", "127.0.0.1", 8332, "/", false},
      {"http://node.local", "node.local", 80, "/", false},
      {"node.local", "node.local", 80, "/", false},
      {"https://node.local", "node.local", 443, "/", true},
      {"https://node.local:8443/", "node.local", 8443, "/", true},
      {"HTTP://node.local", "HTTP", 0, "//node.local", false},  // the scheme is case-sensitive
      {"http://node:9000/wallet/mining?x=1&y=/2", "node", 9000, "/wallet/mining?x=1&y=/2", false},
      {"http://node:65535", "node", 65535, "/", false},
      {"http://node:65536", "node", 0, "/", false},
      {"http://node:70000", "node", 4464, "/", false},  // low 16 bits
      {"http://node:abc", "node", 0, "/", false},
      {"http://node: 42x/", "node", 42, "/", false},
      {"http://node/a:b", "node", 80, "/a:b", false},  // a colon after the first slash is path
      {"http://user@node:1", "user@node", 1, "/", false},
      {"", "", 80, "/", false},
      {"http://[::1]:8899/", "::1", 8899, "/", false},
      {"https://[fe80::1]/rpc", "fe80::1", 443, "/rpc", true},
      {"http://[::1]", "::1", 80, "/", false},
  };
  for (const Case& c : cases) {
    const HttpEndpoint endpoint = split_url(c.url);
    EXPECT_EQ(endpoint.host, c.host) << c.url;
    EXPECT_EQ(endpoint.port, c.port) << c.url;
    EXPECT_EQ(endpoint.path, c.path) << c.url;
    EXPECT_EQ(endpoint.secure, c.secure) << c.url;
  }
}

TEST(RpcClient, Base64MatchesRfc4648) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(base64_encode(input), expected) << input;
  // Every bit pattern maps onto the alphabet, the last two characters included.
  EXPECT_EQ(base64_encode(std::string("\xfb\xff\xbf\x00", 4)), "+/+/AA==");
}

TEST(RpcClient, AuthorizationLine) {
  EXPECT_EQ(authorization_line("user", "password"), "Authorization: Basic dXNlcjpwYXNzd29yZA==");
  EXPECT_EQ(authorization_line("", ""), "Authorization: Basic Og==");
  EXPECT_EQ(authorization_line("a:b", " c "), "Authorization: Basic YTpiOiBjIA==");
}

TEST(RpcClient, SendsTheExactRequests) {
  // Large enough (over 1 MiB) that an HTTP client would normally ask "Expect: 100-continue".
  const std::string block_hex(1'500'000, 'a');
  TestHttpServer server({test_http::reply(R"({"result":"00ff","error":null,"id":"m"})"),
                         test_http::reply(R"({"result":null,"error":null,"id":"m"})"),
                         test_http::reply(R"({"result":null,"error":null,"id":"m"})")});
  RpcClient client = test_http::open_test_client(server.url("/wallet/w1?x=1"), "alice", "s3cret");
  EXPECT_EQ(get_best_block_hash(client), "00ff");
  EXPECT_FALSE(get_block_template(client).valid);
  EXPECT_TRUE(submit_block(client, block_hex).accepted);
  rpc_client_close(client);

  const std::string expected_bodies[] = {
      R"({"jsonrpc":"1.0","id":"m","method":"getbestblockhash","params":[]})",
      R"({"jsonrpc":"1.0","id":"m","method":"getblocktemplate","params":[{"rules":["segwit"]}]})",
      R"({"jsonrpc":"1.0","id":"m","method":"submitblock","params":[")" + block_hex + "\"]}",
  };
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto& request = requests[i];
    EXPECT_EQ(request.request_line, "POST /wallet/w1?x=1 HTTP/1.1");
    EXPECT_EQ(request.body, expected_bodies[i]);
    EXPECT_EQ(request.header("Content-Length"), std::to_string(expected_bodies[i].size()));
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("Authorization"), "Basic YWxpY2U6czNjcmV0");
    EXPECT_EQ(request.header("User-Agent"), "Veltrane-GPU-Miner/1.0");
    EXPECT_EQ(request.header("Host"), "127.0.0.1:" + std::to_string(server.port));
    // Exactly these headers: no Expect (which would stall a large block), no chunked upload.
    for (const std::string& name : test_http::platform_http_client.own_headers) {
      EXPECT_TRUE(request.has_header(name)) << name;
    }
    EXPECT_EQ(request.headers.size(), 5u + test_http::platform_http_client.own_headers.size()) << request.raw;
  }
}

TEST(RpcClient, SendsAuthorizationForEmptyCredentials) {
  TestHttpServer server({test_http::reply(R"({"result":"x","error":null})")});
  RpcClient client = test_http::open_test_client(server.url(), "", "");
  EXPECT_EQ(get_best_block_hash(client), "x");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].request_line, "POST / HTTP/1.1");
  EXPECT_EQ(requests[0].header("Authorization"), "Basic Og==");
}

TEST(RpcClient, RaisesForAnRpcErrorWithAMessageOrAnHttpErrorStatus) {
  struct Case {
    const char* name;
    test_http::ScriptedResponse response;
    const char* error;  // nullptr: the reply comes back unchanged
    NodeFailureKind kind = NodeFailureKind::none;
    std::int64_t rpc_code = 0;
  };
  const Case cases[] = {
      {"error null", test_http::reply(R"({"result":1,"error":null,"id":"m"})"), nullptr},
      {"error null after blanks", test_http::reply("{\"result\":1,\"error\" :\n   null}"), nullptr},
      {"error with message",
       test_http::reply(R"({"result":null,"error":{"code":-8,"message":"Block height out of range"},"id":"m"})", 500),
       "RPC error: Block height out of range", NodeFailureKind::rpc_error, -8},
      {"backslashes kept", test_http::reply(R"({"result":null,"error":{"code":-1,"message":"bad \\ path\n"}})"),
       "RPC error: bad \\\\ path\\n", NodeFailureKind::rpc_error, -1},
      {"error without message", test_http::reply(R"({"result":null,"error":{"code":-1}})"), nullptr},
      {"message that starts with null",
       test_http::reply(R"({"result":null,"error":{"message":"nullified"},"id":"m"})"), "RPC error: nullified",
       NodeFailureKind::rpc_error, 0},
      {"error after a result that mentions one",
       test_http::reply(R"({"result":{"error":null,"code":7,"message":"x"},"error":{"code":-5,"message":"real"}})"),
       "RPC error: real", NodeFailureKind::rpc_error, -5},
      {"message of a nested object only", test_http::reply(R"({"result":null,"error":{"data":{"message":"x"}}})"),
       nullptr},
      {"empty body", test_http::reply("", 200), nullptr},
      {"HTTP 500, empty body", test_http::reply("", 500), "HTTP status 500", NodeFailureKind::http_status},
      {"unauthorised, empty body", test_http::reply("", 401), "HTTP status 401", NodeFailureKind::http_status},
      {"not JSON", test_http::reply("<html>Bad Gateway</html>", 502), "HTTP status 502", NodeFailureKind::http_status},
  };
  std::vector<test_http::ScriptedResponse> script;
  for (const Case& c : cases) script.push_back(c.response);
  TestHttpServer server(script);
  RpcClient client = test_http::open_test_client(server.url());
  for (const Case& c : cases) {
    if (c.error == nullptr) {
      EXPECT_EQ(rpc_call(client, "m", "[]"), c.response.body) << c.name;
      continue;
    }
    try {
      rpc_call(client, "m", "[]");
      ADD_FAILURE() << c.name << ": nothing thrown";
    } catch (const NodeRequestError& error) {
      EXPECT_STREQ(error.what(), c.error) << c.name;
      EXPECT_EQ(error.failure.kind, c.kind) << c.name;
      EXPECT_EQ(error.failure.http_status, c.response.status) << c.name;
      EXPECT_EQ(error.failure.rpc_code, c.rpc_code) << c.name;
      EXPECT_EQ(error.failure.endpoint, "127.0.0.1:" + std::to_string(server.port)) << c.name;
    }
  }
}

TEST(HttpTransport, ReturnsTheBodyAsItArrived) {
  const std::string large(100'000, 'z');
  TestHttpServer server({test_http::chunked_reply(R"({"result":"a chunked reply that spans chunks"})"),
                         test_http::reply(large, 200)});
  RpcClient client = test_http::open_test_client(server.url());
  EXPECT_EQ(rpc_call(client, "m", "[]"), R"({"result":"a chunked reply that spans chunks"})");
  EXPECT_EQ(rpc_call(client, "m", "[]"), large);
}

TEST(HttpTransport, RaisesWhenTheNodeCannotBeReached) {
  RpcClient client = test_http::open_test_client(test_http::unreachable_url());
  EXPECT_EQ(thrown_message([&] { rpc_call(client, "m", "[]"); }), test_http::platform_http_client.connect_failure);
}

TEST(HttpTransport, RaisesWhenTheNodeClosesWithoutAnswering) {
  TestHttpServer server({test_http::close_without_answer(), test_http::reply(R"({"result":"ok"})")});
  RpcClient client = test_http::open_test_client(server.url());
  EXPECT_EQ(thrown_message([&] { rpc_call(client, "m", "[]"); }), test_http::platform_http_client.receive_failure);
  // Each call has its own connection, so the failure leaves the client usable.
  EXPECT_EQ(rpc_call(client, "m", "[]"), R"({"result":"ok"})");
}

TEST(HttpTransport, GivesUpOnANodeThatNeverAnswers) {
  TestHttpServer server({test_http::never_answer()});
  RpcClient client = test_http::open_test_client(server.url());
  client.connection->timeouts = {std::chrono::milliseconds(1'000), std::chrono::milliseconds(1'000)};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(thrown_message([&] { rpc_call(client, "m", "[]"); }), test_http::platform_http_client.receive_failure);
  // Without the time-out the call would wait for as long as the server holds the connection.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(HttpTransport, HttpsUsesTlsAndNeverSendsCredentialsInClear) {
  TestHttpServer server({test_http::reply(R"({"result":"plain"})")});
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port) + "/";
  RpcClient client = test_http::open_test_client(url, "alice", "s3cret");
  EXPECT_EQ(thrown_message([&] { rpc_call(client, "m", "[]"); }), test_http::platform_http_client.connect_failure);
  // The server saw a TLS handshake record, never an HTTP request with the password.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_FALSE(requests[0].raw.empty());
  EXPECT_EQ(requests[0].raw[0], '\x16');
  EXPECT_EQ(requests[0].raw.find("YWxpY2U6czNjcmV0"), std::string::npos);
}

TEST(HttpTransport, ConnectsToABracketedIpv6Literal) {
  std::unique_ptr<TestHttpServer> server;
  try {
    server = std::make_unique<TestHttpServer>(std::vector{test_http::reply(R"({"result":"v6"})")}, true);
  } catch (const std::runtime_error&) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  RpcClient client = test_http::open_test_client(server->url("/path"));
  EXPECT_EQ(get_best_block_hash(client), "v6");
  ASSERT_EQ(server->requests().size(), 1u);
  EXPECT_EQ(server->requests()[0].request_line, "POST /path HTTP/1.1");
}

TEST(RpcClient, CloseReleasesTheConnection) {
  RpcClient client = rpc_client_open("http://127.0.0.1:1/", "u", "p");
  ASSERT_NE(client.connection, nullptr);
  EXPECT_EQ(client.connection->endpoint.port, 1);
  EXPECT_EQ(client.connection->authorization, "Authorization: Basic dTpw");
  EXPECT_EQ(client.connection->timeouts.connect, default_connect_timeout);
  EXPECT_EQ(client.connection->timeouts.request, default_request_timeout);
  rpc_client_close(client);
  EXPECT_EQ(client.connection, nullptr);
  EXPECT_THROW(rpc_call(client, "m", "[]"), std::runtime_error);
}

}  // namespace
