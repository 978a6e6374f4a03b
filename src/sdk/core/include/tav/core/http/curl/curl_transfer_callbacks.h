// The libcurl callbacks of one CurlHttpClient transfer and the per-transfer records they work on.
// They run on the thread inside curl_easy_perform; the records live on MakeRequest's stack.
//
// A callback goes on only while the request's continue handler and the client's request-processing
// switch allow it; otherwise it aborts the transfer (writer: 0, reader: CURL_READFUNC_ABORT, seeker:
// CURL_SEEKFUNC_FAIL).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <curl/curl.h>

#include <tav/core/http/http_client.h>
#include <tav/core/http/http_request.h>
#include <tav/core/http/http_response.h>
#include <tav/core/utils/ratelimiter/rate_limiter_interface.h>

namespace Tav {
namespace Http {

// The most bytes of one body that the trace keeps (TracedBody): far more than a log line shows (the
// driver's log writes the first 32766 bytes of a line's text), so that a log system that scrubs the
// line before it cuts it finds a secret standing across its cut whole.
inline constexpr size_t kTracedBodyBytes = 96 * 1024;

// The body of a transfer that libcurl's trace is reading (CurlDebugCallback): its bytes, as libcurl
// hands them over read by read, written as one line once the body has ended, so that no text in it
// (a secret a reply repeats, say) is cut across two lines.
struct TracedBody {
  int kind = -1;         // CURLINFO_DATA_IN or CURLINFO_DATA_OUT; -1: no body
  std::string kept;      // its first kTracedBodyBytes bytes
  uint64_t dropped = 0;  // the number of its bytes after those
};

struct TransferWriteContext {
  const HttpClient* client = nullptr;
  std::shared_ptr<HttpRequest> request;
  std::shared_ptr<HttpResponse> response;
  Utils::RateLimits::RateLimiterInterface* rateLimiter = nullptr;
  int64_t numBytesResponseReceived = 0;
  // Redirect guard: the handle (for the current URL and status), whether redirects are followed,
  // whether the request carries credentials, the Location of the current header block, and the
  // status of a redirect that was refused.
  CURL* handle = nullptr;
  bool followsRedirects = false;
  bool carriesCredentials = false;
  std::string location;
  long refusedRedirectCode = 0;
  std::string refusedRedirectTarget;
  // The body the trace is reading (CurlDebugCallback, WriteData, EndTracedBody).
  TracedBody tracedBody;
  // libcurl's trace is on for this transfer: WriteData keeps the reply's body for it, as libcurl hands
  // it over decoded (libcurl's own reads of it hold a chunked reply's framing).
  bool tracing = false;
};

struct TransferReadContext {
  const HttpClient* client = nullptr;
  CURL* handle = nullptr;
  Utils::RateLimits::RateLimiterInterface* rateLimiter = nullptr;
  std::shared_ptr<HttpRequest> request;
  bool chunkEnd = false;
};

size_t WriteData(char* data, size_t size, size_t count, void* userData);
size_t WriteHeader(char* data, size_t size, size_t count, void* userData);
size_t ReadBody(char* buffer, size_t size, size_t count, TransferReadContext* context, bool isStreaming);
size_t ReadBodyFunc(char* buffer, size_t size, size_t count, void* userData);
size_t ReadBodyStreaming(char* buffer, size_t size, size_t count, void* userData);
int SeekBody(void* userData, curl_off_t offset, int origin);
int CurlProgressCallback(void* userData, curl_off_t downloadTotal, curl_off_t downloadNow, curl_off_t uploadTotal,
                         curl_off_t uploadNow);
// userData: the TransferWriteContext (for the request's sensitive-body mark, and the body being traced).
// A body's reads are kept on the context and written as one line "(DataIn) <body>" (or "(DataOut)")
// when that body ends: at the next read of the other direction's body or of a header block, and at
// the end of the transfer (EndTracedBody). The request's body is kept here, as libcurl sends it; the
// reply's body by WriteData, as it receives it, decoded, so libcurl's own DataIn reads are dropped
// here (those of a chunked reply hold its chunks' size lines, which would cut a text standing across
// a chunk's end). libcurl's notes (Text) and the TLS records (SSLDataIn, SSLDataOut), which come
// between the reads of one body over TLS, end no body. A sensitive body's reads are not kept: each
// is written as its size and content type. Without a context each read is written as it comes.
int CurlDebugCallback(CURL* handle, curl_infotype type, char* data, size_t size, void* userData);
// Writes the body the trace is reading, if any, as one line, and forgets it: MakeRequest calls it once
// curl_easy_perform has returned, whatever the transfer's outcome. A body longer than kTracedBodyBytes
// is written "(DataIn) <n> bytes, the first <m>: <its first m bytes>", m as the log system's
// KeptBeforeCut answers for the kept bytes (fewer when their end may cut a word it stars).
void EndTracedBody(TransferWriteContext& context);

// "Text", "HeaderIn", "HeaderOut", "DataIn", "DataOut", "SSLDataIn", "SSLDataOut", else "Unknown".
// Takes the kind as an integer: any value, a kind this libcurl does not name included.
const char* CurlInfoTypeToString(int type);
// The header lines of a block with every secret header's value replaced by "[REDACTED]".
std::string RedactHeaderLines(const std::string& headerBlock);
// Whether a redirect from `fromUrl` to `location` (absolute or relative) may be followed: never
// from https to http, and for a request with credentials only to the same scheme, host and port.
bool MayFollowRedirect(const std::string& fromUrl, const std::string& location, bool carriesCredentials,
                       std::string* resolvedTarget);

}  // namespace Http
}  // namespace Tav
