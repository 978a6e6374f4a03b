// The endpoint rule set of a service client, case by case: a region, an endpoint override and the FIPS
// and dual-stack switches in a client configuration, resolved by the client's own endpoint provider.
//
//   quarry_test::ExpectEndpointRules<Endpoint::CorbelEndpointProvider>({
//       {"us-east-1", "", false, false, "https://corbel-access.us-east-1.corvane-cloud.com"},
//       {"", "", false, false, "Invalid Configuration: Missing Region"},
//   });
//
// Needs the SDK started (the providers read the partition table).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <tav/core/client/client_configuration.h>

namespace quarry_test {

struct EndpointRuleCase {
    const char *region;
    const char *endpoint; // the override, "" for none
    bool fips;
    bool dualStack;
    const char *expected; // the URL resolved, or the rule's error message
};

template <typename Provider> void ExpectEndpointRules(const std::vector<EndpointRuleCase> &cases) {
    for (const EndpointRuleCase &c : cases) {
        SCOPED_TRACE(std::string(c.region) + " " + c.endpoint + (c.fips ? " fips" : "") + (c.dualStack ? " dual" : ""));
        Tav::Client::ClientConfiguration configuration;
        configuration.region = c.region;
        configuration.endpointOverride = c.endpoint;
        configuration.useFIPS = c.fips;
        configuration.useDualStack = c.dualStack;
        Provider provider;
        provider.InitBuiltInParameters(configuration);
        const auto resolved = provider.ResolveEndpoint({});
        EXPECT_EQ(resolved.IsSuccess() ? resolved.GetResult().GetURL() : resolved.GetError().GetMessage(), c.expected);
    }
}

} // namespace quarry_test
