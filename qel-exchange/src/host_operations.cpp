// Wrapping of host operations into host phase programs.
#include "qel_exchange/host_operations.hpp"

#include <cstddef>
#include <string_view>

#include "host_common.hpp"
#include "qel_exchange/host_packets.hpp"
#include "qel_exchange/words.hpp"

namespace qel_exchange {
namespace {

using host_detail::kPacketRegister;
using host_detail::send_header;

// Special register 160 selects the tile's host multiplexer. It is set when a program opens and
// reset to kIdleSource when it closes.
constexpr std::uint8_t kHostMuxSpecial = 160;
// The setup of the target's special registers, which must precede the request packet.
constexpr std::size_t kCombinedPrefixWords = 2;

std::unexpected<ExchangeError> schedule_error(std::string_view text) {
  return std::unexpected(ExchangeError::schedule(text));
}

// Selects the tile's host multiplexer and enters with `entry_sync`.
std::vector<std::uint32_t> open_host_operation(std::uint32_t mux, std::uint32_t entry_sync) {
  // setzi loads the multiplexer into $m8, put copies it into special 160, and then comes the entry
  // sync. setzi_m does not mask, so mux must fit the 20-bit immediate.
  return {setzi_m(kPacketRegister, mux), put_special_from_m8(kHostMuxSpecial), entry_sync};
}

// The same for every entry: releases the multiplexer and returns.
void close_host_operation(std::vector<std::uint32_t>& program) {
  // Appended whichever sync opened the program: the target sync, kIdleSource back into special 160
  // through $m8, and the program's only return.
  program.insert(program.end(), {kHostTargetSyncWord, setzi_m(kPacketRegister, kIdleSource),
                                 put_special_from_m8(kHostMuxSpecial), kReturnWord});
}

bool ends_with_return(std::span<const std::uint32_t> operation) {
  return !operation.empty() && operation.back() == kReturnWord;
}

}  // namespace

ExchangeResult<std::vector<std::uint32_t>> wrap_host_operation(
    std::uint16_t physical_tile, std::span<const std::uint32_t> operation,
    std::uint32_t entry_sync) {
  // The return check comes before the tile lookup, so an operation without a return fails with the
  // schedule error even for an invalid tile.
  if (!ends_with_return(operation)) return schedule_error("host target operation return");
  const auto mux = host_mux_for_tile(physical_tile);
  if (!mux) return std::unexpected(mux.error());
  auto program = open_host_operation(*mux, entry_sync);
  // The operation's own return is dropped so control runs into the closing words. A 5-word
  // operation yields 3 + 4 + 4 = 11 words.
  program.insert(program.end(), operation.begin(), operation.end() - 1);
  close_host_operation(program);
  return program;
}

ExchangeResult<std::vector<std::uint32_t>> wrap_host_xreq_operation(
    std::uint16_t physical_tile, std::span<const std::uint32_t> operation) {
  return wrap_host_operation(physical_tile, operation, kHostRequestSyncWord);
}

ExchangeResult<std::vector<std::uint32_t>> wrap_host_target_operation(
    std::uint16_t physical_tile, std::span<const std::uint32_t> operation) {
  return wrap_host_operation(physical_tile, operation, kHostTargetSyncWord);
}

ExchangeResult<std::vector<std::uint32_t>> wrap_combined_host_operation(
    std::uint16_t physical_tile, std::span<const std::uint32_t> operation,
    std::uint32_t xreq_packet_address) {
  if (!ends_with_return(operation)) return schedule_error("local host operation return");
  const auto body = operation.first(operation.size() - 1);
  // The body, without its return, must hold both prefix words, and the request address must be
  // 8-byte aligned.
  if (body.size() < kCombinedPrefixWords || xreq_packet_address % 8 != 0) {
    return schedule_error("local host operation prefix");
  }
  const auto mux = host_mux_for_tile(physical_tile);
  if (!mux) return std::unexpected(mux.error());
  // The address is sent as a word index, so 0x100 becomes base word 0x40. An address too large for
  // the field fails here.
  const auto request = send_header(xreq_packet_address);
  if (!request) return std::unexpected(request.error());
  auto program = open_host_operation(*mux, kHostRequestSyncWord);
  // The request send goes between the two setup words and the rest of the body.
  program.insert(program.end(), body.begin(), body.begin() + kCombinedPrefixWords);
  program.push_back(*request);
  program.insert(program.end(), body.begin() + kCombinedPrefixWords, body.end());
  close_host_operation(program);
  return program;
}

}  // namespace qel_exchange
