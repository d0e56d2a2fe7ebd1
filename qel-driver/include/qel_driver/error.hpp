// DriverError: the one error of the device driver. Its message is what every caller above the
// driver shows; a step that wraps an inner error keeps the inner message whole after its context.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "qel_elf/error.hpp"
#include "qel_package/error.hpp"

namespace qel_driver {

class DriverError {
 public:
  // Declaration order is part of the interface.
  enum class Kind : std::uint8_t { Io, Invalid, Timeout, Package, Elf };

  // A failed operating-system call: `operation` names the step, `source` is the system error.
  [[nodiscard]] static DriverError io(std::string operation, std::error_code source);
  [[nodiscard]] static DriverError invalid(std::string text);
  [[nodiscard]] static DriverError timeout(std::string text);
  // A failed wait inside a named step: the step, then the failure's whole message ("device
  // timeout: execute sentinel: device timeout: HSP register 0x302c: ...").
  [[nodiscard]] static DriverError timeout(std::string_view step, const DriverError& failure);

  // Package and ELF reader errors convert unchanged.
  DriverError(qel_package::PackageError error);  // NOLINT(google-explicit-constructor)
  DriverError(qel_elf::ElfError error);          // NOLINT(google-explicit-constructor)

  [[nodiscard]] Kind kind() const;
  // "open QEL device: No such file or directory (os error 2)", "invalid device data: NUL in
  // path", "device timeout: hardware autoloader", "package error: ...", "ELF error: ...".
  [[nodiscard]] std::string message() const;
  // The message of the next error in the chain: the system error's description for Io, the
  // held error's message for Package and Elf; none for Invalid and Timeout.
  [[nodiscard]] std::optional<std::string> source() const;
  // The system error of Io.
  [[nodiscard]] std::optional<std::error_code> os_error() const;

  friend bool operator==(const DriverError&, const DriverError&) = default;

 private:
  struct Io {
    std::string operation;
    std::error_code source;
    friend bool operator==(const Io&, const Io&) = default;
  };
  struct Invalid {
    std::string text;
    friend bool operator==(const Invalid&, const Invalid&) = default;
  };
  struct Timeout {
    std::string text;
    friend bool operator==(const Timeout&, const Timeout&) = default;
  };
  using Payload = std::variant<Io, Invalid, Timeout, qel_package::PackageError, qel_elf::ElfError>;

  explicit DriverError(Payload payload) : payload_(std::move(payload)) {}

  Payload payload_;
};

// Io from the operation text and the calling thread's last system error (errno); call it right
// after the failing call, before anything that may change errno.
[[nodiscard]] DriverError io_error(std::string_view operation);

}  // namespace qel_driver
