// Cost of one tile image link: three objects of 64 functions each, every function calling
// into the next object and loading an address, linked into two executable regions. Packaging
// links once per distinct region and symbol set, so this bounds its linking time.
// Reports time and the process's peak memory.
#include <benchmark/benchmark.h>
#include <elf.h>

#include <cstdint>
#include <string>
#include <vector>

#include "peak_memory.hpp"
#include "qel_elf/link.hpp"
#include "qel_standin/elf_writer.hpp"
#include "qel_support/tile_memory_map.hpp"

namespace {

namespace tile_memory = qel_support::tile_memory;

constexpr std::uint32_t kFunctions = 64;
constexpr std::uint32_t kFunctionBytes = 256;
constexpr std::uint32_t kObjects = 3;

std::string function_name(std::uint32_t object, std::uint32_t function) {
  return "f" + std::to_string(object) + "_" + std::to_string(function);
}

// Object `index` defines its functions, each in its own section, and references the functions
// of the next object by name, so every section is reachable from the first object's first one.
std::vector<std::uint8_t> make_object(std::uint32_t index) {
  qel_standin::ElfObject object;
  for (std::uint32_t f = 0; f < kFunctions; ++f) {
    object.sections.push_back({.name = ".text." + function_name(index, f),
                               .type = SHT_PROGBITS,
                               .flags = SHF_ALLOC | SHF_EXECINSTR,
                               .alignment = 8,
                               .bytes = std::vector<std::uint8_t>(kFunctionBytes, 0)});
    object.symbols.push_back({.name = function_name(index, f),
                              .binding = STB_GLOBAL,
                              .type = STT_FUNC,
                              .section = static_cast<std::uint16_t>(f + 1)});
  }
  for (std::uint32_t f = 0; f < kFunctions; ++f) {
    const auto section = static_cast<std::uint16_t>(f + 1);
    std::uint32_t callee_symbol = f + 1;  // own function: keeps the chain inside the object
    if (index + 1 < kObjects) {
      object.symbols.push_back({.name = function_name(index + 1, f), .binding = STB_GLOBAL});
      callee_symbol = static_cast<std::uint32_t>(object.symbols.size());
    }
    const std::uint32_t next_symbol = (f + 1) % kFunctions + 1;
    for (std::uint32_t word = 0; word < kFunctionBytes / 4; word += 4) {
      object.relocations.push_back({section, word * 4, callee_symbol, 8, 0});
      object.relocations.push_back({section, word * 4 + 4, next_symbol, 3, 0});
      object.relocations.push_back({section, word * 4 + 8, next_symbol, 4, 16});
      object.relocations.push_back({section, word * 4 + 12, next_symbol, 7, 0});
    }
  }
  return qel_standin::write_elf32(object).value();
}

void BM_LinkThreeObjects(benchmark::State& state) {
  std::vector<std::vector<std::uint8_t>> objects;
  for (std::uint32_t i = 0; i < kObjects; ++i) objects.push_back(make_object(i));
  qel_elf::LinkOptions options;
  options.image_base = tile_memory::kLowRuntimeBase;
  options.regions = {{tile_memory::kLowRuntimeBase, tile_memory::kHostReceiveWindowEnd},
                     {0x60000, tile_memory::kExecutableEnd}};
  options.entry_symbol = function_name(0, 0);
  std::uint64_t image_bytes = 0;
  for (auto _ : state) {
    const auto image = qel_elf::link(objects, options);
    if (!image) {
      state.SkipWithError(image.error().message().c_str());
      return;
    }
    image_bytes = image->bytes.size();
    benchmark::DoNotOptimize(image->bytes.data());
  }
  state.counters["image_bytes"] = static_cast<double>(image_bytes);
  state.counters["relocations"] = kObjects * kFunctions * (kFunctionBytes / 4);
  state.counters["peak_memory_kib"] = qel_bench::peak_memory_kib();
}
BENCHMARK(BM_LinkThreeObjects)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
