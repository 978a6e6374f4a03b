/*
 * Feeds a libcurl transfer from a request's body stream and writes what comes back into the
 * response, deciding at each redirect whether libcurl may follow it. The write callbacks share one
 * context and the read, seek and progress callbacks another, so flags set in one call steer later
 * ones: a sent final chunk, a refused redirect, the body being traced. An abort is signalled
 * through return values, which libcurl turns into an error code for the caller of the transfer.
 * Trace output is gathered per body and logged when the direction changes, a header block arrives
 * or the transfer ends, with secret headers and sensitive bodies withheld.
 */
#include <tav/core/http/curl/curl_transfer_callbacks.h>

#include <algorithm>
#include <cstring>
#include <ios>
#include <string>
#include <string_view>

#include <tav/core/utils/hashing_utils.h>
#include <tav/core/utils/logging/log_macros.h>
#include <tav/core/utils/string_utils.h>

namespace Tav {
namespace Http {

namespace {

const char kLogTag[] = "CurlHttpClient";
const char kCurlLogTag[] = "CURL";

// Polled by the write, read and seek callbacks, so a request's own cancellation or a client-wide
// stop takes effect at the next callback and not only at the end of the transfer.
bool MayGoOn(const HttpClient* client, const HttpRequest& request) {
  return client->ContinueRequest(request) && client->IsRequestProcessingEnabled();
}

int Flag(bool value) { return value ? 1 : 0; }

// The parts of a URL that decide its origin, with the scheme's default port filled in.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  // The whole URL as libcurl writes it back; it is reported as the redirect target and takes no
  // part in the origin comparison.
  std::string url;
};

// Leaves `origin` untouched on failure. The && chain stops at the first part that cannot be read,
// so later pointers stay null, which curl_free accepts; the strings belong to libcurl's allocator
// and are freed on both paths.
bool ParseOrigin(CURLU* url, Origin* origin) {
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  char* full = nullptr;
  bool ok = curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
            curl_url_get(url, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK &&
            curl_url_get(url, CURLUPART_URL, &full, 0) == CURLUE_OK;
  if (ok) {
    origin->scheme = Utils::StringUtils::ToLower(scheme);
    origin->host = Utils::StringUtils::ToLower(host);
    origin->port = port;
    origin->url = full;
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_free(full);
  return ok;
}

}  // namespace

// Takes an int, not a curl_infotype, so that a kind outside the enumeration can be passed in and
// reach the default.
const char* CurlInfoTypeToString(int type) {
  switch (type) {
    case CURLINFO_TEXT: return "Text";
    case CURLINFO_HEADER_IN: return "HeaderIn";
    case CURLINFO_HEADER_OUT: return "HeaderOut";
    case CURLINFO_DATA_IN: return "DataIn";
    case CURLINFO_DATA_OUT: return "DataOut";
    case CURLINFO_SSL_DATA_IN: return "SSLDataIn";
    case CURLINFO_SSL_DATA_OUT: return "SSLDataOut";
    default: return "Unknown";
  }
}

// Works line by line on a block or a single header line. A last line without a newline is handled
// too, and no line is dropped.
std::string RedactHeaderLines(const std::string& headerBlock) {
  std::string out;
  out.reserve(headerBlock.size());
  size_t start = 0;
  while (start < headerBlock.size()) {
    size_t end = headerBlock.find('\n', start);
    // `end` is one past the newline, so each line keeps its own terminator and the next one starts
    // right after it.
    end = end == std::string::npos ? headerBlock.size() : end + 1;
    const std::string line = headerBlock.substr(start, end - start);
    const size_t colon = line.find(':');
    if (colon != std::string::npos && IsSecretHeaderName(Utils::StringUtils::Trim(line.substr(0, colon).c_str()))) {
      // For a secret name N, "N: abc\r\n" becomes "N: [REDACTED]\r\n": the value is cut after the
      // first colon, and the line ending cut with it is put back in the form it had.
      out.append(line, 0, colon + 1).append(" [REDACTED]");
      if (!line.empty() && line.back() == '\n') {
        out.append(line.size() >= 2 && line[line.size() - 2] == '\r' ? "\r\n" : "\n");
      }
    } else {
      out.append(RedactSignedQuery(line));  // a request line or a Location may carry a signed query
    }
    start = end;
  }
  return out;
}

// Refuses any step from https to another scheme, and with credentials any change of scheme, host
// or port. `resolvedTarget` may be null; otherwise it is set on every path, to the raw location
// when parsing fails.
bool MayFollowRedirect(const std::string& fromUrl, const std::string& location, bool carriesCredentials,
                       std::string* resolvedTarget) {
  CURLU* from = curl_url();
  CURLU* to = curl_url();
  Origin fromOrigin;
  Origin toOrigin;
  bool parsed = from != nullptr && to != nullptr &&
                curl_url_set(from, CURLUPART_URL, fromUrl.c_str(), 0) == CURLUE_OK &&
                curl_url_set(to, CURLUPART_URL, fromUrl.c_str(), 0) == CURLUE_OK &&
                // A relative location resolves against the current URL.
                curl_url_set(to, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK && ParseOrigin(from, &fromOrigin) &&
                ParseOrigin(to, &toOrigin);
  curl_url_cleanup(from);
  curl_url_cleanup(to);
  if (!parsed) {
    if (resolvedTarget != nullptr) *resolvedTarget = location;
    // A target that cannot be read is left to libcurl unless the request carries credentials.
    return !carriesCredentials;
  }
  if (resolvedTarget != nullptr) *resolvedTarget = toOrigin.url;
  if (fromOrigin.scheme == "https" && toOrigin.scheme != "https") return false;
  if (carriesCredentials) {
    return fromOrigin.scheme == toOrigin.scheme && fromOrigin.host == toOrigin.host && fromOrigin.port == toOrigin.port;
  }
  return true;
}

namespace {

// Adds `size` bytes to the body of `kind` that the trace is reading, ending the other direction's
// body first.
void KeepTracedBytes(TransferWriteContext& context, int kind, const char* data, size_t size) {
  TracedBody& traced = context.tracedBody;
  if (traced.kind != -1 && traced.kind != kind) EndTracedBody(context);
  traced.kind = kind;
  // `kept` stays within kTracedBodyBytes, so the subtraction cannot wrap. With a limit of 10 and 7
  // bytes kept, 5 more bytes add 3 to `kept` and 2 to `dropped`.
  const size_t kept = std::min(size, kTracedBodyBytes - traced.kept.size());
  traced.kept.append(data, kept);
  traced.dropped += size - kept;
}

}  // namespace

// Any return other than the byte count offered makes libcurl end the transfer with a write error,
// so each failure below returns 0. The steps run in order: rate limit, validation hashes, stream,
// handler, trace.
size_t WriteData(char* data, size_t size, size_t count, void* userData) {
  auto* context = static_cast<TransferWriteContext*>(userData);
  if (data == nullptr || context == nullptr) return 0;
  const HttpRequest& request = *context->request;
  if (!MayGoOn(context->client, request)) return 0;

  const size_t length = size * count;
  if (context->rateLimiter != nullptr) context->rateLimiter->PayForCost(static_cast<int64_t>(length));

  // The hashes are updated before the write, so they cover each block in arrival order; a write
  // that then fails ends the transfer anyway.
  for (const auto& hashEntry : request.GetResponseValidationHashes()) {
    hashEntry.second->Update(reinterpret_cast<unsigned char*>(data), length);
  }

  HttpResponse& response = *context->response;
  std::iostream& body = response.GetResponseBody();
  if (body.fail() || body.bad()) {
    TAV_LOGSTREAM_ERROR(kLogTag, "Response output stream in bad state (eof: " << Flag(body.eof())
                                                                              << ", bad: " << Flag(body.bad()) << ")");
    return 0;
  }
  // The position is needed only for the error message below, and must be asked for before the
  // write, since tellp() gives -1 on a failed stream.
  const std::streampos position = body.tellp();
  if (body.fail() || body.bad()) {
    TAV_LOGSTREAM_ERROR(kLogTag, "Unable to query response output position (eof: " << Flag(body.eof()) << ", bad: "
                                                                                   << Flag(body.bad()) << ")");
    return 0;
  }
  body.write(data, static_cast<std::streamsize>(length));
  if (body.fail() || body.bad()) {
    TAV_LOGSTREAM_ERROR(kLogTag, "Failed to write " << size << " / " << length << " B response"
                                                    << " at " << position << " (eof: " << Flag(body.eof())
                                                    << ", bad: " << Flag(body.bad()) << ")");
    return 0;
  }
  // Event-stream bytes are flushed block by block so that events do not wait in the stream's
  // buffer until the transfer ends. A response carrying the error header is left unflushed here.
  if (request.IsEventStreamRequest() && !response.HasHeader(X_CRVN_ERROR_TYPE)) {
    body.flush();
    if (body.fail() || body.bad()) {
      TAV_LOGSTREAM_ERROR(
          kLogTag, "Failed to flush event response (eof: " << Flag(body.eof()) << ", bad: " << Flag(body.bad()) << ")");
      return 0;
    }
  }
  const DataReceivedEventHandler& onReceived = request.GetDataReceivedEventHandler();
  if (onReceived) onReceived(&request, &response, static_cast<long long>(length));

  if (context->tracing && !request.HasSensitiveBody()) KeepTracedBytes(*context, CURLINFO_DATA_IN, data, length);
  TAV_LOGSTREAM_TRACE(kLogTag, length << " bytes written to response.");
  // Counted only once the block is in the stream; ReadCompletedExchange compares this total with
  // the content-length.
  context->numBytesResponseReceived += static_cast<int64_t>(length);
  return length;
}

// libcurl calls this once per complete header line, status line and closing empty line included,
// and for each response of a redirect chain, so headers of intermediate responses are added to the
// same response object.
size_t WriteHeader(char* data, size_t size, size_t count, void* userData) {
  auto* context = static_cast<TransferWriteContext*>(userData);
  if (data == nullptr || context == nullptr) return 0;
  const size_t length = size * count;
  const std::string headerLine(data, length);
  TAV_LOGSTREAM_TRACE(kLogTag, RedactHeaderLines(headerLine));

  if (headerLine.compare(0, 5, "HTTP/") == 0) {
    context->location.clear();  // a new response begins
  }
  const std::vector<std::string> pieces = Utils::StringUtils::Split(headerLine, ':', 2);
  if (pieces.size() == 2) {
    std::string name = Utils::StringUtils::Trim(pieces[0].c_str());
    std::string value = Utils::StringUtils::Trim(pieces[1].c_str());
    // The location is copied before the next line moves `value` away.
    if (Utils::StringUtils::ToLower(name.c_str()) == "location") context->location = value;
    context->response->AddHeader(name, std::move(value));
  }

  // The redirect is judged at the empty line because only then are all headers of this response
  // in, and before libcurl goes on to the next request.
  const bool endOfBlock = headerLine == "\r\n" || headerLine == "\n";
  if (endOfBlock && context->followsRedirects && !context->location.empty() && context->handle != nullptr) {
    long code = 0;
    char* currentUrl = nullptr;
    curl_easy_getinfo(context->handle, CURLINFO_RESPONSE_CODE, &code);
    // The effective URL is that of the current hop, so in a chain each redirect is checked against
    // the URL that issued it, not the first one.
    curl_easy_getinfo(context->handle, CURLINFO_EFFECTIVE_URL, &currentUrl);
    if (code >= 300 && code < 400 && currentUrl != nullptr) {
      std::string target;
      if (!MayFollowRedirect(currentUrl, context->location, context->carriesCredentials, &target)) {
        // Stop here: MakeRequest returns this redirect response as it is.
        context->refusedRedirectCode = code;
        context->refusedRedirectTarget = target;
        // Returning 0 makes libcurl report a write error, but SetTransferOutcome looks at
        // refusedRedirectCode before the curl code, so the caller gets the 3xx status and no
        // network error.
        return 0;
      }
    }
  }
  return length;
}

// Shared by both read callbacks. A positive result is bytes to send, 0 ends the body, and the two
// CURL_READFUNC codes abort the transfer or pause sending.
size_t ReadBody(char* buffer, size_t size, size_t count, TransferReadContext* context, bool isStreaming) {
  if (context == nullptr) return 0;
  const std::shared_ptr<HttpRequest>& request = context->request;
  if (!MayGoOn(context->client, *request)) return CURL_READFUNC_ABORT;

  size_t room = size * count;
  const bool isChunked = request->HasHeader(CONTENT_ENCODING_HEADER) &&
                         request->GetHeaderValue(CONTENT_ENCODING_HEADER) == TAV_CHUNKED_VALUE;
  if (isChunked) {
    // Reserves space for the hex size and two CRLF pairs. For a 16384-byte buffer (hex 4000) that
    // is 4 + 4 = 8, leaving 16376; a smaller payload never needs more hex digits, so the framed
    // chunk always fits.
    const size_t framing = Utils::StringUtils::ToHexString(room).size() + 4;
    room = room > framing ? room - framing : 0;
  }
  const std::shared_ptr<std::iostream>& body = request->GetContentBody();
  if (!body || room == 0) return 0;

  size_t amountRead = 0;
  if (isStreaming) {
    // readsome() takes only what is already buffered and does not wait. With nothing there and no
    // end of stream, sending pauses until CurlProgressCallback finds data; returning 0 instead
    // would end the body.
    const std::streamsize got = body->readsome(buffer, static_cast<std::streamsize>(room));
    if (got <= 0 && !body->eof()) return CURL_READFUNC_PAUSE;
    amountRead = static_cast<size_t>(body->gcount());
  } else {
    body->read(buffer, static_cast<std::streamsize>(room));
    // At the end of the stream read() sets its fail bit yet gcount() still holds the short count,
    // so the last partial block is sent.
    amountRead = static_cast<size_t>(body->gcount());
  }

  if (isChunked) {
    // The first empty read sends the final chunk; chunkEnd then lets the next call return 0, which
    // tells libcurl that the body is complete.
    if (amountRead == 0 && !context->chunkEnd) {
      // Without a hash the result is "0\r\n\r\n"; with one, a checksum trailer line stands between
      // the zero size and the closing empty line.
      std::string finalChunk = "0\r\n";
      const auto& requestHash = request->GetRequestHash();
      if (requestHash.second) {
        const Utils::Crypto::HashResult digest = requestHash.second->GetHash();
        finalChunk.append("x-crv-checksum-").append(requestHash.first).append(":");
        finalChunk.append(Utils::HashingUtils::Base64Encode(digest.GetResult())).append("\r\n");
      }
      finalChunk.append("\r\n");
      // Compared with the full buffer, not `room`, since this chunk already includes its framing.
      if (finalChunk.size() > size * count) {
        TAV_LOGSTREAM_ERROR(kLogTag, "Transfer buffer too small for the final chunk.");
        return CURL_READFUNC_ABORT;
      }
      memcpy(buffer, finalChunk.data(), finalChunk.size());
      context->chunkEnd = true;
      amountRead = finalChunk.size();
    } else if (amountRead > 0) {
      const auto& requestHash = request->GetRequestHash();
      // Must run before the bytes are moved and framed: the digest covers the payload alone,
      // without chunk sizes or line breaks.
      if (requestHash.second) requestHash.second->Update(reinterpret_cast<unsigned char*>(buffer), amountRead);
      const std::string hex = Utils::StringUtils::ToHexString(amountRead);
      // The payload is shifted first, with memmove because the ranges overlap; writing the size
      // first would overwrite it. Five bytes "hello" become "5\r\nhello\r\n", and amountRead grows
      // from 5 to 10.
      memmove(buffer + hex.size() + 2, buffer, amountRead);
      memcpy(buffer, hex.data(), hex.size());
      memcpy(buffer + hex.size(), "\r\n", 2);
      memcpy(buffer + hex.size() + 2 + amountRead, "\r\n", 2);
      amountRead += hex.size() + 4;
    }
  }

  const DataSentEventHandler& onSent = request->GetDataSentEventHandler();
  // The handler and the rate limiter see the bytes as sent, chunk framing included. Paused and
  // aborted calls return earlier and are not reported.
  if (onSent) onSent(request.get(), static_cast<long long>(amountRead));
  if (context->rateLimiter != nullptr) context->rateLimiter->PayForCost(static_cast<int64_t>(amountRead));
  return amountRead;
}

size_t ReadBodyFunc(char* buffer, size_t size, size_t count, void* userData) {
  return ReadBody(buffer, size, count, static_cast<TransferReadContext*>(userData), false);
}

size_t ReadBodyStreaming(char* buffer, size_t size, size_t count, void* userData) {
  return ReadBody(buffer, size, count, static_cast<TransferReadContext*>(userData), true);
}

// Lets libcurl rewind the body when it has to send it again. CURL_SEEKFUNC_FAIL fails the
// transfer, while CURL_SEEKFUNC_CANTSEEK leaves libcurl free to work around the missing seek.
int SeekBody(void* userData, curl_off_t offset, int origin) {
  auto* context = static_cast<TransferReadContext*>(userData);
  if (context == nullptr) return CURL_SEEKFUNC_FAIL;
  if (!MayGoOn(context->client, *context->request)) return CURL_SEEKFUNC_FAIL;
  std::ios_base::seekdir direction;
  switch (origin) {
    case SEEK_SET: direction = std::ios_base::beg; break;
    case SEEK_CUR: direction = std::ios_base::cur; break;
    case SEEK_END: direction = std::ios_base::end; break;
    default: return CURL_SEEKFUNC_FAIL;
  }
  const std::shared_ptr<std::iostream>& body = context->request->GetContentBody();
  if (!body) return CURL_SEEKFUNC_CANTSEEK;
  // A body read to its end has its fail bit set, and seekg() would do nothing until that is
  // cleared.
  body->clear();
  body->seekg(static_cast<std::streamoff>(offset), direction);
  if (body->fail() || body->bad()) return CURL_SEEKFUNC_CANTSEEK;
  // A rewound body is sent again from its start, final chunk included.
  if (origin == SEEK_SET && offset == 0) context->chunkEnd = false;
  return CURL_SEEKFUNC_OK;
}

// Wakes an event-stream upload that ReadBody paused. libcurl calls it regularly during the
// transfer, and a nonzero return would abort, so every path returns 0.
int CurlProgressCallback(void* userData, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* context = static_cast<TransferReadContext*>(userData);
  if (context == nullptr) return 0;
  const std::shared_ptr<std::iostream>& body = context->request->GetContentBody();
  // A missing or ended body skips the probe and resumes sending, so that ReadBody is called again
  // and can report the end.
  if (body && !body->eof()) {
    char probe = 0;
    // When readsome() discovers the end here it sets the eof bit and also returns 0; the next call
    // then takes the resuming path.
    if (body->readsome(&probe, 1) == 0) return 0;  // still nothing: stay paused
    // Puts the probed byte back, or the upload would lose it.
    body->unget();
    if (!body->good()) TAV_LOGSTREAM_WARN(kLogTag, "Input stream failed to perform unget().");
  }
  curl_easy_pause(context->handle, CURLPAUSE_CONT);
  return 0;
}

// Sorts what libcurl reports: TLS data is logged by size only, sensitive bodies by size and type,
// other bodies are gathered for EndTracedBody, and headers and text are logged at once after
// redaction.
int CurlDebugCallback(CURL*, curl_infotype infoType, char* data, size_t size, void* userData) {
  auto* logSystem = Utils::Logging::GetLogSystem();
  if (logSystem == nullptr || logSystem->GetLogLevel() < Utils::Logging::LogLevel::Debug) return 0;
  // libcurl is C, where any int is a curl_infotype (a later one may add kinds); here a kind outside
  // the enumeration is no valid enum value, so it is read as the integer it was passed as.
  int type;
  static_assert(sizeof type == sizeof infoType, "curl_infotype is passed as an int");
  std::memcpy(&type, &infoType, sizeof type);
  auto* context = static_cast<TransferWriteContext*>(userData);
  if (type == CURLINFO_SSL_DATA_IN || type == CURLINFO_SSL_DATA_OUT) {
    TAV_LOGSTREAM_DEBUG(kCurlLogTag, "(" << CurlInfoTypeToString(type) << ") " << size << "bytes");
    return 0;
  }
  // This check stands before the gathering below so that sensitive bytes never enter tracedBody;
  // WriteData makes the same check for the decoded reply.
  const bool sensitiveBody = context != nullptr && context->request && context->request->HasSensitiveBody();
  if (sensitiveBody && (type == CURLINFO_DATA_IN || type == CURLINFO_DATA_OUT)) {
    // Credential and sign-in exchanges: what was sent or received, never the bytes.
    std::string contentType;
    if (type == CURLINFO_DATA_OUT && context->request->HasHeader(CONTENT_TYPE_HEADER)) {
      contentType = context->request->GetHeaderValue(CONTENT_TYPE_HEADER);
    } else if (type == CURLINFO_DATA_IN && context->response && context->response->HasHeader(CONTENT_TYPE_HEADER)) {
      contentType = context->response->GetHeader(CONTENT_TYPE_HEADER);
    }
    TAV_LOGSTREAM_DEBUG(kCurlLogTag, "(" << CurlInfoTypeToString(type) << ") " << size << " bytes of "
                                         << (contentType.empty() ? std::string("unknown content type") : contentType)
                                         << " (sensitive, not shown)");
    return 0;
  }
  if (context != nullptr) {
    // The reply's body as libcurl reads it, framing and all: WriteData keeps it decoded.
    if (type == CURLINFO_DATA_IN) return 0;
    if (type == CURLINFO_DATA_OUT) {
      KeepTracedBytes(*context, type, data, size);
      return 0;
    }
    // A header block ends the body before it.
    if (type == CURLINFO_HEADER_IN || type == CURLINFO_HEADER_OUT) EndTracedBody(*context);
  }
  // `data` is not NUL-terminated, so the length must be given.
  std::string text(data, size);
  if (type == CURLINFO_HEADER_OUT || type == CURLINFO_HEADER_IN) {
    // An outgoing header block arrives as one piece with many lines, hence the line-by-line
    // redaction.
    text = RedactHeaderLines(text);
  } else if (type == CURLINFO_TEXT && Utils::StringUtils::ToLower(text.c_str()).find("cookie") != std::string::npos) {
    // libcurl's cookie engine reports cookie values in its informational text.
    text = "[REDACTED cookie message]";
  }
  TAV_LOGSTREAM_DEBUG(kCurlLogTag, "(" << CurlInfoTypeToString(type) << ") " << text);
  return 0;
}

// Logs the gathered body and resets the record; does nothing when none is open. MakeRequest calls
// it after the transfer, since no later header block would end the last body.
void EndTracedBody(TransferWriteContext& context) {
  TracedBody& traced = context.tracedBody;
  if (traced.kind == -1) return;
  if (traced.dropped == 0) {
    TAV_LOGSTREAM_DEBUG(kCurlLogTag, "(" << CurlInfoTypeToString(traced.kind) << ") " << traced.kept);
  } else {
    // The kept bytes end where the body was cut: the log system may want them cut further back,
    // before a word of its own that the cut split.
    auto* logSystem = Utils::Logging::GetLogSystem();
    const std::string_view kept(traced.kept);
    // The log system may only shorten the text, as min() holds its answer to the bytes kept. With
    // 100 kept, 50 dropped and an answer of 96, the line reads "150 bytes, the first 96".
    const size_t shown = logSystem != nullptr ? std::min(logSystem->KeptBeforeCut(kept), kept.size()) : kept.size();
    TAV_LOGSTREAM_DEBUG(kCurlLogTag, "(" << CurlInfoTypeToString(traced.kind) << ") "
                                         << traced.kept.size() + traced.dropped << " bytes, the first " << shown << ": "
                                         << kept.substr(0, shown));
  }
  traced = TracedBody();
}

}  // namespace Http
}  // namespace Tav
