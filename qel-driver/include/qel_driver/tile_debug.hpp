// The tile debug interface: every tile's block of debug registers in the configuration window
// of a borrowed Device. Through it the host reads a context's run state, stops a context, runs
// single instruction words in it, and so reads its status word, its program counter and any word
// of tile memory. It keeps no state of its own: everything lives in the tile's registers.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>

#include "qel_driver/device.hpp"

namespace qel_driver {

// Borrows the device, as the loader and the host session do; it must not outlive it. Waits spin
// on one register without sleeping, for at most 100 ms.
//
// Context numbers pass into 1 << context and 2 * context; one past the register's width is
// refused with Invalid "tile context out of range" instead of shifting out of it.
class TileDebug {
 public:
  explicit TileDebug(Device& device) : device_(&device) {}

  [[nodiscard]] DriverResult<std::uint32_t> read_tile_debug(std::uint16_t physical_tile,
                                                            std::uint32_t debug_register);
  [[nodiscard]] DriverResult<void> write_tile_debug(std::uint16_t physical_tile,
                                                    std::uint32_t debug_register,
                                                    std::uint32_t value);
  // The context's 2-bit run state: 0 inactive, 1 running, 2 stopped, 3 stopped on an exception
  // or trap. `context` below 16.
  [[nodiscard]] DriverResult<std::uint32_t> tile_context_state(std::uint16_t physical_tile,
                                                               std::uint32_t context);
  // Executes one instruction word in a context; busy-polls the status for at most 100 ms.
  [[nodiscard]] DriverResult<void> execute_tile_instruction(std::uint16_t physical_tile,
                                                            std::uint32_t context,
                                                            std::uint32_t instruction);
  using Operation = std::function<DriverResult<std::uint32_t>()>;
  // Runs `operation` while the context is stopped: a running context is stopped first and let
  // run again afterwards, whatever the operation's outcome. A stop that times out, or a register
  // access failing before the operation, leaves the run-break bit set. A context already
  // stopped, or inactive when `inactive_is_quiescent`, is left alone. `context` below 32.
  [[nodiscard]] DriverResult<std::uint32_t> with_tile_context(std::uint16_t physical_tile,
                                                              std::uint32_t context,
                                                              bool inactive_is_quiescent,
                                                              const Operation& operation);
  [[nodiscard]] DriverResult<std::uint32_t> with_stopped_tile_context(std::uint16_t physical_tile,
                                                                      std::uint32_t context,
                                                                      const Operation& operation);
  // The context's status word (contexts 0 to 6).
  [[nodiscard]] DriverResult<std::uint32_t> read_tile_context_status(std::uint16_t physical_tile,
                                                                     std::uint32_t context);
  // The status word of a worker context (1 to 6).
  [[nodiscard]] DriverResult<std::uint32_t> read_tile_worker_status(std::uint16_t physical_tile,
                                                                    std::uint32_t context);
  [[nodiscard]] DriverResult<std::uint32_t> read_tile_program_counter(std::uint16_t physical_tile,
                                                                      std::uint32_t context);
  // The memory word sequence alone, without stopping the context.
  [[nodiscard]] DriverResult<std::uint32_t> read_tile_word_in_context(std::uint16_t physical_tile,
                                                                      std::uint32_t context,
                                                                      std::uint32_t address);
  // A word of tile memory (4-byte aligned, 0x4c000 to 0xe7ffc) read through a stopped context.
  [[nodiscard]] DriverResult<std::uint32_t> read_tile_word_from_context(std::uint16_t physical_tile,
                                                                        std::uint32_t context,
                                                                        std::uint32_t address,
                                                                        bool inactive_is_quiescent);
  // Through the supervisor.
  [[nodiscard]] DriverResult<std::uint32_t> read_tile_word(std::uint16_t physical_tile,
                                                           std::uint32_t address);
  // Through a worker context that may be inactive.
  [[nodiscard]] DriverResult<std::uint32_t> read_tile_word_from_inactive_context(
      std::uint16_t physical_tile, std::uint32_t context, std::uint32_t address);

 private:
  // Executes `words` in order in the context, stopping at the first failure, then reads the data
  // register, where each sequence leaves its result.
  [[nodiscard]] DriverResult<std::uint32_t> read_through_data(
      std::uint16_t physical_tile, std::uint32_t context,
      std::initializer_list<std::uint32_t> words);

  Device* device_;  // borrowed
};

}  // namespace qel_driver
