// Which endpoints a signed request may reach over plain HTTP: loopback addresses and loopback names.
#include <gtest/gtest.h>

#include <tav/core/client/client_with_async_template_methods.h>
#include <tav/core/http/uri.h>

namespace {

TEST(PlainHttpGuardTest, OnlyLoopbackHostsTakePlainHttp) {
  const struct {
    const char* uri;
    bool allowed;
  } cases[] = {
      {"http://localhost:8080/a", true},    {"http://LocalHost/", true},
      {"http://svc.localhost:8080/", true}, {"http://query-svc.LOCALHOST/", true},
      {"http://127.0.0.1/", true},          {"http://127.200.3.4:99/", true},
      {"http://[::1]:80/", true},           {"https://example.com/", true},  // not plain
      {"http://example.com/", false},       {"http://localhost.example.com/", false},
      {"http://evillocalhost/", false},     {"http://.localhost/", false},
      {"http://128.0.0.1/", false},         {"http://[::2]/", false},
  };
  for (const auto& c : cases) {
    // The result covers the whole URI, so an https address yields true even for a remote host.
    EXPECT_EQ(Tav::Client::IsPlainHttpAllowed(Tav::Http::URI(c.uri)), c.allowed) << c.uri;
  }
}

}  // namespace
