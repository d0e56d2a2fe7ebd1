// Display texts and debug renderings of PackageError.
#include "qel_package/error.hpp"

#include <fmt/format.h>

namespace qel_package {

// Each factory pairs a kind with a detail text; the message and debug renderings add the kind's
// prefix later.
PackageError PackageError::capnp(std::string description) {
  return {Kind::Capnp, std::move(description)};
}
// Only the code's message text is kept; the numeric code is not stored.
PackageError PackageError::io(std::error_code code) { return {Kind::Io, code.message()}; }
PackageError PackageError::io(std::string description) {
  return {Kind::Io, std::move(description)};
}
PackageError PackageError::utf8(std::string description) {
  return {Kind::Utf8, std::move(description)};
}
// The value is stored as decimal text. For example, 7 becomes "7", which debug shows unquoted as
// SchemaEnum(7).
PackageError PackageError::schema_enum(std::uint16_t value) {
  return {Kind::SchemaEnum, std::to_string(value)};
}
PackageError PackageError::invalid(std::string text) { return {Kind::Invalid, std::move(text)}; }

std::string PackageError::message() const {
  switch (kind_) {
    case Kind::Capnp:
      return "Cap'n Proto error: " + detail_;
    case Kind::Io:
      return "I/O error: " + detail_;
    case Kind::Utf8:
      return "invalid UTF-8 text: " + detail_;
    case Kind::SchemaEnum:
      return "unknown schema enum value: " + detail_;
    case Kind::Invalid:
      return "invalid package: " + detail_;
  }
  // This is reached only when kind_ holds a value outside the enumerators; the bare detail is
  // returned then.
  return detail_;
}

std::string PackageError::debug() const {
  switch (kind_) {
    case Kind::Capnp:
      // The {:?} spec quotes and escapes the detail text; SchemaEnum below is left unquoted.
      return fmt::format("Capnp({:?})", detail_);
    case Kind::Io:
      return fmt::format("Io({:?})", detail_);
    case Kind::Utf8:
      return fmt::format("Utf8({:?})", detail_);
    case Kind::SchemaEnum:
      return fmt::format("SchemaEnum({})", detail_);
    case Kind::Invalid:
      return fmt::format("Invalid({:?})", detail_);
  }
  return detail_;
}

// Every kind except Invalid reports its detail text as the underlying cause; Invalid describes the
// package itself and has none.
std::optional<std::string> PackageError::source() const {
  if (kind_ == Kind::Invalid) return std::nullopt;
  return detail_;
}

}  // namespace qel_package
