/*
 * Checks the signing of event-stream messages, where a signature feeds into the next one, and of
 * the request that opens the stream. The expected message signatures come from a Python script
 * that recomputes the chain from the same inputs, so secret, region, service, date, seed and
 * payloads must agree on both sides. The caller holds the chain in a string passed by reference,
 * which the signer reads as the prior signature and overwrites with the new one. A counter of key
 * derivations shows when the signing key is reused and when it is made anew.
 */
#include <gtest/gtest.h>

#include <tav/core/auth/signer/tav_auth_event_stream_v4_signer.h>
#include <tav/core/http/standard/standard_http_request.h>
#include <tav/core/utils/hashing_utils.h>
#include <tav/core/utils/json/json_serializer.h>

#include "auth_test_support.h"

using Tav::Client::TAVAuthEventStreamV4Signer;
using Tav::Utils::Event::Message;

namespace {

// Message signatures recomputed from the algorithm: for each payload, the string to sign is the
// event algorithm line, the date, the scope, the prior signature, the hash of the 15-byte ":date"
// header and the payload hash; the key is the SigV4 key of the day.
const char kReference[] = R"PY(
import hashlib, hmac, json, struct, sys
spec = json.load(open(sys.argv[1]))
def hm(key, data):
    return hmac.new(key, data if isinstance(data, bytes) else data.encode(), hashlib.sha256).digest()
date, day, millis = spec['date'], spec['date'][:8], spec['millis']
key = hm(('TAV4' + spec['secret']).encode(), day)
for part in (spec['region'], spec['service'], 'tav4_request'):
    key = hm(key, part)
prior = spec['seed']
out = []
header = bytes([5]) + b':date' + bytes([8]) + struct.pack('>q', millis)
for payload in spec['payloads']:
    s = ('TAV4-HMAC-SHA256-PAYLOAD\n' + date + '\n' + day + '/' + spec['region'] + '/' + spec['service'] +
         '/tav4_request\n' + prior + '\n' + hashlib.sha256(header).hexdigest() + '\n')
    if payload:
        s += hashlib.sha256(payload.encode()).hexdigest()
    prior = hmac.new(key, s.encode(), hashlib.sha256).hexdigest()
    out.append(prior)
print(json.dumps({'signatures': out}))
)PY";

// Includes a session token, which the request test expects to find in its own header. The secret
// defaults to the value that the reference script is given.
std::shared_ptr<Tav::Auth::TAVCredentialsProvider> Keys(const std::string& secret = "SECRETKEY") {
  return std::make_shared<Tav::Auth::SimpleTAVCredentialsProvider>("AKID", secret, "TOKEN");
}

class EventStreamSignerTest : public ::testing::Test {
 protected:
  TavTest::FixedClock m_clock{TavTest::kFixedMillis};
  TavTest::ScratchDir m_dir;
};

TEST_F(EventStreamSignerTest, ChainedMessagesMatchReference) {
  TAVAuthEventStreamV4Signer signer(Keys(), "quarry", "us-east-2");
  // Seeds the chain. The script starts from the same text, and a different seed would change all
  // three signatures.
  std::string prior = "seedsignature";
  Message first;
  first.WriteEventPayload(std::string("first chunk"));
  Message second;
  second.WriteEventPayload(std::string("second chunk"));
  // Has neither payload nor headers. It is still signed and moves the chain on, with a log
  // message.
  Message empty;
  {
    TavTest::ScopedCapture log;
    ASSERT_TRUE(signer.SignEventMessage(first, prior));
    // Kept to show that the second call really overwrites the prior signature.
    const std::string afterFirst = prior;
    ASSERT_TRUE(signer.SignEventMessage(second, prior));
    EXPECT_NE(afterFirst, prior);
    ASSERT_TRUE(signer.SignEventMessage(empty, prior));
    EXPECT_TRUE(log->Contains("Attempting to sign an empty message (no payload and no headers)."));
  }

  // The script's input has to mirror the messages above in content and order. The date is the
  // fixed time in text form, and its first eight characters give the day used for the key and the
  // scope.
  Tav::Utils::Json::JsonValue spec;
  Tav::Utils::Array<std::string> payloads(3);
  payloads[0] = "first chunk";
  payloads[1] = "second chunk";
  // For an empty payload the script adds no payload hash at all, so the string to sign ends after
  // the header hash. Hashing the empty text instead would give another signature.
  payloads[2] = "";
  spec.WithString("secret", "SECRETKEY")
      .WithString("region", "us-east-2")
      .WithString("service", "quarry")
      .WithString("date", "20260304T050607Z")
      .WithInt64("millis", TavTest::kFixedMillis)
      .WithString("seed", "seedsignature")
      .WithArray("payloads", payloads);
  const Tav::Utils::Json::JsonValue expected(TavTest::RunPython(kReference, spec.View().WriteCompact(), m_dir));
  const auto signatures = expected.View().GetArray("signatures");
  ASSERT_EQ(3u, signatures.GetLength());
  // The last signature depends on the two before it, so this one comparison covers the whole
  // chain.
  EXPECT_EQ(signatures[2].AsString(), prior);
  const auto& headers = second.GetEventHeaders();
  ASSERT_EQ(1u, headers.count(":chunk-signature"));
  // The header carries the signature as raw bytes while the chain string holds it in hex, so it is
  // encoded before the comparison.
  EXPECT_EQ(signatures[1].AsString(),
            Tav::Utils::HashingUtils::HexEncode(headers.at(":chunk-signature").GetEventHeaderValueAsBytebuf()));
  EXPECT_EQ(TavTest::kFixedMillis, headers.at(":date").GetEventHeaderValueAsTimestamp());
  // One key for the whole day and secret.
  EXPECT_EQ(1u, signer.KeyDerivationCount());
}

