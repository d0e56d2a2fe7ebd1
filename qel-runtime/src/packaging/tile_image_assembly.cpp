// Tile image assembly: the per-tile words patched into the support image, the segments of one
// tile in load order, the template record and patch group bytes, and the merged initial data.
#include "tile_image_assembly.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "qel_elf/link.hpp"
#include "qel_exchange/topology.hpp"
#include "qel_exchange/word_format.hpp"
#include "qel_exchange/words.hpp"
#include "qel_package/application.hpp"
#include "qel_runtime/host_plan_bytes.hpp"
#include "qel_runtime/static_host_layout.hpp"
#include "qel_runtime/static_runtime.hpp"
#include "qel_runtime/tile_host_plans.hpp"
#include "qel_support/bytes.hpp"
#include "qel_support/checked.hpp"
#include "qel_support/tile_memory_map.hpp"
#include "static_object_placement.hpp"
#include "tile_exchange_plans.hpp"

namespace qel_runtime {

namespace {

namespace tm = qel_support::tile_memory;
using static_codegen::StaticTemplatePatchEntry;
using static_codegen::StaticTemplatePatchValue;
using static_codegen::StaticTemplatePlan;
using static_codegen::StaticTemplateRecordWord;
using static_codegen::template_patch_group_span;
using static_codegen::template_patch_ranges;
using static_codegen::template_patch_storage_words_range;
using Symbols = std::map<std::string, std::uint32_t>;

// Slots per patch block: each block's changed-slot mask is one 32-bit word, and each flag word
// likewise carries 32 flags.
constexpr std::uint64_t kPatchBlockSlots = 32;

// Rounds the quotient up, so a partial block still counts; for example 70 slots over blocks of 32
// give (70 + 31) / 32 = 3.
std::uint64_t ceil_div(std::uint64_t value, std::uint64_t divisor) {
  return (value + divisor - 1) / divisor;
}

// Narrowing failures and failed checked arithmetic both report this one error kind.
Error narrowing_error() { return Error(qel_support::NarrowingError{}); }

// Turns the support library's optional narrowing into a Result, failing when `value` does not fit
// in `To`.
template <std::integral To, std::integral From>
Result<To> narrow(From value) {
  auto out = qel_support::narrow<To>(value);
  if (!out) return std::unexpected(narrowing_error());
  return *out;
}

// Ranges of tile memory that the loader and the runtime own, whatever the graph asks for.
struct ReservedRange {
  // Half-open: `start` is inside the range, `end` is the first address past it, as the overlap
  // test in initial_data treats them.
  std::uint32_t start;
  std::uint32_t end;
  std::string_view name;
};
// Only initial_data checks buffers against these ranges.
constexpr std::array<ReservedRange, 2> kReservedForRuntime = {{
    {tm::kBootloaderBase, tm::kEntryAreaEnd, "bootloader and entry code"},
    {tm::kLowRuntimeBase, tm::kLowRuntimeEnd, "low runtime area"},
}};

// A literal word yields its stored value; any other word is read as a Symbol and looked up by
// name, and a name absent from `symbols` fails instead of yielding a default.
Result<std::uint32_t> resolve_word(const StaticTemplateRecordWord& word, const Symbols& symbols) {
  if (const auto* value = word.value()) return *value;
  const auto& name = std::get<StaticTemplateRecordWord::Symbol>(word.word).name;
  const auto found = symbols.find(name);
  if (found == symbols.end()) {
    return fail(fmt::format("static template references missing {}", name));
  }
  return found->second;
}

// The byte offset in image.bytes of the word that `name` labels.
Result<std::uint64_t> symbol_offset(const qel_elf::LinkedImage& image, std::string_view name) {
  const auto found = image.symbols.find(std::string(name));
  if (found == image.symbols.end()) {
    return fail(fmt::format("static runtime has no {} symbol", name));
  }
  const std::uint32_t address = found->second;
  for (const auto& segment : image.segments) {
    // A segment whose size does not fit 32 bits fails the whole lookup, even when the symbol lies
    // in a later segment.
    auto size = narrow<std::uint32_t>(segment.size);
    if (!size) return std::unexpected(size.error());
    // The end is summed in 64 bits so that a segment reaching the top of the 32-bit space does not
    // wrap to a small end.
    if (address >= segment.address &&
        std::uint64_t{address} < std::uint64_t{segment.address} + *size) {
      return segment.offset + (address - segment.address);
    }
  }
  return fail(fmt::format("{} is outside linked image segments", name));
}

// The support image's bytes with the tile's values in its patched setzi words.
Result<std::vector<std::uint8_t>> patched_support_code(const TileImageParts& parts,
                                                       std::uint16_t physical) {
  // One setzi word to rewrite: the symbol that labels it and the immediate it receives.
  struct Patch {
    std::string_view symbol;
    std::uint32_t value;
  };
  // Wrapping here only feeds the setzi range check: none of these values fits 20 bits then.
  const std::uint32_t worker_base = parts.worker_sync_address + kWorkerAreaOffset;
  // The worker sync context base is the logical tile times 8 and the seed base is the physical
  // tile plus one, times 8; for logical tile 5 on physical tile 3 these are 40 and 32.
  std::vector<Patch> patches = {
      {kProgramAddressSymbol, parts.program_base},
      {kWorkerSyncContextBaseSymbol, std::uint32_t{parts.logical_tile} * 8},
      {kWorkerBaseSymbol, worker_base},
      {kPrngSeedBaseSymbol, (std::uint32_t{physical} + 1) * 8},
      {kHostStagingAddressSymbol, parts.staging_address},
  };
  // Without profiling the two sample symbols are never looked up, so an image that lacks them
  // still patches.
  if (parts.profiling) {
    patches.push_back({kSampleWorkerBaseSymbol, worker_base});
    patches.push_back({kSampleNextWorkerBaseSymbol, worker_base});
  }
  patches.push_back({kCompletionAddressSymbol, parts.completion_address});

  // Every symbol is looked up before any word changes, in the table's order.
  std::vector<std::uint64_t> offsets;
  for (const auto& patch : patches) {
    auto offset = symbol_offset(*parts.image, patch.symbol);
    if (!offset) return std::unexpected(offset.error());
    offsets.push_back(*offset);
  }
  // The patches go into a copy, so the linked image that `parts.image` points at keeps its bytes
  // as linked.
  std::vector<std::uint8_t> code = parts.image->bytes;
  for (std::size_t i = 0; i < patches.size(); ++i) {
    // Fails when a value is wider than the setzi immediate or the word would run past the end of
    // the code.
    if (auto r = patch_setzi_immediate(code, offsets[i], patches[i].value); !r) {
      return std::unexpected(r.error());
    }
  }
  return code;
}

// Template data as (address, bytes) runs in the order they are made.
struct TemplateSegment {
  // The tile address where these bytes load.
  std::uint32_t address = 0;
  // Little-endian words in memory order.
  std::vector<std::uint8_t> bytes;
  bool patch_group = false;  // never merged with a neighbour
};

// Resolves in order and stops at the first word whose symbol is missing.
Result<std::vector<std::uint32_t>> resolve_words(std::span<const StaticTemplateRecordWord> words,
                                                 const Symbols& symbols) {
  std::vector<std::uint32_t> out;
  out.reserve(words.size());
  for (const auto& word : words) {
    auto value = resolve_word(word, symbols);
    if (!value) return std::unexpected(value.error());
    out.push_back(*value);
  }
  return out;
}

// Appends to the previous segment when that one is not a patch group and ends exactly at
// `address`; for example a segment at 0x1000 holding 8 bytes absorbs a part at 0x1008, while a
// part at 0x1010 starts a new segment. The end is computed in 64 bits so it cannot wrap.
void add_record_part(std::vector<TemplateSegment>& segments, std::uint32_t address,
                     std::vector<std::uint8_t> bytes) {
  if (!segments.empty()) {
    auto& last = segments.back();
    if (!last.patch_group &&
        std::uint64_t{last.address} + last.bytes.size() == std::uint64_t{address}) {
      last.bytes.insert(last.bytes.end(), bytes.begin(), bytes.end());
      return;
    }
  }
  segments.push_back({address, std::move(bytes), false});
}

// Emits the shared words, then the first record cut at `record_split` into its primary and
// secondary halves, each at its own address, then every nonempty patch's groups. Only the first
// record and the first primary and secondary addresses are read. With no records, an empty word
// list stands in, so both halves are empty and the split is 0.
Result<void> add_template_segments(std::vector<TemplateSegment>& segments,
                                   const StaticTemplatePlan& plan, const Symbols& symbols) {
  static const std::vector<StaticTemplateRecordWord> kNoWords;
  const auto& first = plan.records.empty() ? kNoWords : plan.records.front();
  // Clamped to the first record's size so `first(split)` and `subspan(split)` stay in range; a
  // split of 10 over a 6-word record gives 6 primary words and no secondary ones.
  const std::size_t split = std::min<std::size_t>(plan.record_split, first.size());
  const std::span<const StaticTemplateRecordWord> first_words(first);
  // An empty address list gives address 0.
  const std::uint32_t primary = plan.record_addresses.empty() ? 0 : plan.record_addresses.front();
  const std::uint32_t secondary =
      plan.record_secondary_addresses.empty() ? 0 : plan.record_secondary_addresses.front();
  const std::array<std::pair<std::uint32_t, std::span<const StaticTemplateRecordWord>>, 3> parts = {
      {{plan.shared_address, plan.shared},
       {primary, first_words.first(split)},
       {secondary, first_words.subspan(split)}}};
  for (const auto& [address, words] : parts) {
    // Empty parts add no segment, so no zero-length record part is merged or emitted.
    if (words.empty()) continue;
    auto resolved = resolve_words(words, symbols);
    if (!resolved) return std::unexpected(resolved.error());
    add_record_part(segments, address, words_to_bytes(*resolved));
  }

  const auto groups = template_patch_ranges(first.size(), plan.record_split).groups();
  // Patch 0 produces no group bytes here; each later nonempty patch adds one segment for every
  // group in which it has storage words.
  for (std::size_t i = 1; i < plan.patches.size(); ++i) {
    const auto& patch = plan.patches[i];
    if (patch.empty()) continue;
    for (std::size_t p = 0; p < groups.size(); ++p) {
      if (template_patch_storage_words_range(groups[p], patch) == 0) continue;
      const auto span = template_patch_group_span(groups[p], patch);
      if (!span) {
        return fail("nonempty static template patch has no group span");
      }
      auto words = encode_template_patch_group(groups[p], plan.record_split, patch, *span, symbols);
      if (!words) return std::unexpected(words.error());
      // Pushed directly with `patch_group` set, so add_record_part neither appends to this segment
      // nor merges it into a record part.
      segments.push_back({plan.patch_addresses.at(i)[p], words_to_bytes(*words), true});
    }
  }
  return {};
}

// A segment over a whole blob from offset 0, with file size equal to memory size; callers that
// need another offset set `blob_offset` afterwards.
qel_package::Segment segment_of(std::uint32_t address, std::uint32_t size, std::size_t blob,
                                std::uint32_t flags) {
  return {.address = address,
          .memory_size = size,
          .blob = blob,
          .blob_offset = 0,
          .file_size = size,
          .flags = flags};
}

// Builds a zero-filled buffer from kPlanAreaBase up to `plans.end` and writes the rows and each
// compute run's table at their addresses; bytes that no row covers stay zero. An end below the
// base fails, and an end equal to it gives an empty area, for which prepare_tile_image adds no
// segment.
Result<std::vector<std::uint8_t>> exchange_plan_area(const TileExchangePlans& plans) {
  const auto length = qel_support::checked_sub(plans.end, tm::kPlanAreaBase);
  if (!length) return std::unexpected(narrowing_error());
  std::vector<std::uint8_t> area(*length, 0);
  for (const auto& row : plans.rows) {
    if (auto r = write_plan_bytes(area, row.address, words_to_bytes(row.words)); !r) {
      return std::unexpected(r.error());
    }
  }
  for (const auto& run : plans.compute_runs) {
    if (auto r = write_plan_bytes(area, run.table_address, words_to_bytes(run.table_entries)); !r) {
      return std::unexpected(r.error());
    }
  }
  return area;
}

// A tile's blobs in the order in which it adds them, each digested where it is made; they
// join the package, and learn their package index, only in add_tile_image.
class TileBlobs {
 public:
  // The vector must outlive this object; in prepare_tile_image it is the PreparedTileImage's own
  // blob list.
  explicit TileBlobs(std::vector<qel_package::Blob>& blobs) : blobs_(blobs) {}

