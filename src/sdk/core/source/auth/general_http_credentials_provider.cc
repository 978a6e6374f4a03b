/*
 * Fetches credentials over HTTP from a container endpoint and caches them until they are due for
 * renewal. At construction a check function decides whether the configured URI may be used; if it
 * refuses, no client is made and the provider stays invalid. The supplied check accepts relative
 * paths, HTTPS, and plain HTTP to a short list of local hosts, asking a replaceable resolver about
 * other names. Afterwards GetTAVCredentials drives everything: it refreshes if needed under the
 * reload lock, then copies the cached credentials out.
 */
#include <tav/core/auth/general_http_credentials_provider.h>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <arpa/inet.h>

#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include <tav/core/auth/auth_clock.h>
#include <tav/core/http/uri.h>
#include <tav/core/internal/keel_credentials_client.h>
#include <tav/core/utils/json/json_serializer.h>
#include <tav/core/utils/logging/log_macros.h>
#include <tav/core/utils/memory/never_destroyed.h>
#include <tav/core/utils/string_utils.h>

#include "../utils/stream/cloexec_file_stream.h"

namespace Tav {
namespace Auth {

const char TAV_KEEL_CONTAINER_HOST[] = "169.254.170.2";
const char TAV_CORRAL_CONTAINER_HOST[] = "169.254.170.23";
const char TAV_CORRAL_CONTAINER_HOST_IPV6[] = "fd00:7a5:c0::23";

namespace {

const char GEN_HTTP_LOG_TAG[] = "GeneralHTTPCredentialsProvider";
// Credentials with less than this time left are fetched again, so that callers are not handed ones
// about to lapse.
constexpr int64_t kExpirationGraceMs = 5000;

// The system resolver on a thread of its own; the completion owns what it needs.
bool SystemResolve(const std::string& host,
                   const std::function<void(bool, const std::vector<std::string>&)>& completion) {
  std::string name = host;
  // getaddrinfo takes IPv6 literals without brackets: "[::1]" is looked up as "::1".
  if (name.size() > 1 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  try {
    // Both captures are copies because the detached thread can outlive this call and the caller's
    // wait.
    std::thread([name, completion] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* result = nullptr;
      std::vector<std::string> addresses;
      const bool ok = getaddrinfo(name.c_str(), nullptr, &hints, &result) == 0;
      for (addrinfo* it = result; ok && it != nullptr; it = it->ai_next) {
        char text[INET6_ADDRSTRLEN] = {0};
        if (it->ai_family == AF_INET) {
          inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ai_addr)->sin_addr, text, sizeof(text));
        } else if (it->ai_family == AF_INET6) {
          inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(it->ai_addr)->sin6_addr, text, sizeof(text));
        } else {
          continue;
        }
        addresses.emplace_back(text);
      }
      if (result) freeaddrinfo(result);
      // Also called when the lookup failed, with an empty list, so the waiter gets its refusal
      // without sitting out the timeout.
      completion(ok, addresses);
    }).detach();
  } catch (const std::exception&) {
    // std::thread throws if no thread can be started; the completion is then not called, and false
    // tells the caller not to wait.
    return false;
  }
  return true;
}

// Guards the resolver slot against replacement while it is being copied.
std::mutex g_resolverMutex;
HostResolver& ResolverSlot() {
  static Utils::NeverDestroyed<HostResolver> resolver(SystemResolve);
  return *resolver;
}

// Compares text and resolves nothing, so a host name fails here. It serves both the URI's own host
// and the addresses a resolver returns.
bool IsAllowedIp(const std::string& host) {
  auto unbracketed = [](const std::string& h) {
    return h.size() > 1 && h.front() == '[' && h.back() == ']' ? h.substr(1, h.size() - 2) : h;
  };
  if (host == TAV_KEEL_CONTAINER_HOST || host == TAV_CORRAL_CONTAINER_HOST ||
      unbracketed(host) == TAV_CORRAL_CONTAINER_HOST_IPV6) {
    return true;
  }
  constexpr std::string_view kLoopbackPrefix = "127.0.0.";
  if (host.size() >= 9 && host.size() <= 11 && host.compare(0, kLoopbackPrefix.size(), kLoopbackPrefix) == 0) {
    const std::string last = host.substr(kLoopbackPrefix.size());
    bool digits = true;
    for (char c : last) digits = digits && c >= '0' && c <= '9';
    // The digit test must come first: std::stoi throws on text that does not start with a number.
    if (digits && std::stoi(last) < 256) return true;
    TAV_LOGSTREAM_WARN(
        GEN_HTTP_LOG_TAG,
        "Can't use General HTTP Provider: TAV_CONTAINER_CREDENTIALS_FULL_URI ip address is malformed: " << host);
    return false;
  }
  const std::string bare = unbracketed(host);
  return bare == "::1" || bare == "0:0:0:0:0:0:0:1";
}

