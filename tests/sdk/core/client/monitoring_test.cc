/*
 * Checks the client-side monitoring datagrams by receiving them on a local UDP socket, and the
 * environment settings that turn monitoring on. A Collector is bound first, the monitor sends to
 * its port, and each Next call takes one datagram and parses it as JSON. The context returned by
 * OnRequestStarted has to be passed to the later calls for the same request.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <tav/core/http/standard/standard_http_request.h>
#include <tav/core/monitoring/default_monitoring.h>
#include <tav/core/net/simple_udp.h>
#include <tav/core/utils/json/json_serializer.h>

namespace {

using namespace Tav::Monitoring;

// A collector on 127.0.0.1 with a port of the system's choice.
struct Collector {
  // Port 0 makes the system pick a free port, so parallel runs do not collide. getsockname reads
  // the choice back, and ntohs is needed because sin_port is in network byte order.
  Collector() : socket(true, 0, 0, false) {
    EXPECT_EQ(0, socket.BindToLocalHost(0));
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    getsockname(socket.GetUnderlyingSocket(), reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  // Waits up to ten seconds for one datagram. On a timeout it returns text that is not JSON, so
  // the caller's WasParseSuccessful check fails instead of the test hanging.
  Tav::Utils::Json::JsonValue Next() {
    pollfd fd{socket.GetUnderlyingSocket(), POLLIN, 0};
    if (poll(&fd, 1, 10000) != 1) return Tav::Utils::Json::JsonValue("not received");
    uint8_t buffer[65536];
    const int n = socket.ReceiveData(buffer, sizeof(buffer));
    // A failed receive gives a negative count, which would turn into a huge string length, so it
    // is treated as empty.
    return Tav::Utils::Json::JsonValue(std::string(reinterpret_cast<char*>(buffer), n > 0 ? n : 0));
  }
  Tav::Net::SimpleUDP socket;
  unsigned short port = 0;
};

TEST(ClientSideMonitoring, DatagramsCarryNoSessionToken) {
  Collector collector;
  DefaultMonitoring monitor("client-1", "127.0.0.1", collector.port);
  auto request = std::make_shared<Tav::Http::Standard::StandardHttpRequest>(
      Tav::Http::URI("https://quarry.us-east-1.corvane-cloud.com/"), Tav::Http::HttpMethod::HTTP_POST);
  // Put in the request on purpose, so the later searches for this text mean something.
  request->SetHeaderValue("X-Crv-Security-Token", "very-secret-session-token");
  request->SetHeaderValue("user-agent", "agent/1");
  request->SetSigningRegion("us-east-1");
  request->SetSigningAccessKey("AKIDTEST");
  void* context = monitor.OnRequestStarted("Quarry", "StartQueryExecution", request);
  // The message is 600 characters long so that the cut to 512 is visible, and the empty exception
  // name goes with the missing TavException field.
  const Tav::Client::HttpResponseOutcome failed(Tav::Client::TAVError<Tav::Client::CoreErrors>(
      Tav::Client::CoreErrors::NETWORK_CONNECTION, "", std::string(600, 'm'), true));
  CoreMetricsCollection metrics;
  // DnsLatency is reported, whereas Throughput is left out of the datagram.
  metrics.httpClientMetrics = {{"DnsLatency", 3}, {"Throughput", 9}};
  monitor.OnRequestFailed("Quarry", "StartQueryExecution", request, failed, metrics, context);
  const auto attempt = collector.Next();
  ASSERT_TRUE(attempt.WasParseSuccessful());
  const auto view = attempt.View();
  EXPECT_EQ("ApiCallAttempt", view.GetString("Type"));
  EXPECT_EQ("quarry.us-east-1.corvane-cloud.com", view.GetString("Fqdn"));
  EXPECT_EQ("AKIDTEST", view.GetString("AccessKey"));
  EXPECT_EQ("us-east-1", view.GetString("Region"));
  EXPECT_EQ("agent/1", view.GetString("UserAgent"));
  EXPECT_FALSE(view.ValueExists("SessionToken"));
  // Searches the whole text as well, in case the token appears under some other key.
  EXPECT_EQ(std::string::npos, view.WriteCompact().find("very-secret-session-token"));
  EXPECT_EQ(512u, view.GetString("SdkExceptionMessage").size());
  EXPECT_FALSE(view.ValueExists("TavException"));
  EXPECT_EQ(3, view.GetInteger("DnsLatency"));
  EXPECT_FALSE(view.ValueExists("Throughput"));

  // Sends the second datagram, which sums up the call: one attempt was made, and because it ended
  // in a retryable failure the retries count as exceeded.
  monitor.OnFinish("Quarry", "StartQueryExecution", request, context);
  const auto call = collector.Next();
  ASSERT_TRUE(call.WasParseSuccessful());
  EXPECT_EQ("ApiCall", call.View().GetString("Type"));
  EXPECT_EQ(1, call.View().GetInteger("AttemptCount"));
  EXPECT_EQ(1, call.View().GetInteger("MaxRetriesExceeded"));
  EXPECT_EQ(std::string::npos, call.View().WriteCompact().find("very-secret-session-token"));
}

TEST(ClientSideMonitoring, SettingsFromTheEnvironment) {
  unsetenv("TAV_CSM_ENABLED");
  EXPECT_EQ(nullptr, DefaultMonitoringFactory().CreateMonitoringInstance());
  // With no factories registered there are no monitors, so OnRequestStarted returns no contexts
  // and the null request does no harm.
  InitMonitoring({});
  EXPECT_TRUE(OnRequestStarted("s", "r", nullptr).empty());
  CleanupMonitoring();

  setenv("TAV_CSM_ENABLED", "TRUE", 1);
  // The port is kept in 16 bits, so 65537 wraps to 65537 - 65536 = 1.
  setenv("TAV_CSM_PORT", "65537", 1);
  auto monitor = DefaultMonitoringFactory().CreateMonitoringInstance();
  ASSERT_NE(nullptr, monitor);
  EXPECT_EQ(1, static_cast<DefaultMonitoring*>(monitor.get())->GetSocket().GetPort());
  // Only the value true, in any case, is shown to enable monitoring; "yes" does not.
  setenv("TAV_CSM_ENABLED", "yes", 1);
  EXPECT_EQ(nullptr, DefaultMonitoringFactory().CreateMonitoringInstance());
  unsetenv("TAV_CSM_ENABLED");
  unsetenv("TAV_CSM_PORT");

  // The address family follows from the form of the address, here an IPv6 literal.
  const Tav::Net::SimpleUDP v6("::1", 31000);
  EXPECT_EQ(AF_INET6, v6.GetAddressFamily());
}

}  // namespace
