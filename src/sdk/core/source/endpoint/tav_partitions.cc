/*
 * Holds the partitions table that the rule engine receives beside each rule set, and tells whether
 * a host lies under one of the table's DNS suffixes. The JSON text and the suffix list are
 * separate data with nothing to derive one from the other, so a change to a partition's suffixes
 * has to be made in both. The blob's two lengths are constants as well and must follow any edit of
 * the text.
 */
#include <tav/core/endpoint/tav_partitions.h>

namespace Tav {
namespace Endpoint {

// Adjacent literals join into one JSON string, so a line may break in the middle of a word.
// Backslashes pass through two layers of escaping: four in the source are two in the JSON and one
// in the regular expression. The patterns keep partitions apart: us-gov-west-1 does not match the
// first one, because \w+ cannot cross the hyphen after gov. Where supportsDualStack is false, both
// suffixes are the same.
const char TAVPartitions::PartitionsBlob[] =
    "{\"partitions\":[{\"id\":\"tav\",\"outputs\":{\"dnsSuffix\":\"corvane-cloud.com\",\"dualStackDnsSuff"
    "ix\":\"api.corvane-cloud.com\",\"implicitGlobalRegion\":\"us-east-1\",\"name\":\"tav\",\"supportsDua"
    "lStack\":true,\"supportsFIPS\":true},\"regionRegex\":\"^(us|eu|ap|sa|ca|me|af|il)\\\\-\\\\w+\\\\-\\\\d"
    "+$\",\"regions\":{\"af-south-1\":{},\"ap-east-1\":{},\"ap-northeast-1\":{},\"ap-northeast-2\":{},\"a"
    "p-northeast-3\":{},\"ap-south-1\":{},\"ap-south-2\":{},\"ap-southeast-1\":{},\"ap-southeast-2\":{},\""
    "ap-southeast-3\":{},\"ap-southeast-4\":{},\"tav-global\":{},\"ca-central-1\":{},\"ca-west-1\":{},\"e"
    "u-central-1\":{},\"eu-central-2\":{},\"eu-north-1\":{},\"eu-south-1\":{},\"eu-south-2\":{},\"eu-west"
    "-1\":{},\"eu-west-2\":{},\"eu-west-3\":{},\"il-central-1\":{},\"me-central-1\":{},\"me-south-1\":{},"
    "\"sa-east-1\":{},\"us-east-1\":{},\"us-east-2\":{},\"us-west-1\":{},\"us-west-2\":{}}},{\"id\":\"tav"
    "-cn\",\"outputs\":{\"dnsSuffix\":\"corvane-cloud.com.cn\",\"dualStackDnsSuffix\":\"api.corvane-cloud"
    ".com.cn\",\"implicitGlobalRegion\":\"cn-northwest-1\",\"name\":\"tav-cn\",\"supportsDualStack\":true"
    ",\"supportsFIPS\":true},\"regionRegex\":\"^cn\\\\-\\\\w+\\\\-\\\\d+$\",\"regions\":{\"tav-cn-global\""
    ":{},\"cn-north-1\":{},\"cn-northwest-1\":{}}},{\"id\":\"tav-us-gov\",\"outputs\":{\"dnsSuffix\":\"co"
    "rvane-cloud.com\",\"dualStackDnsSuffix\":\"api.corvane-cloud.com\",\"implicitGlobalRegion\":\"us-gov"
    "-west-1\",\"name\":\"tav-us-gov\",\"supportsDualStack\":true,\"supportsFIPS\":true},\"regionRegex\":"
    "\"^us\\\\-gov\\\\-\\\\w+\\\\-\\\\d+$\",\"regions\":{\"tav-us-gov-global\":{},\"us-gov-east-1\":{},\""
    "us-gov-west-1\":{}}},{\"id\":\"tav-iso\",\"outputs\":{\"dnsSuffix\":\"iso.corvane-cloud.net\",\"dual"
    "StackDnsSuffix\":\"iso.corvane-cloud.net\",\"implicitGlobalRegion\":\"us-iso-east-1\",\"name\":\"tav"
    "-iso\",\"supportsDualStack\":false,\"supportsFIPS\":true},\"regionRegex\":\"^us\\\\-iso\\\\-\\\\w+\\\\-"
    "\\\\d+$\",\"regions\":{\"tav-iso-global\":{},\"us-iso-east-1\":{},\"us-iso-west-1\":{}}},{\"id\":\"t"
    "av-iso-b\",\"outputs\":{\"dnsSuffix\":\"isob.corvane-cloud.net\",\"dualStackDnsSuffix\":\"isob.corva"
    "ne-cloud.net\",\"implicitGlobalRegion\":\"us-isob-east-1\",\"name\":\"tav-iso-b\",\"supportsDualStac"
    "k\":false,\"supportsFIPS\":true},\"regionRegex\":\"^us\\\\-isob\\\\-\\\\w+\\\\-\\\\d+$\",\"regions\""
    ":{\"tav-iso-b-global\":{},\"us-isob-east-1\":{}}},{\"id\":\"tav-iso-e\",\"outputs\":{\"dnsSuffix\":\""
    "isoe.corvane-cloud.net\",\"dualStackDnsSuffix\":\"isoe.corvane-cloud.net\",\"implicitGlobalRegion\":"
    "\"eu-isoe-west-1\",\"name\":\"tav-iso-e\",\"supportsDualStack\":false,\"supportsFIPS\":true},\"regio"
    "nRegex\":\"^eu\\\\-isoe\\\\-\\\\w+\\\\-\\\\d+$\",\"regions\":{}},{\"id\":\"tav-iso-f\",\"outputs\":{"
    "\"dnsSuffix\":\"isof.corvane-cloud.net\",\"dualStackDnsSuffix\":\"isof.corvane-cloud.net\",\"implici"
    "tGlobalRegion\":\"us-isof-south-1\",\"name\":\"tav-iso-f\",\"supportsDualStack\":false,\"supportsFIP"
    "S\":true},\"regionRegex\":\"^us\\\\-isof\\\\-\\\\w+\\\\-\\\\d+$\",\"regions\":{}}],\"version\":\"1.1"
    "\"}";
// Plain numbers, not computed from the array. The second is one greater, leaving room for the
// terminating null character.
const size_t TAVPartitions::PartitionsBlobStrLen = 2633;
const size_t TAVPartitions::PartitionsBlobSize = 2634;

namespace {
// Every DNS suffix (plain and dual-stack) of the table above.
const char* const kSuffixes[] = {"api.corvane-cloud.com",  "api.corvane-cloud.com.cn", "corvane-cloud.com",
                                 "corvane-cloud.com.cn",   "iso.corvane-cloud.net",    "isob.corvane-cloud.net",
                                 "isoe.corvane-cloud.net", "isof.corvane-cloud.net"};
}  // namespace

// The comparison is exact, so a host in upper case or with a port or trailing dot after the suffix
// does not match. The order of the list has no effect on the result, since one hit is enough.
bool IsPartitionHost(const std::string& host) {
  for (const char* suffix : kSuffixes) {
    // The leading dot makes the match start at a label boundary: a name that merely ends in the
    // same letters, with no dot before them, is refused.
    const std::string dotted = std::string(".") + suffix;
    // Strictly longer, so the bare suffix with a dot in front is not a host, and the subtraction
    // cannot wrap around.
    if (host.size() > dotted.size() && host.compare(host.size() - dotted.size(), dotted.size(), dotted) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace Endpoint
}  // namespace Tav