// What the resolver's completion writes; shared with it so that a late answer finds it alive.
struct ResolutionState {
  std::mutex mutex;
  std::condition_variable condition;
  // Tells a refusal apart from no answer yet; the wait ends on this flag, not on allowed.
  bool given = false;
  bool allowed = false;
};

}  // namespace

// An empty function restores the system resolver.
void SetGeneralHttpHostResolver(const HostResolver& resolver) {
  std::lock_guard<std::mutex> lock(g_resolverMutex);
  ResolverSlot() = resolver ? resolver : HostResolver(SystemResolve);
}

// The tests run from cheap to costly, and a name lookup comes last. A non-empty relative URI
// settles the result by itself, and the absolute one is then ignored.
bool GeneralHTTPCredentialsProvider::ShouldCreateGeneralHTTPProvider(const std::string& relativeUri,
                                                                     const std::string& absoluteUri,
                                                                     const std::string& authToken) {
  if (authToken.find("\r\n") != std::string::npos) {
    TAV_LOG_WARN(GEN_HTTP_LOG_TAG,
                 "Can't use General HTTP Provider: TAV_CONTAINER_AUTHORIZATION_TOKEN env value contains invalid "
                 "characters (\\r\\n)");
    return false;
  }
  if (!relativeUri.empty()) {
    if (relativeUri[0] == '/') return true;
    TAV_LOG_WARN(GEN_HTTP_LOG_TAG,
                 "Can't use General HTTP Provider: TAV_CONTAINER_CREDENTIALS_RELATIVE_URI does not begin with /");
    return false;
  }
  if (absoluteUri.empty()) return false;
  if (Utils::StringUtils::ToLower(absoluteUri.c_str()).compare(0, 8, "https://") == 0) return true;
  const Http::URI uri(absoluteUri);
  const std::string host = uri.GetAuthority();
  if (IsAllowedIp(host)) return true;

  HostResolver resolver;
  {
    std::lock_guard<std::mutex> lock(g_resolverMutex);
    // The resolver is copied so that the lock is not held during the call; a resolver that itself
    // sets a new one would otherwise deadlock.
    resolver = ResolverSlot();
  }
  auto state = std::make_shared<ResolutionState>();
  // The state is captured by value, which keeps it alive for an answer arriving after the wait has
  // given up.
  const bool asked = resolver && resolver(host, [state](bool success, const std::vector<std::string>& addresses) {
                       bool allowed = success && !addresses.empty();
                       for (const std::string& address : addresses) allowed = allowed && IsAllowedIp(address);
                       std::lock_guard<std::mutex> lock(state->mutex);
                       state->allowed = allowed;
                       state->given = true;
                       state->condition.notify_all();
                     });
  if (asked) {
    std::unique_lock<std::mutex> lock(state->mutex);
    // Blocks for up to one second. The predicate also covers a resolver that answered before the
    // wait began, whose notification would otherwise be missed.
    state->condition.wait_for(lock, std::chrono::milliseconds(1000), [&] { return state->given; });
    if (state->given && state->allowed) return true;
  }
  TAV_LOGSTREAM_WARN(GEN_HTTP_LOG_TAG,
                     "Can't use General HTTP Provider: TAV_CONTAINER_CREDENTIALS_FULL_URI is not HTTPS and is not "
                     "within loop back CIDR: "
                         << host);
  return false;
}

GeneralHTTPCredentialsProvider::GeneralHTTPCredentialsProvider(const std::string& relativeUri,
                                                               const std::string& absoluteUri,
                                                               const std::string& authToken,
                                                               const std::string& authTokenFilePath,
                                                               int64_t refreshRateMs, ShouldCreateFunc shouldCreateFunc)
    : m_authTokenFilePath(authTokenFilePath), m_loadFrequencyMs(refreshRateMs) {
  // Returning early leaves the client null, which IsValid reports and Reload checks for.
  if (!shouldCreateFunc || !shouldCreateFunc(relativeUri, absoluteUri, authToken)) return;
  TAV_LOGSTREAM_INFO(GEN_HTTP_LOG_TAG, "Creating GeneralHTTPCredentialsProvider with refresh rate " << refreshRateMs);
  if (!relativeUri.empty()) {
    m_ecsCredentialsClient = std::make_shared<Internal::KeelCredentialsClient>(
        relativeUri.c_str(), TAV_KEEL_CONTAINER_HOST, authToken.c_str());
  } else if (!absoluteUri.empty()) {
    m_ecsCredentialsClient =
        std::make_shared<Internal::KeelCredentialsClient>("", absoluteUri.c_str(), authToken.c_str());
  }
}

// No URI check runs here, and no token file is set, so Reload leaves the client's token as it is.
GeneralHTTPCredentialsProvider::GeneralHTTPCredentialsProvider(
    const std::shared_ptr<Internal::KeelCredentialsClient>& client, int64_t refreshRateMs)
    : m_ecsCredentialsClient(client), m_loadFrequencyMs(refreshRateMs) {
  TAV_LOGSTREAM_INFO(GEN_HTTP_LOG_TAG,
                     "Creating GeneralHTTPCredentialsProvider with a pre-allocated client " << refreshRateMs);
}

