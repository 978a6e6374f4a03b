/*
 * Turns a failed HTTP reply into a TAVError. The JSON and XML overloads of Marshall read the body,
 * find an error name and a message in it, and pass both to the two-string Marshall, which shortens
 * the name and looks it up through FindErrorByName. When a parsed reply names no error, the status
 * code picks the type instead. The body is read from wherever the stream stands, so the caller
 * must have it at the start.
 */
#include <tav/core/client/tav_error_marshaller.h>

#include <iterator>
#include <sstream>

#include <tav/core/http/http_response.h>
#include <tav/core/utils/logging/log_macros.h>
#include <tav/core/utils/string_utils.h>

namespace Tav {
namespace Client {

const char TAV_ERROR_MARSHALLER_LOG_TAG[] = "TAVErrorMarshaller";
const char JsonErrorMarshaller::ERROR_TYPE_HEADER[] = "x-crvn-ErrorType";
const char JsonErrorMarshaller::REQUEST_ID_HEADER[] = "x-crvn-RequestId";
const char JsonErrorMarshaller::QUERY_ERROR_HEADER[] = "x-crvn-query-error";
const char JsonErrorMarshaller::MESSAGE_CAMEL_CASE[] = "Message";
const char JsonErrorMarshaller::MESSAGE_LOWER_CASE[] = "message";
const char JsonErrorMarshaller::TYPE[] = "__type";

namespace {

// The whole body as text, read from where the stream stands.
std::string ReadBody(const Http::HttpResponse& response) {
  std::iostream& body = response.GetResponseBody();
  return std::string(std::istreambuf_iterator<char>(body), std::istreambuf_iterator<char>());
}

}  // namespace

TAVError<CoreErrors> TAVErrorMarshaller::FindErrorByName(const char* exceptionName) const {
  return CoreErrorsMapper::GetErrorForName(exceptionName);
}

TAVError<CoreErrors> TAVErrorMarshaller::FindErrorByHttpResponseCode(Http::HttpResponseCode code) const {
  return CoreErrorsMapper::GetErrorForHttpResponseCode(code);
}

std::string TAVErrorMarshaller::ExtractRegion(const TAVError<CoreErrors>&) const { return std::string(); }

std::string TAVErrorMarshaller::ExtractEndpoint(const TAVError<CoreErrors>&) const { return std::string(); }

// Looks up the bare name inside a qualified one. With '#', the part after it counts, so
// "ns#Throttled" gives "Throttled". Without '#', the part before the first ':' counts, so
// "Throttled:more" also gives "Throttled". A name with neither is looked up as it is.
TAVError<CoreErrors> TAVErrorMarshaller::Marshall(const std::string& exceptionName, const std::string& message) const {
  // An empty name cannot be looked up, so the message is kept under UNKNOWN and the error is
  // marked as not retryable.
  if (exceptionName.empty()) return TAVError<CoreErrors>(CoreErrors::UNKNOWN, "", message, false);
  std::string cut = exceptionName;
  const size_t hash = exceptionName.find('#');
  if (hash != std::string::npos) {
    cut = exceptionName.substr(hash + 1);
  } else {
    const size_t colon = exceptionName.find(':');
    if (colon != std::string::npos) cut = exceptionName.substr(0, colon);
  }
  TAVError<CoreErrors> error = FindErrorByName(cut.c_str());
  // For a name the mapper does not know, the full uncut name goes into both the exception name and
  // the message, so that a caller can still see what the service sent.
  if (error.GetErrorType() == CoreErrors::UNKNOWN) {
    TAV_LOGSTREAM_WARN(TAV_ERROR_MARSHALLER_LOG_TAG,
                       "Encountered Unknown TAVError '" << exceptionName << "': " << message);
    return TAVError<CoreErrors>(CoreErrors::UNKNOWN, exceptionName,
                                "Unable to parse ExceptionName: " + exceptionName + " Message: " + message, false);
  }
  TAV_LOGSTREAM_WARN(TAV_ERROR_MARSHALLER_LOG_TAG, "Encountered TAVError '" << cut << "': " << message);
  // The mapper supplies the type. Name and message belong to this reply and are put on top of
  // whatever the lookup returned.
  error.SetExceptionName(cut);
  error.SetMessage(message);
  return error;
}

TAVError<CoreErrors> JsonErrorMarshaller::Marshall(const Http::HttpResponse& response) const {
  // Reading drains the stream, so the text is kept: it is parsed here and quoted again below if
  // parsing fails.
  const std::string body = ReadBody(response);
  Utils::Json::JsonValue payload(body);
  TAVError<CoreErrors> error;
  if (payload.WasParseSuccessful()) {
    const Utils::Json::JsonView view = payload.View();
    TAV_LOGSTREAM_TRACE(TAV_ERROR_MARSHALLER_LOG_TAG, "Error response is " << view.WriteReadable());
    std::string message;
    if (view.ValueExists(MESSAGE_CAMEL_CASE)) {
      message = view.GetString(MESSAGE_CAMEL_CASE);
    } else if (view.ValueExists(MESSAGE_LOWER_CASE)) {
      message = view.GetString(MESSAGE_LOWER_CASE);
    }
    // The header outranks the "__type" field. The status code is consulted when both are missing,
    // and the message found above is then added by hand, because the lookup by code knows nothing
    // of it.
    if (response.HasHeader(ERROR_TYPE_HEADER)) {
      error = Marshall(response.GetHeader(ERROR_TYPE_HEADER), message);
    } else if (view.ValueExists(TYPE)) {
      error = Marshall(view.GetString(TYPE), message);
    } else {
      error = FindErrorByHttpResponseCode(response.GetResponseCode());
      error.SetMessage(message);
    }
    // This header replaces the name alone; type and message stay as found. "Foo;Sender" gives
    // "Foo", and a value without ';' is kept whole, since find then returns npos.
    if (response.HasHeader(QUERY_ERROR_HEADER)) {
      const std::string& queryError = response.GetHeader(QUERY_ERROR_HEADER);
      error.SetExceptionName(queryError.substr(0, queryError.find(';')));
    }
  } else {
    // Without a readable payload the status code is the remaining hint as to whether a retry makes
    // sense.
    const bool retryable = IsRetryableHttpResponseCode(response.GetResponseCode());
    TAV_LOGSTREAM_ERROR(
        TAV_ERROR_MARSHALLER_LOG_TAG,
        "Failed to parse error payload: " << static_cast<int>(response.GetResponseCode()) << ": " << body);
    error = TAVError<CoreErrors>(CoreErrors::UNKNOWN, "", "Failed to parse error payload: " + body, retryable);
  }
  error.SetRequestId(response.HasHeader(REQUEST_ID_HEADER) ? response.GetHeader(REQUEST_ID_HEADER) : std::string());
  // Moving the payload has to come last: the view above reads from it, and its scope has ended by
  // now.
  error.SetJsonPayload(std::move(payload));
  return error;
}

TAVError<CoreErrors> XmlErrorMarshaller::Marshall(const Http::HttpResponse& response) const {
  Utils::Xml::XmlDocument document = Utils::Xml::XmlDocument::CreateFromXmlString(ReadBody(response));
  TAV_LOGSTREAM_TRACE(TAV_ERROR_MARSHALLER_LOG_TAG, "Error response is " << document.ConvertToString());
  TAVError<CoreErrors> error;
  bool found = false;
  if (document.WasParseSuccessful()) {
    const Utils::Xml::XmlNode root = document.GetRootElement();
    // Both spellings, "RequestId" and "RequestID", are accepted; a node with neither yields an
    // empty string.
    auto requestIdOf = [](const Utils::Xml::XmlNode& node) {
      Utils::Xml::XmlNode id = node.FirstChild("RequestId");
      if (id.IsNull()) id = node.FirstChild("RequestID");
      return id.IsNull() ? std::string() : id.GetText();
    };
    if (!root.IsNull()) {
      std::string requestId = requestIdOf(root);
      // The error element is looked for in three places, in this order: the root itself, a direct
      // child of the root, and a child of "Errors".
      Utils::Xml::XmlNode errorNode = root.GetName() == "Error" ? root : root.FirstChild("Error");
      if (errorNode.IsNull()) {
        const Utils::Xml::XmlNode errors = root.FirstChild("Errors");
        if (!errors.IsNull()) errorNode = errors.FirstChild("Error");
      }
      if (!errorNode.IsNull()) {
        // An id beside the error element wins over one inside it.
        if (requestId.empty()) requestId = requestIdOf(errorNode);
        const Utils::Xml::XmlNode code = errorNode.FirstChild("Code");
        const Utils::Xml::XmlNode message = errorNode.FirstChild("Message");
        // A code is what makes the reply usable. With a message but no code, found stays false and
        // the status code decides below.
        if (!code.IsNull()) {
          error = Marshall(Utils::StringUtils::Trim(code.GetText().c_str()),
                           message.IsNull() ? std::string() : Utils::StringUtils::Trim(message.GetText().c_str()));
          error.SetRequestId(requestId);
          found = true;
        }
      }
    }
  }
  if (!found) {
    TAV_LOGSTREAM_WARN(TAV_ERROR_MARSHALLER_LOG_TAG,
                       "Unable to generate a proper httpResponse from the response stream.   Response code: "
                           << static_cast<int>(response.GetResponseCode()));
    error = FindErrorByHttpResponseCode(response.GetResponseCode());
  }
  // The document is attached even if it did not parse. It is moved after the nodes taken from it
  // have gone out of scope.
  error.SetXmlPayload(std::move(document));
  return error;
}

}  // namespace Client
}  // namespace Tav
