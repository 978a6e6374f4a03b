// SigV4a through the runtime object layer: the SDK's message and configuration translated into the
// runtime's request, credentials and signing configuration, and the signed request translated back.
#include <new>
#include <string>

#include <tav/common/error.h>
#include <tav/core/auth/signer/sigv4a_runtime_signer.h>
#include <tav/core/utils/logging/log_macros.h>
#include <tav/crt/auth/credentials.h>
#include <tav/crt/auth/sigv4_signing.h>
#include <tav/crt/date_time.h>
#include <tav/crt/http/http_request_response.h>
#include <tav/crt/types.h>

namespace Tav {
namespace Auth {

namespace {

const char kTag[] = "CrtSigV4aRuntimeSigner";

using HeaderFilter = std::function<bool(const std::string& headerName)>;

// The cursor points into the string and copies nothing, so the text must outlive each use of it.
Crt::ByteCursor Cursor(const std::string& text) { return tav_byte_cursor_from_array(text.data(), text.size()); }

// Copies the bytes, so the result does not depend on the runtime's memory. The length is tested
// first, which keeps a null pointer of an empty cursor away from the string constructor.
std::string Text(const Crt::ByteCursor& cursor) {
  return cursor.len == 0 ? std::string() : std::string(reinterpret_cast<const char*>(cursor.ptr), cursor.len);
}

// The runtime's header filter over the configuration's: the user data is the configuration's function.
bool FilterHeader(const Crt::ByteCursor* name, void* userData) {
  // The cast is unchecked: the user data must be the HeaderFilter pointer that SignRequest
  // registers together with this callback.
  return (*static_cast<const HeaderFilter*>(userData))(Text(*name));
}

// The runtime's copy of the message; null when a part of it cannot be stored.
std::shared_ptr<Crt::Http::HttpRequest> ToRuntimeRequest(const SigV4aMessage& message, Crt::Allocator* allocator) {
  auto request = std::make_shared<Crt::Http::HttpRequest>(allocator);
  // The && chain stops at the first failure, so no setter is called on a request that could not be
  // created.
  bool built = static_cast<bool>(*request) && request->SetMethod(Cursor(message.method)) &&
               request->SetPath(Cursor(message.path));
  for (const auto& header : message.headers) {
    tav_http_header runtimeHeader{};
    runtimeHeader.name = Cursor(header.first);
    runtimeHeader.value = Cursor(header.second);
    // After one failure the loop runs on without adding anything. Headers are added one by one in
    // the message's order, so repeated names stay separate entries.
    built = built && request->AddHeader(runtimeHeader);
  }
  // The stream is shared with the caller's message and not copied. A message without a body skips
  // this step and still counts as built.
  if (built && message.body) built = request->SetBody(std::shared_ptr<std::istream>(message.body));
  return built ? request : nullptr;
}

// The headers come entirely from the runtime's request, so those added by signing are included.
// Method and path fall back to the original's if the runtime reports none, and the body is the
// original's own stream.
SigV4aMessage FromRuntimeRequest(const Crt::Http::HttpRequest& request, const SigV4aMessage& original) {
  SigV4aMessage message;
  const auto method = request.GetMethod();
  message.method = method ? Text(*method) : original.method;
  const auto path = request.GetPath();
  message.path = path ? Text(*path) : original.path;
  for (size_t i = 0; i < request.GetHeaderCount(); ++i) {
    const auto header = request.GetHeader(i);
    if (header) message.headers.emplace_back(Text(header->name), Text(header->value));
  }
  message.body = original.body;
  return message;
}

// Call it right after the failing step, because another runtime call could replace the last error.
// A code of zero is reported as an unknown error.
void LogRefusal(const char* what) {
  const int error = tav_last_error();
  TAV_LOGSTREAM_ERROR(kTag, what << ": " << (error != 0 ? tav_error_name(error) : "unknown error"));
}

}  // namespace

// The three refusals return false before completion is reached. A true result means that
// completion has run, not that the request was signed: that is told by its errorCode.
bool CrtSigV4aRuntimeSigner::SignRequest(
    const SigV4aMessage& request, const SigV4aSigningConfig& config,
    const std::function<void(const SigV4aMessage& signedRequest, int errorCode)>& completion) {
  try {
    Crt::Allocator* allocator = Crt::ApiAllocator();
    const std::shared_ptr<Crt::Http::HttpRequest> runtimeRequest = ToRuntimeRequest(request, allocator);
    if (!runtimeRequest) {
      LogRefusal("Could not copy the request for the runtime's SigV4a signer");
      return false;
    }
    auto credentials = std::make_shared<Crt::Auth::Credentials>(Cursor(config.accessKeyId), Cursor(config.secretKey),
                                                                Cursor(config.sessionToken),
                                                                config.credentialsExpirationSeconds, allocator);
    if (!*credentials) {
      LogRefusal("Could not make the runtime's credentials for SigV4a signing");
      return false;
    }

    Crt::Auth::TavSigningConfig signingConfig(allocator);
    // Both enums are carried over by number without any mapping, so the SDK's values must match
    // the runtime's.
    signingConfig.SetSigningAlgorithm(static_cast<Crt::Auth::SigningAlgorithm>(config.signingAlgorithm));
    signingConfig.SetSignatureType(static_cast<Crt::Auth::SignatureType>(config.signatureType));
    signingConfig.SetRegion(Crt::String(config.region.c_str(), Crt::StlAllocator<char>(allocator)));
    signingConfig.SetService(Crt::String(config.service.c_str(), Crt::StlAllocator<char>(allocator)));
    signingConfig.SetSigningTimepoint(Crt::DateTime(static_cast<uint64_t>(config.signingTimepoint.Millis())));
    signingConfig.SetUseDoubleUriEncode(config.useDoubleUriEncode);
    signingConfig.SetShouldNormalizeUriPath(config.shouldNormalizeUriPath);
    signingConfig.SetOmitSessionToken(config.omitSessionToken);
    // An empty filter is not registered, since calling an empty std::function throws.
    if (config.shouldSignHeader) {
      // The runtime gets a pointer into the caller's config, which must therefore live until
      // signing ends. The const_cast only satisfies the setter's parameter type; FilterHeader
      // casts back to const before use.
      signingConfig.SetShouldSignHeaderUserData(const_cast<HeaderFilter*>(&config.shouldSignHeader));
      signingConfig.SetShouldSignHeaderCallback(FilterHeader);
    }
    signingConfig.SetSignedBodyValue(
        Crt::String(config.signedBodyValue.data(), config.signedBodyValue.size(), Crt::StlAllocator<char>(allocator)));
    // The flag tells "not chosen" apart from the enum's values; without it the setter is skipped
    // and the configuration keeps what it was constructed with.
    if (config.signedBodyHeaderSet) {
      signingConfig.SetSignedBodyHeader(static_cast<Crt::Auth::SignedBodyHeaderType>(config.signedBodyHeader));
    }
    signingConfig.SetExpirationInSeconds(config.expirationInSeconds);
    signingConfig.SetCredentials(credentials);

    // With credentials in the configuration the runtime signs, and calls back, before it returns. The
    // callback only keeps the outcome, so that nothing that may throw runs inside the runtime.
    std::shared_ptr<Crt::Http::HttpRequest> signedRequest;
    // Starts as an error, so that an outcome the callback never delivered cannot pass for success.
    int signingError = TAV_ERROR_UNKNOWN;
    Crt::Auth::Sigv4HttpRequestSigner signer(allocator);
    // The lambda captures locals by reference, which holds only because the callback runs before
    // SignRequest returns. A delayed callback would write to variables that no longer exist.
    const bool started = signer.SignRequest(runtimeRequest, signingConfig,
                                            [&](const std::shared_ptr<Crt::Http::HttpRequest>& result, int errorCode) {
                                              signedRequest = result;
                                              signingError = errorCode;
                                            });
    if (!started) {
      LogRefusal("The runtime refused to start SigV4a signing");
      return false;
    }
    // If signing yielded no request, completion gets the unsigned copy along with the error code,
    // so it has a message to look at in either case.
    completion(FromRuntimeRequest(signedRequest ? *signedRequest : *runtimeRequest, request), signingError);
    return true;
  } catch (const std::bad_alloc&) {
    // Only allocation failures are turned into a false result here; other exceptions pass on to
    // the caller.
    TAV_LOG_ERROR(kTag, "Out of memory while preparing SigV4a signing.");
    return false;
  }
}

}  // namespace Auth
}  // namespace Tav
