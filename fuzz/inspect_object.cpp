// Fuzzes kernel object inspection: any bytes give a summary or an error, never a crash, and a
// summary keeps the orders it promises.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "check.hpp"
#include "qel_elf/inspect.hpp"
#include "trace_events.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qel_fuzz::trace_every_event();
  const std::span<const std::uint8_t> bytes(data, size);
  const auto summary = qel_elf::inspect_object(bytes);
  if (!summary) {
    QEL_FUZZ_CHECK(!summary.error().message().empty());
    return 0;
  }
  QEL_FUZZ_CHECK(summary->architecture == "Marivane");
  QEL_FUZZ_CHECK(std::ranges::is_sorted(summary->defined_symbols));
  QEL_FUZZ_CHECK(std::ranges::is_sorted(summary->undefined_symbols));
  QEL_FUZZ_CHECK(std::ranges::adjacent_find(summary->relocation_types, std::greater_equal<>()) ==
                 summary->relocation_types.end());
  // Inspection only reads: the same bytes give the same summary.
  QEL_FUZZ_CHECK(qel_elf::inspect_object(bytes) == summary);
  return 0;
}
