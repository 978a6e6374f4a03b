#include "quarry_service_support.h"

#include <curl/curl.h>

namespace QuarryTest {

LocalQuarryService::LocalQuarryService(const std::vector<std::string>& extraArgs) {
  std::vector<std::string> args = {QUARRY_FAKES_DIR "/quarry_service.py", "--access-key", kAccessKey,
                                   "--secret-key", kSecretKey, "--lifetime", "300"};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  m_process = std::make_unique<quarry_test::FakeProcess>(args);
}

LocalQuarryService::~LocalQuarryService() = default;

namespace {
size_t Collect(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}
}  // namespace

std::string LocalQuarryService::Requests() const {
  std::string body;
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "X-Crv-Target: Fake.Requests");
  curl_easy_setopt(curl, CURLOPT_URL, (Endpoint() + "/").c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "{}");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return body;
}

}  // namespace QuarryTest
