// Error marshallers turn an error reply of a service into a core error: the JSON marshaller reads
// "__type"/"x-crvn-ErrorType" and "Message"/"message", the XML marshaller the "Error" element's
// "Code" and "Message". Service client cores derive from one of them and look names up in their own
// table first. Marshallers keep no state; any number of threads may use one.
#pragma once

#include <memory>
#include <string>

#include <tav/core/client/core_errors.h>
#include <tav/core/client/tav_error.h>

namespace Tav {
namespace Http {
class HttpResponse;
}  // namespace Http

namespace Client {

extern const char TAV_ERROR_MARSHALLER_LOG_TAG[];

class TAVErrorMarshaller {
 public:
  virtual ~TAVErrorMarshaller() = default;
  // The error read from the reply's body and headers.
  virtual TAVError<CoreErrors> Marshall(const Http::HttpResponse& response) const = 0;
  virtual TAVError<CoreErrors> FindErrorByName(const char* exceptionName) const;
  virtual TAVError<CoreErrors> FindErrorByHttpResponseCode(Http::HttpResponseCode code) const;
  // A region or host named by the error, for the pipeline's corrections; empty: none.
  virtual std::string ExtractRegion(const TAVError<CoreErrors>& error) const;
  virtual std::string ExtractEndpoint(const TAVError<CoreErrors>& error) const;

  // Cuts a namespace before "#" or a suffix after ":" from the name, looks it up with
  // FindErrorByName and fills the exception name and message.
  TAVError<CoreErrors> Marshall(const std::string& exceptionName, const std::string& message) const;
};

class JsonErrorMarshaller : public TAVErrorMarshaller {
 public:
  static const char ERROR_TYPE_HEADER[];
  static const char REQUEST_ID_HEADER[];
  static const char QUERY_ERROR_HEADER[];
  static const char MESSAGE_CAMEL_CASE[];
  static const char MESSAGE_LOWER_CASE[];
  static const char TYPE[];

  using TAVErrorMarshaller::Marshall;
  TAVError<CoreErrors> Marshall(const Http::HttpResponse& response) const override;
  const Utils::Json::JsonValue& GetJsonPayloadFromError(const TAVError<CoreErrors>& error) const {
    return error.GetJsonPayload();
  }
};

class XmlErrorMarshaller : public TAVErrorMarshaller {
 public:
  using TAVErrorMarshaller::Marshall;
  TAVError<CoreErrors> Marshall(const Http::HttpResponse& response) const override;
  const Utils::Xml::XmlDocument& GetXmlPayloadFromError(const TAVError<CoreErrors>& error) const {
    return error.GetXmlPayload();
  }
};

}  // namespace Client
}  // namespace Tav
