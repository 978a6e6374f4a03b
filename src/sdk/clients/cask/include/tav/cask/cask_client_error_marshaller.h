// The error marshaller of one object-store client: the object store's marshaller, except that a
// host that an error reply names for the retry (ExtractEndpoint) is passed on only when it lies
// under the client's configured endpoint or under the DNS suffix of the partition of the client's
// region, and only when the reply does not name another scheme than https. Any other host is
// dropped with a warning, so the retry goes to the request's own host.
#pragma once

#include <string>
#include <vector>

#include <tav/cask/cask_error_marshaller.h>

namespace Tav {
namespace Cask {

class CaskClientErrorMarshaller : public Client::CaskErrorMarshaller {
 public:
  // `endpointOverride`: the configured endpoint ("" none); `region`: the configured region.
  CaskClientErrorMarshaller(const std::string& endpointOverride, const std::string& region);

  std::string ExtractEndpoint(const Client::TAVError<Client::CoreErrors>& error) const override;

  // The host suffixes a retry host may lie under (each without a leading dot).
  const std::vector<std::string>& AllowedSuffixes() const { return m_suffixes; }
  // The DNS suffixes (plain and dual-stack) of the partition that holds `region`.
  static std::vector<std::string> PartitionSuffixes(const std::string& region);

 private:
  std::vector<std::string> m_suffixes;
};

}  // namespace Cask
}  // namespace Tav
