// The code buffer of one tile's supervisor control program, one emitter per instruction, and
// what every piece of generated code shares: the register and link-register conventions, the
// names of the static runtime's routines, their lookup and the address of a generated word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "qel_runtime/error.hpp"
#include "qel_runtime/static_runtime.hpp"

namespace qel_runtime::static_codegen {

// Runtime symbol name -> tile address, taken from the tile's linked support image.
using RuntimeSymbols = std::map<std::string, std::uint32_t, std::less<>>;

// Registers as the generated code uses them.
namespace reg {
inline constexpr std::uint8_t kCounter = 0;        // invocation counter; scratch of `jump`
inline constexpr std::uint8_t kArgument = 2;       // first routine/kernel argument
inline constexpr std::uint8_t kPlanAddress = 8;    // also scratch of the control-register setup
inline constexpr std::uint8_t kRoutineLink = 9;    // host runs, compact runs, template code
inline constexpr std::uint8_t kKernelLink = 10;    // kernels, plans, cycle samples
inline constexpr std::uint8_t kBarrierLink = 7;    // the worker barrier
inline constexpr std::uint8_t kStackPointer = 11;  // grows downward
inline constexpr std::uint8_t kZero = 15;          // reads zero
}  // namespace reg

// Control registers that the program clears or sets once per invocation before exchanging.
inline constexpr std::uint8_t kControlRegister164 = 164;
inline constexpr std::uint8_t kControlRegister166 = 166;
inline constexpr std::uint8_t kControlRegister167 = 167;

// The runtime's routine and kernel entry names, defined with the rest of its interface.
using qel_runtime::kCompleteSymbol;
using qel_runtime::kernel_symbol;
using qel_runtime::kExchangeComputeRunSymbol;
using qel_runtime::kHostRunSymbol;
using qel_runtime::kRepeatCallSymbol;
using qel_runtime::kSampleCycleNextSymbol;
using qel_runtime::kSampleCycleSymbol;
using qel_runtime::kTemplatePatchSymbol;
using qel_runtime::kWorkerBarrierSymbol;

// The address stored under exactly `name`; "static runtime has no {name} symbol" otherwise.
[[nodiscard]] Result<std::uint32_t> symbol(const RuntimeSymbols& symbols, std::string_view name);

// generated_base + 4 × word, every step checked.
[[nodiscard]] Result<std::uint32_t> generated_address(std::uint32_t generated_base,
                                                      std::uint64_t word);

// Appends instruction words in program order. A failing emitter appends nothing and returns
// the encoder's error message; word i of a program placed at `base` lies at base + 4 × i.
class TileCode {
 public:
  TileCode() = default;

  void instruction(std::uint32_t word) { words_.push_back(word); }
  [[nodiscard]] Result<void> setzi(std::uint8_t reg, std::uint32_t immediate);
  // destination <- word at base + delta + 4 × offset
  [[nodiscard]] Result<void> ld32(std::uint8_t destination, std::uint8_t base, std::uint8_t delta,
                                  std::uint16_t offset);
  [[nodiscard]] Result<void> st32(std::uint8_t source, std::uint8_t base, std::uint8_t delta,
                                  std::uint16_t offset);
  [[nodiscard]] Result<void> add_immediate(std::uint8_t destination, std::uint8_t source,
                                           std::int32_t immediate);
  // control register `special` <- register
  [[nodiscard]] Result<void> put_special(std::uint8_t special, std::uint8_t reg);
  // Target first, link register second: the encoder takes them the other way round.
  [[nodiscard]] Result<void> call(std::uint32_t target, std::uint8_t return_register);
  [[nodiscard]] Result<void> brz(std::uint8_t reg, std::uint32_t target);
  [[nodiscard]] Result<void> branch(std::uint8_t reg);
  // setzi m0, target; br m0. Overwrites m0.
  [[nodiscard]] Result<void> jump(std::uint32_t target);

  // Fixes up a placeholder written earlier.
  void overwrite(std::size_t index, std::uint32_t word) { words_.at(index) = word; }

  [[nodiscard]] const std::vector<std::uint32_t>& words() const { return words_; }
  [[nodiscard]] std::size_t size() const { return words_.size(); }
  // Every word little-endian, in order.
  [[nodiscard]] std::vector<std::uint8_t> bytes() const;

 private:
  std::vector<std::uint32_t> words_;
};

}  // namespace qel_runtime::static_codegen
