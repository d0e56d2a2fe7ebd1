// PackageError: the one error of the package and report formats. Its message is what callers
// above show; they wrap it without changing it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace qel_package {

class PackageError {
 public:
  enum class Kind : std::uint8_t { Capnp, Io, Utf8, SchemaEnum, Invalid };

  // The Cap'n Proto library's own description of a serialiser failure.
  [[nodiscard]] static PackageError capnp(std::string description);
  [[nodiscard]] static PackageError io(std::error_code code);
  [[nodiscard]] static PackageError io(std::string description);
  [[nodiscard]] static PackageError utf8(std::string description);
  [[nodiscard]] static PackageError schema_enum(std::uint16_t value);
  [[nodiscard]] static PackageError invalid(std::string text);

  [[nodiscard]] Kind kind() const { return kind_; }
  // "invalid package: application has no tiles", "I/O error: No space left on device", ...
  [[nodiscard]] std::string message() const;
  // The variant name and its held value: Invalid("application has no tiles").
  [[nodiscard]] std::string debug() const;
  // The message of the held error; none for Invalid, which holds only a text.
  [[nodiscard]] std::optional<std::string> source() const;

  friend bool operator==(const PackageError&, const PackageError&) = default;

 private:
  PackageError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;  // the held value's own message (the number for SchemaEnum)
};

template <typename T>
using Result = std::expected<T, PackageError>;

}  // namespace qel_package
