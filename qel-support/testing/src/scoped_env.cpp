// Scoped environment variables: setenv/unsetenv with the previous value restored.
#include "qel_support_testing/scoped_env.hpp"

#include <stdlib.h>

#include <utility>

namespace qel_support_testing {

// An empty optional becomes a null pointer, which unsets the variable for the scope.
ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : ScopedEnv(std::move(name), value ? value->c_str() : nullptr) {}

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
  // The old value is copied now because the buffer getenv returns may change once set runs. An
  // unset variable leaves previous_ empty, so the destructor unsets it again.
  if (const char* old = ::getenv(name_.c_str())) previous_ = old;
  set(value);
}

ScopedEnv::~ScopedEnv() { set(previous_); }

void ScopedEnv::set(const std::optional<std::string>& value) const {
  set(value ? value->c_str() : nullptr);
}

// A null value unsets the name. Anything else, the empty string included, is set with overwrite.
void ScopedEnv::set(const char* value) const {
  if (value != nullptr) {
    ::setenv(name_.c_str(), value, 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace qel_support_testing
