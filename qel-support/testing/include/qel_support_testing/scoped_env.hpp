// An environment variable set, or unset, for the length of a scope.
#pragma once

#include <optional>
#include <string>

namespace qel_support_testing {

// Sets `name` to `value` (unsets it for nullopt) and restores the previous state on scope exit.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  // The same with a C string, where a null pointer unsets: for tables of cases.
  ScopedEnv(std::string name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Sets or unsets the variable again; the state restored at scope exit stays the original one.
  void set(const std::optional<std::string>& value) const;
  void set(const char* value) const;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace qel_support_testing
