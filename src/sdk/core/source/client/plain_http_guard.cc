// Which endpoints a signed request may reach over plain HTTP.
#include <arpa/inet.h>

#include <string>
#include <string_view>

#include <tav/core/client/client_with_async_template_methods.h>
#include <tav/core/utils/string_utils.h>

namespace Tav {
namespace Client {

bool IsPlainHttpAllowed(const Http::URI& uri) {
  if (uri.GetScheme() != Http::Scheme::HTTP) return true;
  std::string host = Utils::StringUtils::ToLower(uri.GetAuthority().c_str());
  // Names under "localhost" are loopback names; libcurl answers them with the loopback addresses
  // itself and never asks a resolver.
  constexpr std::string_view kLocalhostSuffix = ".localhost";
  if (host == "localhost" ||
      (host.size() > kLocalhostSuffix.size() &&
       host.compare(host.size() - kLocalhostSuffix.size(), std::string::npos, kLocalhostSuffix) == 0)) {
    return true;
  }
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

}  // namespace Client
}  // namespace Tav
