// A result-or-error holder: a result of type R, an error of type E and a success flag.
#pragma once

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

  const R& GetResult() const { return m_result; }
  R& GetResult() { return m_result; }
  R&& GetResultWithOwnership() { return std::move(m_result); }
  const E& GetError() const { return m_error; }
  E&& GetErrorWithOwnership() { return std::move(m_error); }
  bool IsSuccess() const { return m_success; }

 private:
  R m_result{};
  E m_error{};
  bool m_success;
};

}  // namespace Utils
}  // namespace Tav
