// The card's side of the application loader: it takes the host's GS1 marks. A mark with a batch
// in the transport buffer writes the batch's framed images into the tiles' memories; a mark
// with the execute sentinel in the buffer ends loading and starts every loaded tile at its entry
// code; the next mark is the application's initial mark. A batch that breaks the transport
// format is named as a protocol violation and its mark is left untaken, so the host times out.
// Before a bootloader is installed, and once the tiles run, GS1's marks are taken at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "qel_standin/card/autoloader.hpp"
#include "qel_standin/card/card.hpp"
#include "qel_standin/card/card_registers.hpp"
#include "qel_standin/card/control_requests.hpp"
#include "qel_standin/card/host_trace.hpp"

namespace qel_standin::card {

class TileLoader {
 public:
  enum class Stage : std::uint8_t { Loading, Started, Running };

  // Takes GS1's marks of `registers` from now on.
  TileLoader(CardRegisters& registers, const ControlRequests& requests, HostTrace& trace,
             Card& tiles, const Autoloader& autoloader);
  TileLoader(const TileLoader&) = delete;
  TileLoader& operator=(const TileLoader&) = delete;

  [[nodiscard]] Stage stage() const { return stage_; }
  [[nodiscard]] std::uint32_t batches() const { return batches_; }
  // The mark that followed the execute sentinel.
  [[nodiscard]] std::optional<std::uint32_t> initial_mark() const { return initial_mark_; }

 private:
  void take(std::uint32_t mark);
  // Whether the mark was taken.
  [[nodiscard]] bool loading_mark(std::uint32_t mark);
  // The batch's format error, if any; the batch is written only when it has none.
  [[nodiscard]] std::optional<std::string> load_batch(std::span<const std::uint8_t> transport);
  [[nodiscard]] std::optional<std::string> check_tile(std::span<const std::uint8_t> transport,
                                                      std::size_t slot) const;

  CardRegisters& registers_;
  const ControlRequests& requests_;
  HostTrace& trace_;
  Card& tiles_;
  const Autoloader& autoloader_;
  Stage stage_ = Stage::Loading;
  std::uint32_t batches_ = 0;
  std::optional<std::uint32_t> initial_mark_;
};

}  // namespace qel_standin::card