  // The position of the new blob in the tile's list.
  std::size_t add(std::vector<std::uint8_t> bytes) {
    // The returned position indexes the tile's own list; callers store it in a segment's `blob`
    // until it is remapped to a package index.
    blobs_.push_back(qel_package::Blob::of(std::move(bytes)));
    return blobs_.size() - 1;
  }

 private:
  std::vector<qel_package::Blob>& blobs_;
};

// Tile `logical`'s initial segments, their blobs positions in `blobs`.
Result<void> initial_segments(TileBlobs& blobs, std::vector<qel_package::Segment>& segments,
                              const InitialData& initial, std::uint16_t logical);

}  // namespace

// Each nonempty buffer's end is its address plus 4 bytes per word, computed in 64 bits; a buffer
// at 0x100 with 3 words ends at 0x10C, and it fails if it overlaps either reserved half-open
// range. Empty buffers skip the check but still enter the map, where initial_segments skips them.
Result<InitialData> initial_data(std::span<const InitialBuffer> buffers) {
  InitialData out;
  for (const auto& buffer : buffers) {
    const std::uint64_t end =
        std::uint64_t{buffer.address} + 4 * std::uint64_t{buffer.words.size()};
    for (const auto& reserved : kReservedForRuntime) {
      if (buffer.words.empty() || buffer.address >= reserved.end || end <= reserved.start) continue;
      return fail(
          fmt::format("initial buffer on tile {} at 0x{:x} overlaps the {} at 0x{:x}..0x{:x}",
                      buffer.tile, buffer.address, reserved.name, reserved.start, reserved.end));
    }
    // Keys sort by tile and then by address, which the lookup in initial_segments relies on.
    out.insert_or_assign({buffer.tile, buffer.address}, words_to_bytes(buffer.words));
  }
  return out;
}

// The bounds test is written as `offset > size` or fewer than 4 bytes left after it, so `offset +
// 4` is never computed and cannot overflow. The word is read little-endian, its immediate field
// replaced through the setzi format, and stored back.
Result<void> patch_setzi_immediate(std::span<std::uint8_t> code, std::uint64_t offset,
                                   std::uint32_t value) {
  constexpr auto& immediate = qel_exchange::format::kSetzi.immediate;
  if (!immediate.fits(value) || offset > code.size() || code.size() - offset < 4) {
    return fail("setzi patch is outside its encoding range");
  }
  const auto at = static_cast<std::size_t>(offset);
  qel_support::store_le<std::uint32_t>(
      code, at, immediate.with(qel_support::load_le<std::uint32_t>(code, at), value));
  return {};
}

Result<void> append_initial_segments(qel_package::Application& app,
                                     std::vector<qel_package::Segment>& segments,
                                     const InitialData& initial, std::uint16_t logical) {
  std::vector<qel_package::Blob> blobs;
  TileBlobs tile_blobs(blobs);
  // Segments before this index already hold package blob indices; only the ones appended below are
  // remapped.
  const std::size_t first_new = segments.size();
  if (auto r = initial_segments(tile_blobs, segments, initial, logical); !r) return r;
  std::vector<std::size_t> indices;
  indices.reserve(blobs.size());
  // Blobs enter the package in the order they were added, so the list position in each new segment
  // maps straight to its package index.
  for (auto& blob : blobs) indices.push_back(app.add_digested_blob(std::move(blob)));
  for (std::size_t i = first_new; i < segments.size(); ++i) {
    segments[i].blob = indices[segments[i].blob];
  }
  return {};
}

namespace {

Result<void> initial_segments(TileBlobs& blobs, std::vector<qel_package::Segment>& segments,
                              const InitialData& initial, std::uint16_t logical) {
  // The map is ordered by tile, then address: this tile's entries are one run in address order.
  const auto first = initial.lower_bound({logical, 0});
  // UINT32_MAX as the upper key includes an entry that starts at the highest address.
  const auto last = initial.upper_bound({logical, UINT32_MAX});

  std::vector<AddressRange> ranges;
  for (auto it = first; it != last; ++it) {
    const auto& [key, bytes] = *it;
    if (bytes.empty()) continue;
    // Empty entries contribute no range.
    auto length = narrow<std::uint32_t>(bytes.size());
    if (!length) return std::unexpected(length.error());
    const auto end = qel_support::checked_add(key.second, *length);
    if (!end) return fail("initializer range overflow");
    ranges.push_back({key.second, *end});
  }
  // Touching ranges merge as well as overlapping ones, because the test is `<=`; [0x100, 0x108)
  // and [0x108, 0x110) become [0x100, 0x110).
  std::ranges::sort(ranges);
  std::vector<AddressRange> merged;
  for (const auto& range : ranges) {
    if (!merged.empty() && range.start <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, range.end);
    } else {
      merged.push_back(range);
    }
  }