TEST_F(EventStreamSignerTest, ExistingHeadersStayAndKeyFollowsTheDay) {
  TAVAuthEventStreamV4Signer signer(Keys(), "quarry", "us-east-2");
  Message message;
  message.WriteEventPayload(std::string("x"));
  // A date already in the message, 5 ms after the epoch, must not be replaced by the clock's time.
  message.InsertEventHeader(":date", Tav::Utils::Event::EventHeaderValue(
                                         int64_t(5), Tav::Utils::Event::EventHeaderValue::EventHeaderType::TIMESTAMP));
  std::string prior;
  ASSERT_TRUE(signer.SignEventMessage(message, prior));
  EXPECT_EQ(5, message.GetEventHeaders().at(":date").GetEventHeaderValueAsTimestamp());
  EXPECT_EQ(1u, signer.KeyDerivationCount());
  // One full day moves the clock from March 4 to March 5. The signing key is bound to the day, so
  // the next message needs a second derivation.
  m_clock.Advance(24LL * 3600 * 1000);
  Message next;
  ASSERT_TRUE(signer.SignEventMessage(next, prior));
  EXPECT_EQ(2u, signer.KeyDerivationCount());
}

TEST_F(EventStreamSignerTest, RequestCarriesStreamingMarker) {
  TavTest::ScopedCapture log;
  Tav::Http::Standard::StandardHttpRequest request("https://quarry.tav/stream", Tav::Http::HttpMethod::HTTP_POST);
  request.SetHeaderValue("user-agent", "ua");
  TAVAuthEventStreamV4Signer signer(Keys(), "quarry", "us-east-2");
  // The body is not hashed for a stream; a fixed marker takes the place of its hash in the header
  // and in the canonical request.
  ASSERT_TRUE(signer.SignRequest(request, false));
  EXPECT_EQ("STREAMING-TAV4-HMAC-SHA256-EVENTS", request.GetHeaderValue("x-crv-content-sha256"));
  EXPECT_EQ("TOKEN", request.GetHeaderValue("x-crv-security-token"));
  // The signed headers are in alphabetical order and leave out user-agent, although the request
  // carries it.
  EXPECT_NE(std::string::npos,
            request.GetHeaderValue("authorization")
                .find("SignedHeaders=host;x-crv-content-sha256;x-crv-date;x-crv-security-token, Signature="));
  bool canonicalEndsWithMarker = false;
  for (const std::string& line : log->Lines()) {
    // The canonical request is visible only through the log, so the marker is looked for there, on
    // a line of its own.
    if (line.find("Canonical Request String: ") != std::string::npos) {
      canonicalEndsWithMarker = line.find("\nSTREAMING-TAV4-HMAC-SHA256-EVENTS") != std::string::npos;
    }
    // A session token written out among the canonical headers would be followed by a line break,
    // so this catches it if it reaches the log.
    EXPECT_EQ(std::string::npos, line.find("TOKEN\n")) << line;
  }
  EXPECT_TRUE(canonicalEndsWithMarker);
  // A stream cannot be presigned, with or without region and service.
  EXPECT_FALSE(signer.PresignRequest(request, 60));
  EXPECT_FALSE(signer.PresignRequest(request, "r", 60));
  EXPECT_FALSE(signer.PresignRequest(request, "r", "s", 60));
  // The names are given in mixed case, so the exclusion must not depend on the lower-case form.
  EXPECT_FALSE(signer.ShouldSignHeader("User-Agent"));
  EXPECT_FALSE(signer.ShouldSignHeader("X-Crvn-Trace-Id"));
  EXPECT_STREQ("EventStreamSignatureV4", signer.GetName());
}

}  // namespace
