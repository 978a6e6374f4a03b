/*
 * Checks the life of the process-wide HTTP factory: installing it, starting it, creating requests
 * and clients through it, and dropping it. The factory and the curl and SIGPIPE switches are
 * global, so the tests share them and have to clear or set them before relying on them. The last
 * test works on a client directly and covers the retry sleep and the continue check.
 */
#include <tav/core/http/http_client_factory.h>

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include <tav/core/http/curl/curl_http_client.h>
#include <tav/core/http/standard/standard_http_request.h>

#include "../utils/test_support.h"
#include "loopback_support.h"

using namespace Tav::Http;

namespace {

class CountingFactory : public DefaultHttpClientFactory {
 public:
  // Points at the test's own counters, which must outlive the installed factory because cleanup
  // still writes through them.
  int* inits;
  int* cleanups;
  CountingFactory(int* i, int* c) : inits(i), cleanups(c) {}
  void InitStaticState() override { ++*inits; }
  void CleanupStaticState() override { ++*cleanups; }
};

TEST(HttpClientFactoryTest, StartUpAndCleanUp) {
  int inits = 0;
  int cleanups = 0;
  SetHttpClientFactory(std::make_shared<CountingFactory>(&inits, &cleanups));
  EXPECT_EQ(inits, 0);  // installing does not initialise
  InitHttp();
  EXPECT_EQ(inits, 1);
  auto request = CreateHttpRequest(std::string("https://h.example:8443/a?b=1"), HttpMethod::HTTP_PUT,
                                   Tav::Utils::Stream::DefaultResponseStreamFactoryMethod);
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->GetMethod(), HttpMethod::HTTP_PUT);
  EXPECT_EQ(request->GetHeaderValue("host"), "h.example:8443");
  EXPECT_TRUE(static_cast<bool>(request->GetResponseStreamFactory()));
  auto client = CreateHttpClient(TavTest::LoopbackConfig());
  // Only the two static-state hooks are overridden, so creation runs the default factory's code
  // and gives a curl client.
  EXPECT_NE(std::dynamic_pointer_cast<CurlHttpClient>(client), nullptr);
  CleanupHttp();
  EXPECT_EQ(cleanups, 1);
  CleanupHttp();  // nothing installed: nothing happens
  EXPECT_EQ(cleanups, 1);
  // Clients made by a factory keep working after it is gone.
  EXPECT_TRUE(client->IsRequestProcessingEnabled());
}

TEST(HttpClientFactoryTest, WithoutAFactoryNothingIsCreated) {
  TavTest::ScopedCapture log(Tav::Utils::Logging::LogLevel::Fatal);
  // Drops a factory that an earlier test may have left installed; otherwise the two creations
  // below could succeed.
  CleanupHttp();
  EXPECT_EQ(CreateHttpClient(TavTest::LoopbackConfig()), nullptr);
  EXPECT_TRUE(log->Contains("Initializing Http Client failed!"));
  EXPECT_EQ(CreateHttpRequest(URI("http://h/"), HttpMethod::HTTP_GET, nullptr), nullptr);
}

TEST(HttpClientFactoryTest, SwitchesOffLeaveGlobalStateAlone) {
  struct sigaction before {};
  // With a null new action sigaction only reads the current handler.
  sigaction(SIGPIPE, nullptr, &before);
  SetInitCleanupCurlFlag(false);
  SetInstallSigPipeHandlerFlag(false);
  InitHttp();
  EXPECT_FALSE(CurlHttpClient::IsGlobalStateInitialized());
  struct sigaction during {};
  sigaction(SIGPIPE, nullptr, &during);
  EXPECT_EQ(during.sa_handler, before.sa_handler);
  CleanupHttp();

  // With the curl switch on, libcurl's global state follows the layer.
  SetInitCleanupCurlFlag(true);
  InitHttp();
  EXPECT_TRUE(CurlHttpClient::IsGlobalStateInitialized());
  CleanupHttp();
  EXPECT_FALSE(CurlHttpClient::IsGlobalStateInitialized());
  // The switch outlives this test, so it goes back to off.
  SetInitCleanupCurlFlag(false);
}

TEST(HttpClientFactoryTest, SignalHandlerLogsAndReturns) {
  TavTest::ScopedCapture log(Tav::Utils::Logging::LogLevel::Error);
  LogAndSwallowHandler(SIGPIPE);
  LogAndSwallowHandler(SIGUSR1);
  EXPECT_TRUE(log->Contains("Received a SIGPIPE error"));
  EXPECT_TRUE(log->Contains("Unhandled system SIGNAL error" + std::to_string(SIGUSR1)));
}

TEST(HttpClientBaseTest, RetrySleepWakesWhenProcessingIsDisabled) {
  CurlHttpClient client(TavTest::LoopbackConfig());
  EXPECT_FALSE(client.RetryRequestSleep(std::chrono::milliseconds(0)));
  // A sleep of an hour ends as soon as another thread disables the client.
  std::thread disabler([&client] { client.DisableRequestProcessing(); });
  // Either thread may come first. If the disabling wins, the sleep has to notice the state at its
  // start, as the wake-up has already passed.
  EXPECT_TRUE(client.RetryRequestSleep(std::chrono::hours(1)));
  disabler.join();
  EXPECT_FALSE(client.IsRequestProcessingEnabled());
  client.EnableRequestProcessing();
  EXPECT_TRUE(client.IsRequestProcessingEnabled());
  Standard::StandardHttpRequest request(URI("http://h/"), HttpMethod::HTTP_GET);
  // No handler is set and processing is on again, so the request may go on.
  EXPECT_TRUE(client.ContinueRequest(request));
  request.SetContinueRequestHandler([](const HttpRequest*) { return false; });
  EXPECT_FALSE(client.ContinueRequest(request));
}

}  // namespace