  // One iterator walks the entries across all merged ranges, so each entry is copied exactly once.
  auto entry = first;
  for (const auto& range : merged) {
    std::vector<std::uint8_t> bytes(range.length(), 0);
    // Marks the bytes already written, so overlapping entries may repeat a byte with the same
    // value, but a different value at a written byte fails.
    std::vector<bool> initialized(range.length(), false);
    // Every entry lies wholly inside one merged range, and both are in address order.
    for (; entry != last && entry->first.second < range.end; ++entry) {
      const auto& [key, data] = *entry;
      const std::size_t base = key.second - range.start;
      for (std::size_t k = 0; k < data.size(); ++k) {
        if (initialized[base + k] && bytes[base + k] != data[k]) {
          return fail(fmt::format("conflicting initializers on tile {}", logical));
        }
        bytes[base + k] = data[k];
        initialized[base + k] = true;
      }
    }
    // Each merged range becomes one zero-filled blob and one segment.
    const std::size_t blob = blobs.add(std::move(bytes));
    segments.push_back(segment_of(range.start, range.length(), blob, kInitialDataSegmentFlags));
  }
  return {};
}

}  // namespace

// For example, with split 40, slots [48, 80) and span [2, 10): the group is in the second half, so
// half_start is 40, segment_start is 48 - 40 + 2 = 10, the 8 slots need one block, and word 0 is
// 10 | 1 << 16 = 0x1000A.
Result<std::vector<std::uint32_t>> encode_template_patch_group(
    IndexRange slots, std::uint64_t split, std::span<const StaticTemplatePatchEntry> patch,
    IndexRange span, const Symbols& symbols) {
  const std::uint64_t group_count = ceil_div(span.size(), kPatchBlockSlots);
  // Slots at or past the split belong to the record's secondary half, whose positions count from
  // the split.
  const std::uint64_t half_start = slots.start >= split ? split : 0;
  const std::uint64_t segment_start = slots.start - half_start + span.start;
  // Neither field is masked: the shift drops what lies above 32 bits.
  std::vector<std::uint32_t> out = {static_cast<std::uint32_t>(segment_start) |
                                    static_cast<std::uint32_t>(group_count << 16)};
  std::vector<bool> narrow_flags;
  std::vector<std::uint16_t> narrow_values;
  std::vector<std::uint32_t> wide_values;
  for (std::uint64_t g = 0; g < group_count; ++g) {
    // Absolute slot numbers: the first block starts at the span's first slot and each later block
    // 32 slots on; the limit is clipped to the group's end, not the span's.
    const std::uint64_t slot_base = slots.start + span.start + kPatchBlockSlots * g;
    const std::uint64_t slot_limit = std::min(slot_base + kPatchBlockSlots, slots.end);
    std::uint32_t changed_mask = 0;
    // Values are emitted block by block, and within a block in the order of the patch's entries,
    // which sets the order the flag, narrow and wide words follow.
    for (const auto& entry : patch) {
      if (entry.slot < slot_base || entry.slot >= slot_limit) continue;
      changed_mask |= 1u << (entry.slot - slot_base);
      if (const auto* delta = std::get_if<StaticTemplatePatchValue::Delta>(&entry.value.value)) {
        narrow_flags.push_back(true);
        // The delta keeps only its low 16 bits.
        narrow_values.push_back(static_cast<std::uint16_t>(delta->delta));
      } else {
        auto word =
            resolve_word(std::get<StaticTemplatePatchValue::Word>(entry.value.value).word, symbols);
        if (!word) return std::unexpected(word.error());
        narrow_flags.push_back(false);
        wide_values.push_back(*word);
      }
    }
    out.push_back(changed_mask);
  }
  // One flag bit per value, 32 to a word; 33 values give two flag words, and no values give none.
  for (std::size_t i = 0; i < narrow_flags.size(); i += kPatchBlockSlots) {
    std::uint32_t word = 0;
    for (std::size_t k = 0; k < kPatchBlockSlots && i + k < narrow_flags.size(); ++k) {
      if (narrow_flags[i + k]) word |= 1u << k;
    }
    out.push_back(word);
  }
  // Deltas are packed in pairs with an odd last one padded by zero; deltas 5, 7 and 9 give
  // 0x00070005 and 0x00000009.
  for (std::size_t i = 0; i < narrow_values.size(); i += 2) {
    const std::uint32_t high = i + 1 < narrow_values.size() ? narrow_values[i + 1] : 0;
    out.push_back(std::uint32_t{narrow_values[i]} | high << 16);
  }
  out.insert(out.end(), wide_values.begin(), wide_values.end());
  return out;
}

