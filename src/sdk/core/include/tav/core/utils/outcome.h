// A result-or-error holder: a result of type R, an error of type E and a success flag.
#pragma once

#include <type_traits>
#include <utility>

namespace Tav {
namespace Utils {

template <typename R, typename E>
class Outcome {
 public:
  Outcome() : m_success(false) {}
  Outcome(const R& r) : m_result(r), m_success(true) {}
  Outcome(R&& r) : m_result(std::move(r)), m_success(true) {}
  Outcome(const E& e) : m_error(e), m_success(false) {}
  Outcome(E&& e) : m_error(std::move(e)), m_success(false) {}
  // An outcome of another pair: the result and the error converted, the success flag kept, the
  // retry count started again.
  template <typename R2, typename E2,
            typename = typename std::enable_if<!(std::is_same<R, R2>::value && std::is_same<E, E2>::value)>::type>
  Outcome(Outcome<R2, E2>&& o)  // NOLINT: converting like its parts
      : m_result(ConvertResult<R2>(std::move(o))), m_error(E(o.GetError())), m_success(o.IsSuccess()) {}

  const R& GetResult() const { return m_result; }
  R& GetResult() { return m_result; }
  R&& GetResultWithOwnership() { return std::move(m_result); }
  const E& GetError() const { return m_error; }
  E&& GetErrorWithOwnership() { return std::move(m_error); }
  bool IsSuccess() const { return m_success; }
  // Number of retries made before this outcome was produced.
  int GetRetryCount() const { return m_retryCount; }
  void SetRetryCount(int retryCount) { m_retryCount = retryCount; }

 private:
  R m_result{};
  E m_error{};
  bool m_success;
  int m_retryCount = 0;

  template <typename R2, typename E2>
  static R ConvertResult(Outcome<R2, E2>&& o) {
    if (!o.IsSuccess()) return R();
    return R(o.GetResultWithOwnership());
  }
};

}  // namespace Utils
}  // namespace Tav
