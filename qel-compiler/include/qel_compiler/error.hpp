// CompileError, the error of every fallible operation of the graph compiler.
//
//   CompileError::memory("invalid allocation constraint").message()
//     == "SRAM allocation failed: invalid allocation constraint"
//
// An ExchangeError converts implicitly and unchanged, so the errors of the exchange encoders
// and planners pass through every compiler operation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "qel_exchange/error.hpp"

namespace qel_compiler {

class CompileError {
 public:
  enum class Kind : std::uint8_t {
    Graph,     // malformed inputs or schedules, most arithmetic overflows
    Memory,    // tile memory does not suffice, or allocations conflict
    Exchange,  // an error of the exchange library, carried unchanged
  };

  CompileError(qel_exchange::ExchangeError inner)  // NOLINT: the conversion is the point
      : kind_(Kind::Exchange), payload_(std::move(inner)) {}

  [[nodiscard]] static CompileError graph(std::string text) {
    return CompileError(Kind::Graph, std::move(text));
  }
  [[nodiscard]] static CompileError memory(std::string text) {
    return CompileError(Kind::Memory, std::move(text));
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  // The payload text of Graph and Memory; empty for Exchange.
  [[nodiscard]] std::string_view text() const;
  // The inner error of Exchange; none for the other kinds.
  [[nodiscard]] const qel_exchange::ExchangeError* source() const {
    return std::get_if<qel_exchange::ExchangeError>(&payload_);
  }

  // "invalid graph: {}", "SRAM allocation failed: {}", "exchange lowering failed: {}".
  [[nodiscard]] std::string message() const;
  // The variant name and the payload's debug form: Memory("invalid allocation constraint").
  [[nodiscard]] std::string debug() const;

  friend bool operator==(const CompileError&, const CompileError&) = default;

 private:
  CompileError(Kind kind, std::string text) : kind_(kind), payload_(std::move(text)) {}

  Kind kind_;
  std::variant<std::string, qel_exchange::ExchangeError> payload_;
};

}  // namespace qel_compiler
