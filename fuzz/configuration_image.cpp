// Fuzzes configuration replay on the card model. A replayed image must have been well formed,
// and the card must have received exactly its records in order (less the captured marks),
// followed by both marks cleared.
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "check.hpp"
#include "qel_driver/card_interface.hpp"
#include "qel_support/bytes.hpp"
#include "sim_device.hpp"
#include "trace_events.hpp"

namespace {

namespace ci = qel_driver::card_interface;
using qel_standin::card::HostAction;

std::uint32_t le32(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return qel_support::load_le<std::uint32_t>(bytes, offset);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qel_fuzz::trace_every_event();
  const std::span<const std::uint8_t> image(data, size);
  qel_fuzz::SimDevice sim;
  sim.card->trace().clear_actions();
  const auto replayed = sim.device.replay_configuration(image);
  if (!replayed) {
    QEL_FUZZ_CHECK(!replayed.error().message().empty());
    return 0;
  }

  QEL_FUZZ_CHECK(size >= 12 && (size - 12) % 8 == 0 && le32(image, 8) == (size - 12) / 8);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> expected;
  for (std::size_t record = 12; record < size; record += 8) {
    const std::uint32_t offset = le32(image, record);
    if (offset == ci::kGs1 || offset == ci::kGs2) continue;
    expected.emplace_back(offset, le32(image, record + 4));
  }
  expected.emplace_back(ci::kGs1, 0);
  expected.emplace_back(ci::kGs2, 0);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> stored;
  for (const HostAction& action : sim.card->trace().actions()) {
    if (action.kind == HostAction::Kind::Store) stored.emplace_back(action.code, action.value);
  }
  QEL_FUZZ_CHECK(stored == expected);
  return 0;
}