bool GeneralHTTPCredentialsProvider::IsValid() const {
  if (!m_ecsCredentialsClient) return false;
  return m_authTokenFilePath.empty() || !LoadTokenFromFile().empty();
}

// An empty result stands for an unopenable file, a refused token and an empty file alike.
std::string GeneralHTTPCredentialsProvider::LoadTokenFromFile() const {
  Utils::Internal::CloseOnExecIFStream in(m_authTokenFilePath, std::ios_base::in);
  if (!in.good()) {
    TAV_LOG_ERROR(GEN_HTTP_LOG_TAG, "Unable to retrieve credentials: failed to open Auth Token file .");
    return std::string();
  }
  std::ostringstream content;
  content << in.rdbuf();
  const std::string token = content.str();
  if (token.find("\r\n") != std::string::npos) {
    TAV_LOG_ERROR(GEN_HTTP_LOG_TAG,
                  "Unable to retrieve credentials: file in TAV_CONTAINER_AUTHORIZATION_TOKEN_FILE contains invalid "
                  "characters (\\r\\n)");
    return std::string();
  }
  return token;
}

bool GeneralHTTPCredentialsProvider::ExpiresSoon() const {
  // The difference is signed, so credentials already expired give a negative count and pass the
  // test too.
  return (m_credentials.GetExpiration() - Clock::Now()).count() < kExpirationGraceMs;
}

void GeneralHTTPCredentialsProvider::RefreshIfExpired() {
  TAV_LOG_DEBUG(GEN_HTTP_LOG_TAG, "Checking if latest credential pull has expired.");
  Utils::Threading::ReaderLockGuard guard(m_reloadLock);
  // The usual path: callers with fresh credentials share the read lock and do not block each
  // other.
  if (!m_credentials.IsEmpty() && !IsTimeToRefresh(m_loadFrequencyMs) && !ExpiresSoon()) return;
  guard.UpgradeToWriterLock();
  // The upgrade lets go of the lock in between, so another thread may have reloaded already;
  // without this second test each waiting thread would fetch again.
  if (!m_credentials.IsEmpty() && !IsTimeToRefresh(m_loadFrequencyMs) && !ExpiresSoon()) return;
  Reload();
}

// Expects the writer lock to be held, as RefreshIfExpired does, because it writes m_credentials
// field by field. The early returns leave the previous credentials in place.
void GeneralHTTPCredentialsProvider::Reload() {
  TAV_LOG_INFO(GEN_HTTP_LOG_TAG,
               "Credentials have expired or will expire, attempting to re-pull from Keel Warden "
               "Service.");
  if (!m_ecsCredentialsClient) {
    TAV_LOG_ERROR(GEN_HTTP_LOG_TAG, "Unable to retrieve credentials: Keel Credentials client is not initialized.");
    return;
  }
  // Header values are trimmed, so a token file's final line break is not sent.
  if (!m_authTokenFilePath.empty()) {
    // The file is read again on each reload, so a token replaced on disk is picked up.
    m_ecsCredentialsClient->SetToken(Utils::StringUtils::Trim(LoadTokenFromFile().c_str()));
  }
  const std::string document = m_ecsCredentialsClient->GetKeelCredentials();
  if (document.empty()) return;
  const Utils::Json::JsonValue json(document);
  if (!json.WasParseSuccessful()) {
    TAV_LOG_ERROR(GEN_HTTP_LOG_TAG, "Failed to parse output from KeelCredentialService.");
    return;
  }
  const Utils::Json::JsonView view = json.View();
  const std::string accessKey = view.GetString("AccessKeyId");
  TAV_LOGSTREAM_DEBUG(GEN_HTTP_LOG_TAG,
                      "Successfully pulled credentials from metadata service with access key " << accessKey);
  m_credentials.SetAccessKeyId(accessKey);
  m_credentials.SetSecretKey(view.GetString("SecretAccessKey"));
  m_credentials.SetSessionToken(view.GetString("Token"));
  m_credentials.SetExpiration(Utils::DateTime(view.GetString("Expiration"), Utils::DateFormat::ISO_8601));
  // Reached only after a parsed answer has been stored; failed attempts do not get this far.
  TAVCredentialsProvider::Reload();
}

TAVCredentials GeneralHTTPCredentialsProvider::GetTAVCredentials() {
  RefreshIfExpired();
  // RefreshIfExpired has released its own guard by now, which matters as the lock is not
  // recursive. The result is copied under the read lock, so a reload cannot mix old and new
  // fields; after a failed refresh it holds the earlier, possibly empty, credentials.
  Utils::Threading::ReaderLockGuard guard(m_reloadLock);
  return m_credentials;
}

}  // namespace Auth
}  // namespace Tav