// Builds the tile's segments in a fixed order: entry code, support image segments, control
// program, plan area, host regions, template data, initial data. Each segment's blob is a position
// in the prepared list. A logical tile the topology cannot map fails before anything is built.
Result<PreparedTileImage> prepare_tile_image(const qel_exchange::Topology& topology,
                                             TileImageParts parts) {
  PreparedTileImage out;
  TileBlobs blobs(out.blobs);
  const auto& image = *parts.image;
  auto physical = topology.physical(parts.logical_tile);
  if (!physical) return std::unexpected(physical.error());

  // The entry code is a setzi of the support image's entry address followed by a br, both encoded
  // with operand 0.
  auto setzi = qel_exchange::encode_setzi_m(0, image.entry);
  if (!setzi) return std::unexpected(setzi.error());
  auto br = qel_exchange::encode_br_m(0);
  if (!br) return std::unexpected(br.error());
  const std::array<std::uint32_t, 2> entry_code = {*setzi, *br};
  const std::size_t entry_blob = blobs.add(words_to_bytes(entry_code));

  auto support = patched_support_code(parts, *physical);
  if (!support) return std::unexpected(support.error());

  std::vector<qel_package::Segment> segments = {
      segment_of(tm::kEntryCode, tm::kEntryCodeBytes, entry_blob, kCodeSegmentFlags)};

  // One blob backs every support segment; each segment points at its own run of it.
  const std::size_t support_blob = blobs.add(std::move(*support));
  for (const auto& linked : image.segments) {
    auto size = narrow<std::uint32_t>(linked.size);
    if (!size) return std::unexpected(size.error());
    auto segment = segment_of(linked.address, *size, support_blob, kCodeSegmentFlags);
    // The offset selects this segment's bytes within the one patched copy, matching the file
    // offsets symbol_offset used.
    segment.blob_offset = linked.offset;
    segments.push_back(segment);
  }

  // Narrowed before `parts.generated` is moved into its blob.
  auto program_size = narrow<std::uint32_t>(parts.generated.size());
  if (!program_size) return std::unexpected(program_size.error());
  const std::size_t program_blob = blobs.add(std::move(parts.generated));
  segments.push_back(
      segment_of(parts.program_base, *program_size, program_blob, kCodeSegmentFlags));

  auto plan_area = exchange_plan_area(*parts.exchange_plans);
  if (!plan_area) return std::unexpected(plan_area.error());

  std::vector<std::vector<std::uint8_t>> host_region_bytes;
  std::vector<ByteRegion> host_regions;
  // Reserved up front so that emplace_back never reallocates; each ByteRegion refers to a buffer
  // in this vector, and a reallocation would leave earlier regions pointing at moved storage.
  host_region_bytes.reserve(parts.host_runtime_ranges.size());
  for (const auto& range : parts.host_runtime_ranges) {
    host_region_bytes.emplace_back(range.length(), 0);
    host_regions.push_back({range.start, host_region_bytes.back()});
  }
  // Fills the zeroed host regions with this physical tile's host plans.
  if (auto r = write_static_host_plans(
          *physical, StaticHostPacketLayout::of(parts.host_transfers, *parts.host_plans),
          host_regions);
      !r) {
    return std::unexpected(r.error());
  }

  if (!plan_area->empty()) {
    const auto size = static_cast<std::uint32_t>(plan_area->size());  // below tile memory's end
    const std::size_t blob = blobs.add(std::move(*plan_area));
    segments.push_back(segment_of(tm::kPlanAreaBase, size, blob, kPlanSegmentFlags));
  }
  for (std::size_t i = 0; i < host_regions.size(); ++i) {
    const std::uint32_t start = host_regions[i].base;
    // The region length comes from the range rather than from the buffer, which was made with that
    // same length.
    const auto size = parts.host_runtime_ranges[i].length();
    const std::size_t blob = blobs.add(std::move(host_region_bytes[i]));
    segments.push_back(segment_of(start, size, blob, kPlanSegmentFlags));
  }

  // Template segments from every plan share one list, so a record part that directly follows the
  // previous plan's last record part is merged into it.
  std::vector<TemplateSegment> template_segments;
  for (const auto& plan : parts.exchange_plans->templates) {
    if (auto r = add_template_segments(template_segments, plan, image.symbols); !r) {
      return std::unexpected(r.error());
    }
  }
  for (auto& data : template_segments) {
    auto size = narrow<std::uint32_t>(data.bytes.size());
    if (!size) return std::unexpected(size.error());
    const std::size_t blob = blobs.add(std::move(data.bytes));
    segments.push_back(segment_of(data.address, *size, blob, kTemplateDataSegmentFlags));
  }

  if (auto r = initial_segments(blobs, segments, *parts.initial, parts.logical_tile); !r) {
    return std::unexpected(r.error());
  }
  // The diagnostic address is the completion address, and the command address is 0.
  out.tile = {.physical_tile = *physical,
              .entry_point = tm::kEntryCode,
              .command_address = 0,
              .diagnostic_address = parts.completion_address,
              .segments = std::move(segments)};
  return out;
}

// Each blob is added in order and yields its package index, which replaces the position stored in
// every segment's `blob`.
void add_tile_image(qel_package::Application& app, PreparedTileImage prepared) {
  std::vector<std::size_t> indices;
  indices.reserve(prepared.blobs.size());
  for (auto& blob : prepared.blobs) indices.push_back(app.add_digested_blob(std::move(blob)));
  for (auto& segment : prepared.tile.segments) segment.blob = indices[segment.blob];
  app.tiles.push_back(std::move(prepared.tile));
}

Result<void> append_tile_image(qel_package::Application& app,
                               const qel_exchange::Topology& topology, TileImageParts parts) {
  // A failure leaves `app` untouched, since nothing is added until preparation succeeds.
  auto prepared = prepare_tile_image(topology, std::move(parts));
  if (!prepared) return std::unexpected(prepared.error());
  add_tile_image(app, std::move(*prepared));
  return {};
}

}  // namespace qel_runtime
