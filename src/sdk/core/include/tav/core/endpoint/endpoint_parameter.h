// One named value given to the endpoint rules engine: a boolean or a text, set by a request, by the
// client context or from the client configuration (built-in). A plain value.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace Tav {
namespace Endpoint {

struct EndpointParameter {
  enum class ParameterType : int32_t { BOOLEAN = 0, STRING = 1 };
  enum class ParameterOrigin : int32_t { NOT_SET = 0, FROM_REQUEST = 1, FROM_CLIENT_CONTEXT = 2, FROM_BUILT_IN = 3 };

  EndpointParameter() = default;
  EndpointParameter(std::string parameterName, bool value, ParameterOrigin parameterOrigin = ParameterOrigin::NOT_SET)
      : type(ParameterType::BOOLEAN), origin(parameterOrigin), name(std::move(parameterName)), boolValue(value) {}
  EndpointParameter(std::string parameterName, std::string value,
                    ParameterOrigin parameterOrigin = ParameterOrigin::NOT_SET)
      : type(ParameterType::STRING),
        origin(parameterOrigin),
        name(std::move(parameterName)),
        stringValue(std::move(value)) {}
  EndpointParameter(std::string parameterName, const char* value,
                    ParameterOrigin parameterOrigin = ParameterOrigin::NOT_SET)
      : EndpointParameter(std::move(parameterName), std::string(value ? value : ""), parameterOrigin) {}

  ParameterType GetStoredType() const { return type; }
  ParameterOrigin GetOrigin() const { return origin; }
  const std::string& GetName() const { return name; }
  bool GetBoolValueNoCheck() const { return boolValue; }
  const std::string& GetStrValueNoCheck() const { return stringValue; }

  ParameterType type = ParameterType::BOOLEAN;
  ParameterOrigin origin = ParameterOrigin::NOT_SET;
  std::string name;
  bool boolValue = false;
  std::string stringValue;
};

}  // namespace Endpoint
}  // namespace Tav
