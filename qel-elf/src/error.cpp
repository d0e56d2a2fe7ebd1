// Messages and debug renderings of ElfError.
#include "qel_elf/error.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "qel_support/debug_quoted.hpp"

namespace qel_elf {

// The message is taken from the error code, and the code itself is kept so that debug() can show
// its numeric value.
ElfError ElfError::io(std::error_code code) { return ElfError(Kind::Io, code.message(), code); }

// errno is read when this is called, so it must run before any other call that could change errno;
// read_file builds its error before close() for that reason.
ElfError ElfError::io_from_errno() { return io(std::error_code(errno, std::generic_category())); }

// An Io error built from text carries no code, so debug() renders it in the plain Kind("detail")
// form.
ElfError ElfError::io(std::string text) { return ElfError(Kind::Io, std::move(text)); }
ElfError ElfError::object(std::string text) { return ElfError(Kind::Object, std::move(text)); }
ElfError ElfError::json(std::string text) { return ElfError(Kind::Json, std::move(text)); }
ElfError ElfError::tool(std::string text) { return ElfError(Kind::Tool, std::move(text)); }
ElfError ElfError::link(std::string text) { return ElfError(Kind::Link, std::move(text)); }

// Io, Object and Json return their detail as the cause; Tool and Link return nullopt, so their
// detail appears only through message().
std::optional<std::string> ElfError::cause() const {
  switch (kind_) {
    case Kind::Io:
    case Kind::Object:
    case Kind::Json:
      return detail_;
    case Kind::Tool:
    case Kind::Link:
      break;
  }
  return std::nullopt;
}

// Puts a per-kind label before the detail; a Link error with detail "undefined symbol f" reads
// "link error: undefined symbol f".
std::string ElfError::message() const {
  switch (kind_) {
    case Kind::Io:
      return "I/O error: " + detail_;
    case Kind::Object:
      return "object error: " + detail_;
    case Kind::Json:
      return "JSON error: " + detail_;
    case Kind::Tool:
      return "tool failed: " + detail_;
    case Kind::Link:
      return "link error: " + detail_;
  }
  return detail_;
}

std::string ElfError::debug() const {
  if (kind_ == Kind::Io && code_) {
    // Doubled braces print literal braces, e.g. Io(Os { code: 2, message: "..." }).
    return fmt::format("Io(Os {{ code: {}, message: {} }})", code_->value(),
                       qel_support::debug_quoted(detail_));
  }
  return fmt::format("{}({})", kind_name(kind_), qel_support::debug_quoted(detail_));
}

const char* kind_name(ElfError::Kind kind) {
  switch (kind) {
    case ElfError::Kind::Io:
      return "Io";
    case ElfError::Kind::Object:
      return "Object";
    case ElfError::Kind::Json:
      return "Json";
    case ElfError::Kind::Tool:
      return "Tool";
    case ElfError::Kind::Link:
      return "Link";
  }
  return "Unknown";
}

}  // namespace qel_elf
