// Support-image symbol sets and the preliminary and final link passes. Links are the costly
// step of packaging, so each distinct key is linked once, on the calling thread, and every tile
// with that key shares the image.
#include "qel_runtime/support_image_links.hpp"

#include <algorithm>

#include "qel_compiler/lowered.hpp"
#include "qel_runtime/static_runtime.hpp"
#include "qel_support/tile_memory_map.hpp"

namespace qel_runtime {
namespace {

// Builds the options for one link. Each region is copied as a start and end pair, the entry is the
// static start routine, and only the given symbols are retained. The preliminary pass passes no
// regions and the fixed entry-code base.
qel_elf::LinkOptions link_options(std::uint32_t image_base, std::vector<AddressRange> regions,
                                  const RetainedSymbols& retained) {
  qel_elf::LinkOptions options;
  options.image_base = image_base;
  options.regions.reserve(regions.size());
  for (const auto& region : regions) options.regions.emplace_back(region.start, region.end);
  options.entry_symbol = std::string(kStaticStartSymbol);
  options.retained_symbols = retained;
  return options;
}

// Links every object into one image and wraps it in a shared pointer to a const image, so tiles
// with the same key hold one copy. A link failure becomes an Error.
Result<SharedImage> link_image(std::span<const std::vector<std::uint8_t>> objects,
                               const qel_elf::LinkOptions& options) {
  auto image = qel_elf::link(objects, options);
  if (!image) return std::unexpected(Error(image.error()));
  return std::make_shared<const qel_elf::LinkedImage>(std::move(*image));
}

}  // namespace

// The four base routines are always listed. Profiling adds the two cycle-sample routines and
// templates add the patch routine, so both flags set give seven names.
std::vector<std::string> runtime_symbols(bool profiling, bool templates) {
  std::vector<std::string> out = {std::string(kWorkerBarrierSymbol), std::string(kCompleteSymbol),
                                  std::string(kHostRunSymbol), std::string(kRepeatCallSymbol)};
  if (profiling) {
    out.emplace_back(kSampleCycleSymbol);
    out.emplace_back(kSampleCycleNextSymbol);
  }
  if (templates) out.emplace_back(kTemplatePatchSymbol);
  return out;
}

// Sorting and removing duplicates make the list a canonical cache key. Two tiles whose compute
// steps use the same kernels in a different order, or repeat one kernel, get equal lists and share
// an image.
RetainedSymbols tile_retained_symbols(std::span<const std::string> runtime,
                                      const qel_compiler::LoweredTileProgram& program,
                                      bool has_compact_runs) {
  RetainedSymbols out(runtime.begin(), runtime.end());
  if (has_compact_runs) out.emplace_back(kExchangeComputeRunSymbol);
  for (const auto& step : program.steps) {
    if (const auto* compute = step.compute()) {
      out.push_back(kernel_symbol(compute->command->specialization.operation));
    }
  }
  std::ranges::sort(out);
  const auto duplicates = std::ranges::unique(out);
  out.erase(duplicates.begin(), duplicates.end());
  return out;
}

// Maps every runtime routine and each compute step's kernel to the entry-code address, the same
// base the preliminary link uses. Emplace keeps the first entry, so a repeated kernel yields one
// entry.
static_codegen::RuntimeSymbols placeholder_symbols(
    const qel_compiler::LoweredTileProgram& program) {
  constexpr std::uint32_t kPlaceholder = qel_support::tile_memory::kEntryCode;
  static_codegen::RuntimeSymbols out;
  for (const auto name : kRuntimeRoutineSymbols) out.emplace(std::string(name), kPlaceholder);
  for (const auto& step : program.steps) {
    if (const auto* compute = step.compute()) {
      out.emplace(kernel_symbol(compute->command->specialization.operation), kPlaceholder);
    }
  }
  return out;
}

// Copies the linked image's whole symbol table into a runtime symbol map.
static_codegen::RuntimeSymbols image_symbols(const qel_elf::LinkedImage& image) {
  return {image.symbols.begin(), image.symbols.end()};
}

// The first loop links once per distinct retained set. The second gives each tile, in input order,
// the shared image for its set.
Result<PreliminaryLinks> link_preliminary_images(std::span<const std::vector<std::uint8_t>> objects,
                                                 std::span<const RetainedSymbols> tile_retained) {
  PreliminaryLinks out;
  for (const auto& retained : tile_retained) {
    if (out.cache.contains(retained)) continue;
    auto image =
        link_image(objects, link_options(qel_support::tile_memory::kEntryCode, {}, retained));
    if (!image) return std::unexpected(image.error());
    out.cache.emplace(retained, std::move(*image));
  }

  out.images.reserve(tile_retained.size());
  for (const auto& retained : tile_retained) {
    const auto found = out.cache.find(retained);
    // Guard only; the first loop has already cached every set.
    if (found == out.cache.end()) return std::unexpected(Error("missing preliminary tile image"));
    out.images.push_back(found->second);
  }
  return out;
}

// Each key pairs a tile's regions with its retained set, so tiles share an image only when both
// match. image_regions must have at least one entry per tile, since it is indexed by i.
Result<FinalLinks> link_final_images(std::span<const std::vector<std::uint8_t>> objects,
                                     std::span<const RetainedSymbols> tile_retained,
                                     std::span<const std::vector<AddressRange>> image_regions) {
  FinalLinks out;
  std::vector<FinalLinkKey> keys;
  keys.reserve(tile_retained.size());
  for (std::size_t i = 0; i < tile_retained.size(); ++i) {
    keys.emplace_back(image_regions[i], tile_retained[i]);
    const auto& key = keys.back();
    if (out.cache.contains(key)) continue;
    // Checked only for a key not yet cached; a key with no regions never enters the cache because
    // this returns first.
    if (key.first.empty()) return std::unexpected(Error("tile has no executable region"));
    // The image is based at the first region's start: regions starting at 0x4000 and 0x9000 give
    // base 0x4000.
    auto image = link_image(objects, link_options(key.first.front().start, key.first, key.second));
    if (!image) return std::unexpected(image.error());
    out.cache.emplace(key, std::move(*image));
  }

  out.images.reserve(keys.size());
  for (const auto& key : keys) {
    const auto found = out.cache.find(key);
    if (found == out.cache.end()) return std::unexpected(Error("missing linked tile image"));
    out.images.push_back(found->second);
  }
  return out;
}

}  // namespace qel_runtime
