// The oracle of the exchange tests: the timing checker's deliveries applied to copies of the
// receive windows.
#include "exchange_step_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace qel_standin::card::testing {
namespace {

namespace memory_map = qel_support::tile_memory;
// Size of the receive window in bytes; each expected window copy and each final read spans it
// whole from kReceiveWindowBase.
constexpr std::uint32_t kWindowBytes =
    memory_map::kReceiveWindowEnd - memory_map::kReceiveWindowBase;

}  // namespace

void expect_step_delivers_what_the_checker_predicts(
    ExchangeStep& step, std::span<const qel_exchange_testing::TileProgram> programs,
    const qel_exchange::Topology& topology) {
  const auto deliveries = qel_exchange_testing::check_exchange_timing(programs);
  ASSERT_TRUE(deliveries.has_value()) << deliveries.error();
  ASSERT_FALSE(deliveries->empty());
  // Only sources at or past the window's end get the fill pattern; sources inside a window are
  // read from the expected copies below instead.
  for (const auto& d : *deliveries) {
    if (d.source_address >= memory_map::kReceiveWindowEnd) {
      step.fill(d.sender_physical, d.source_address, d.count);
    }
  }

  // Each tile's receive window before resolution; replaying the deliveries onto these copies
  // builds the expected result.
  std::map<std::uint16_t, std::vector<std::uint8_t>> windows;
  for (const std::uint16_t tile : step.tiles()) {
    windows[tile] = step.bytes(tile, memory_map::kReceiveWindowBase, kWindowBytes);
  }
  auto ordered = *deliveries;
  // stable_sort keeps the checker's order among deliveries of one send cycle, so which of two
  // overlapping writes lands last stays fixed.
  std::ranges::stable_sort(ordered, {}, &qel_exchange_testing::Delivery::send_cycle);
  for (const auto& d : ordered) {
    // count is in 32-bit words: a count of 3 moves 12 bytes.
    const std::uint32_t bytes = d.count * 4;
    std::vector<std::uint8_t> data;
    // Reading from the copy lets a delivery pass on what earlier deliveries already put into that
    // window.
    if (d.source_address < memory_map::kReceiveWindowEnd) {
      const auto from =
          windows[d.sender_physical].begin() + (d.source_address - memory_map::kReceiveWindowBase);
      data.assign(from, from + bytes);
    } else {
      data = step.bytes(d.sender_physical, d.source_address, bytes);
    }
    std::ranges::copy(data, windows[d.receiver_physical].begin() +
                                (d.destination_address - memory_map::kReceiveWindowBase));
  }

  const auto participants = step.participants();
  EXPECT_EQ(resolve_exchange_step(participants, topology), std::vector<ExchangeFault>{});
  for (const std::uint16_t tile : step.tiles()) {
    EXPECT_TRUE(step.bytes(tile, memory_map::kReceiveWindowBase, kWindowBytes) == windows[tile])
        << "receive window of tile " << tile;
  }
}

}  // namespace qel_standin::card::testing
