// ElfError: the one error type of the qel_elf library (kernel toolchain, object inspection,
// tile image linker). Its message is a fixed prefix per kind followed by the payload's own text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace qel_elf {

class ElfError {
 public:
  // Declaration order is part of the interface: Io, Object and Json carry their payload as the
  // error's cause; Tool and Link carry text only.
  enum class Kind : std::uint8_t { Io, Object, Json, Tool, Link };

  // An operating-system failure; the display text is the system's message for the code.
  [[nodiscard]] static ElfError io(std::error_code code);
  // The current errno, as left by a failed system call.
  [[nodiscard]] static ElfError io_from_errno();
  // An I/O failure that has no system error code (for example a short read).
  [[nodiscard]] static ElfError io(std::string text);
  [[nodiscard]] static ElfError object(std::string text);
  [[nodiscard]] static ElfError json(std::string text);
  [[nodiscard]] static ElfError tool(std::string text);
  [[nodiscard]] static ElfError link(std::string text);

  [[nodiscard]] Kind kind() const { return kind_; }
  // The payload's own message, without the kind's prefix.
  [[nodiscard]] const std::string& detail() const { return detail_; }
  // The system error code of an Io error made from one.
  [[nodiscard]] std::optional<std::error_code> io_code() const { return code_; }
  // The payload message of Io, Object and Json; absent for Tool and Link.
  [[nodiscard]] std::optional<std::string> cause() const;

  // "I/O error: ...", "object error: ...", "JSON error: ...", "tool failed: ...", "link error: ..."
  [[nodiscard]] std::string message() const;
  // The kind's name with its payload, e.g. Link("entry symbol is undefined") or
  // Io(Os { code: 2, message: "No such file or directory" }).
  [[nodiscard]] std::string debug() const;

  friend bool operator==(const ElfError&, const ElfError&) = default;

 private:
  ElfError(Kind kind, std::string detail, std::optional<std::error_code> code = std::nullopt)
      : kind_(kind), detail_(std::move(detail)), code_(code) {}

  Kind kind_;
  std::string detail_;
  std::optional<std::error_code> code_;
};

[[nodiscard]] const char* kind_name(ElfError::Kind kind);

}  // namespace qel_elf
