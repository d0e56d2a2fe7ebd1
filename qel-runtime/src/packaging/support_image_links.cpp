// Support-image symbol sets and the preliminary and final link passes. Links are the costly
// step of packaging, so each distinct key is linked once, on the calling thread, and every tile
// with that key shares the image.
#include "support_image_links.hpp"

#include <algorithm>

#include "qel_compiler/lowered.hpp"
#include "qel_runtime/static_runtime.hpp"
#include "qel_support/tile_memory_map.hpp"

namespace qel_runtime {
namespace {

// Each region is copied into the options as a (start, end) pair. The entry symbol is always the
// static start symbol. The preliminary pass passes no regions here and the final pass passes the
// tile's free executable regions.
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

Result<SharedImage> link_image(std::span<const std::vector<std::uint8_t>> objects,
                               const qel_elf::LinkOptions& options) {
  // On failure the link's error is passed on through `fail`. On success the image is moved into a
  // shared pointer to const, so the cache and every tile with the same key hold one immutable
  // image.
  auto image = qel_elf::link(objects, options);
  if (!image) return fail(image.error());
  return std::make_shared<const qel_elf::LinkedImage>(std::move(*image));
}

// Links the first tile of each distinct key, in tile order, then hands every tile its key's
// image; `missing` names a key that no link produced.
template <typename Key, typename Options>
Result<void> link_once_per_key(std::span<const std::vector<std::uint8_t>> objects,
                               std::span<const Key> keys, const Options& options_for,
                               std::map<Key, SharedImage>& cache, std::vector<SharedImage>& images,
                               const char* missing) {
  // Only the first tile with each key links. For keys A, B, A this links A and then B. A cache
  // that already holds a key is reused without linking it again. The first failing option or link
  // returns at once, leaving the cache with only the keys linked so far.
  for (const auto& key : keys) {
    if (cache.contains(key)) continue;
    auto options = options_for(key);
    if (!options) return std::unexpected(options.error());
    auto image = link_image(objects, *options);
    if (!image) return std::unexpected(image.error());
    cache.emplace(key, std::move(*image));
  }
  images.reserve(keys.size());
  // The second pass hands each tile its key's cached pointer. For A, B, A the images are [A, B,
  // A], where the first and third are the same object.
  for (const auto& key : keys) {
    const auto found = cache.find(key);
    if (found == cache.end()) return fail(missing);
    images.push_back(found->second);
  }
  return {};
}

}  // namespace

// The result holds four names, then up to three more, in this fixed order. It is not sorted here;
// `tile_retained_symbols` sorts the list once the tile's own names are added.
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

RetainedSymbols tile_retained_symbols(std::span<const std::string> runtime,
                                      const qel_compiler::LoweredTileProgram& program,
                                      bool has_compact_runs) {
  RetainedSymbols out(runtime.begin(), runtime.end());
  if (has_compact_runs) out.emplace_back(kExchangeComputeRunSymbol);
  // A kernel used by several Compute steps is pushed once per step, so the list can hold repeats
  // until the sort and unique below.
  for (const auto& step : program.steps) {
    if (const auto* compute = step.compute()) {
      out.push_back(kernel_symbol(compute->command->specialization.operation));
    }
  }
  // Sorting and removing repeats make two tiles that keep the same routines produce equal lists,
  // whatever their step order. Equal lists are equal map keys, so those tiles share one link.
  std::ranges::sort(out);
  const auto duplicates = std::ranges::unique(out);
  out.erase(duplicates.begin(), duplicates.end());
  return out;
}

static_codegen::RuntimeSymbols placeholder_symbols(
    const qel_compiler::LoweredTileProgram& program) {
  constexpr std::uint32_t kPlaceholder = qel_support::tile_memory::kEntryCode;
  static_codegen::RuntimeSymbols out;
  // Every entry gets the same placeholder address, so only the set of names matters here.
  // `emplace` leaves a kernel name that is already present unchanged.
  for (const auto name : kRuntimeRoutineSymbols) out.emplace(std::string(name), kPlaceholder);
  for (const auto& step : program.steps) {
    if (const auto* compute = step.compute()) {
      out.emplace(kernel_symbol(compute->command->specialization.operation), kPlaceholder);
    }
  }
  return out;
}

static_codegen::RuntimeSymbols image_symbols(const qel_elf::LinkedImage& image) {
  return {image.symbols.begin(), image.symbols.end()};
}

Result<PreliminaryLinks> link_preliminary_images(std::span<const std::vector<std::uint8_t>> objects,
                                                 std::span<const RetainedSymbols> tile_retained) {
  PreliminaryLinks out;
  // The preliminary key is the retained list alone: each image is based at the entry code address
  // and has no region bound.
  const auto options = [](const RetainedSymbols& retained) -> Result<qel_elf::LinkOptions> {
    return link_options(qel_support::tile_memory::kEntryCode, {}, retained);
  };
  auto linked = link_once_per_key(objects, tile_retained, options, out.cache, out.images,
                                  "missing preliminary tile image");
  if (!linked) return std::unexpected(linked.error());
  return out;
}

Result<FinalLinks> link_final_images(std::span<const std::vector<std::uint8_t>> objects,
                                     std::span<const RetainedSymbols> tile_retained,
                                     std::span<const std::vector<AddressRange>> image_regions) {
  std::vector<FinalLinkKey> keys;
  keys.reserve(tile_retained.size());
  // `image_regions` must have an entry for each entry of `tile_retained`. Each tile's key pairs
  // its regions with its retained list.
  for (std::size_t i = 0; i < tile_retained.size(); ++i) {
    keys.emplace_back(image_regions[i], tile_retained[i]);
  }
  FinalLinks out;
  // Two tiles with equal retained lists but different regions link separately. The base is the
  // start of the first region given.
  const auto options = [](const FinalLinkKey& key) -> Result<qel_elf::LinkOptions> {
    const auto& [regions, retained] = key;
    if (regions.empty()) return fail("tile has no executable region");
    return link_options(regions.front().start, regions, retained);
  };
  auto linked = link_once_per_key(objects, std::span<const FinalLinkKey>(keys), options, out.cache,
                                  out.images, "missing linked tile image");
  if (!linked) return std::unexpected(linked.error());
  return out;
}

}  // namespace qel_runtime
