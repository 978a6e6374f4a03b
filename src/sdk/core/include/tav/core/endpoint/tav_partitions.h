// The partitions table given to the endpoint rules engine: the groups of regions with their DNS
// suffixes and capabilities, as one compact JSON text.
#pragma once

#include <cstddef>
#include <string>

namespace Tav {
namespace Endpoint {

struct TAVPartitions {
  static const char PartitionsBlob[];
  static const size_t PartitionsBlobStrLen;
  // The length with the terminating zero byte.
  static const size_t PartitionsBlobSize;
  static const char* GetPartitionsBlob() { return PartitionsBlob; }
};

// Whether `host` lies under one of the partitions' DNS suffixes (plain or dual-stack).
bool IsPartitionHost(const std::string& host);

}  // namespace Endpoint
}  // namespace Tav
