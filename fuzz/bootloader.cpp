// Fuzzes the loader's reading of the bootloader file. An accepted file gives the one segment's
// file bytes padded with zeros to whole KiB, at most 4096 bytes, and installing it hands the
// card's autoloader exactly those bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "check.hpp"
#include "qel_driver/loader.hpp"
#include "qel_elf/load_segments.hpp"
#include "qel_support/tile_memory_map.hpp"
#include "sim_device.hpp"
#include "trace_events.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qel_fuzz::trace_every_event();
  const std::span<const std::uint8_t> file(data, size);
  qel_fuzz::SimDevice sim;
  auto loader = qel_driver::Loader::create(sim.device, file);
  if (!loader) {
    QEL_FUZZ_CHECK(!loader.error().message().empty());
    return 0;
  }

  const std::span<const std::uint8_t> bootloader = loader->bootloader();
  QEL_FUZZ_CHECK(!bootloader.empty() && bootloader.size() <= 4096 && bootloader.size() % 1024 == 0);
  const auto segments = qel_elf::load_segments(file);
  QEL_FUZZ_CHECK(segments.has_value());
  const auto segment = std::ranges::find_if(*segments, [](const qel_elf::LoadSegment& s) {
    return s.address == qel_support::tile_memory::kBootloaderBase && s.memory_size != 0;
  });
  QEL_FUZZ_CHECK(segment != segments->end());
  const auto contents = qel_elf::segment_contents(file, *segment);
  QEL_FUZZ_CHECK(contents.has_value() && contents->size() <= bootloader.size());
  QEL_FUZZ_CHECK(std::ranges::equal(*contents, bootloader.first(contents->size())));
  QEL_FUZZ_CHECK(std::ranges::all_of(bootloader.subspan(contents->size()),
                                     [](std::uint8_t byte) { return byte == 0; }));

  QEL_FUZZ_CHECK(loader->install_bootloader(1472).has_value());
  QEL_FUZZ_CHECK(std::ranges::equal(sim.card->autoloader().bootloader(), bootloader));
  return 0;
}
