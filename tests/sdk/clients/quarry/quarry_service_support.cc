/*
 * Launches the Python service with fixed test keys and talks to it through HTTP posts. One path
 * serves each post, and the X-Crv-Target header selects the operation.
 */
#include "quarry_service_support.h"

#include <curl/curl.h>

namespace QuarryTest {

LocalQuarryService::LocalQuarryService(const std::vector<std::string>& extraArgs) {
  std::vector<std::string> args = {QUARRY_FAKES_DIR "/quarry_service.py",
                                   "--access-key",
                                   kAccessKey,
                                   "--secret-key",
                                   kSecretKey,
                                   "--lifetime",
                                   "300"};
  // Extra arguments come after the fixed ones, so the script sees them last.
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  m_process = std::make_unique<quarry_test::FakeProcess>(args);
}

LocalQuarryService::~LocalQuarryService() = default;

std::string LocalQuarryService::Requests(const std::string& method) const {
  // The name goes into the JSON unescaped, so pass a plain operation name without quotes or
  // backslashes.
  return m_process->Post("/", method.empty() ? "{}" : "{\"method\": \"" + method + "\"}",
                         "X-Crv-Target: Fake.Requests");
}

void LocalQuarryService::Clear() const { m_process->Post("/", "{}", "X-Crv-Target: Fake.Clear"); }

}  // namespace QuarryTest
