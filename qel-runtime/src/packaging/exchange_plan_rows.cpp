// Preparing and placing one tile's exchange rows: a walk over the Exchange steps that prepares
// each stored row, a check of the template sequences, and a second walk that gives every step
// its address, storing each distinct row (or each dynamic sequence's slot) once.
#include "exchange_plan_rows.hpp"

#include <algorithm>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "qel_compiler/lowered.hpp"
#include "qel_exchange/plan_patches.hpp"
#include "qel_exchange/words.hpp"
#include "qel_support/checked.hpp"

namespace qel_runtime {
namespace {

using qel_support::checked_add;
using qel_support::checked_align_up;
using qel_support::checked_mul;
using qel_support::narrow;
using static_codegen::StaticPlanPatch;

constexpr std::uint32_t kRowAlignment = 8;

// The template sequence of a step: its region, its phase's offset inside the instance, and how
// many Exchange steps of the same phase precede it on the tile.
struct SequenceKey {
  std::uint64_t region = 0;
  std::uint64_t relative_phase = 0;
  std::uint64_t epoch = 0;
  friend bool operator==(const SequenceKey&, const SequenceKey&) = default;
};

struct SequenceKeyHash {
  std::size_t operator()(const SequenceKey& key) const noexcept {
    const std::hash<std::uint64_t> hash;
    std::size_t seed = hash(key.region);
    for (const std::uint64_t part : {key.relative_phase, key.epoch}) {
      seed ^= hash(part) + 0x9e3779b97f4a7c15u + (seed << 6) + (seed >> 2);
    }
    return seed;
  }
};

// Rows compared and hashed by content. A view points into the program's own row or into the
// normalised copy of a template step, both of which outlive the build.
using RowView = std::span<const std::uint32_t>;

struct RowViewHash {
  std::size_t operator()(RowView row) const noexcept {
    return std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char*>(row.data()), row.size_bytes()));
  }
};

struct RowViewEqual {
  bool operator()(RowView a, RowView b) const noexcept { return std::ranges::equal(a, b); }
};

struct TemplatePhase {
  std::uint64_t region = 0;
  std::uint64_t instance = 0;
  std::uint64_t relative_phase = 0;
};

struct Sender {
  std::size_t index = 0;   // of the send word in the stored row
  std::uint32_t word = 0;  // as it was before its address was cleared
};

// Only a template step's row is copied, as its send word is rewritten; any other step views
// the program's row up to its cut.
struct PreparedExchange {
  RowView lowered;
  std::optional<std::vector<std::uint32_t>> normalised;
  std::optional<Sender> sender;
  std::optional<SequenceKey> template_key;

  [[nodiscard]] RowView row() const { return normalised ? RowView(*normalised) : lowered; }
};

// Instance-ordered slots of a sequence: the index of the prepared step of each instance.
using Sequences =
    std::unordered_map<SequenceKey, std::vector<std::optional<std::size_t>>, SequenceKeyHash>;
// Dynamic sequences and the length in words of their longest row.
using DynamicSequences = std::unordered_map<SequenceKey, std::size_t, SequenceKeyHash>;

// Only phases that hold Exchange steps are looked up, so only those are entered: a region's
// phase ranges may be far longer than the program. A phase listed again later overwrites the
// earlier entry.
std::unordered_map<std::uint64_t, TemplatePhase> template_phases(
    const qel_compiler::LoweredTileProgram& program,
    std::span<const StaticTemplateRegion> regions) {
  std::unordered_map<std::uint64_t, TemplatePhase> out;
  if (regions.empty()) return out;
  std::vector<std::uint64_t> phases;
  for (const auto& step : program.steps) {
    if (const auto* exchange = step.exchange()) phases.push_back(exchange->phase);
  }
  std::sort(phases.begin(), phases.end());
  phases.erase(std::unique(phases.begin(), phases.end()), phases.end());
  for (std::size_t r = 0; r < regions.size(); ++r) {
    const auto& instances = regions[r].phase_instances;
    for (std::size_t i = 0; i < instances.size(); ++i) {
      const IndexRange range = instances[i];
      for (auto p = std::lower_bound(phases.begin(), phases.end(), range.start);
           p != phases.end() && *p < range.end; ++p) {
        out[*p] = TemplatePhase{.region = r, .instance = i, .relative_phase = *p - range.start};
      }
    }
  }
  return out;
}

// The stored form of a row: everything up to and including its first return word.
RowView cut_after_return(const qel_compiler::ExchangeRow& row) {
  if (row == nullptr) return {};
  const RowView words(*row);
  const auto return_word = std::ranges::find(words, qel_exchange::kReturnWord);
  return words.first(static_cast<std::size_t>(return_word - words.begin()) +
                     (return_word == words.end() ? 0 : 1));
}

// The row is cut before its send word is looked for: a send word after the return word is
// not part of the stored row, and a patch for it would write past the row.
std::vector<PreparedExchange> prepare_exchanges(const qel_compiler::LoweredTileProgram& program,
                                                std::span<const StaticTemplateRegion> regions,
                                                std::size_t exchange_count, Sequences& sequences) {
  const auto phase_templates = template_phases(program, regions);
  std::unordered_map<std::uint64_t, std::uint64_t> epochs_by_phase;
  std::vector<PreparedExchange> prepared;
  prepared.reserve(std::min(exchange_count, program.steps.size()));
  for (const auto& step : program.steps) {
    const auto* exchange = step.exchange();
    if (exchange == nullptr) continue;
    const std::uint64_t epoch = epochs_by_phase[exchange->phase]++;
    PreparedExchange& e = prepared.emplace_back();
    e.lowered = cut_after_return(exchange->row);
    const auto in_template = phase_templates.find(exchange->phase);
    if (in_template == phase_templates.end()) continue;

    const TemplatePhase& place = in_template->second;
    auto& normalised = e.normalised.emplace(e.lowered.begin(), e.lowered.end());
    if (const auto sender = qel_exchange::normalize_sender_instruction(normalised)) {
      e.sender = Sender{.index = sender->first, .word = sender->second};
    }
    const SequenceKey key{
        .region = place.region, .relative_phase = place.relative_phase, .epoch = epoch};
    auto& slots = sequences[key];
    if (slots.empty()) slots.resize(regions[place.region].phase_instances.size());
    slots[place.instance] = prepared.size() - 1;
    e.template_key = key;
  }
  return prepared;
}

// A sequence whose instances' stored rows differ cannot share one deduplicated row.
Result<DynamicSequences> classify_sequences(const Sequences& sequences,
                                            std::span<const PreparedExchange> prepared) {
  DynamicSequences dynamic;
  for (const auto& [key, slots] : sequences) {
    if (std::ranges::any_of(slots, [](const auto& slot) { return !slot.has_value(); })) {
      return fail("template exchange sequence is incomplete");
    }
    const RowView first = prepared[*slots.front()].row();
    std::size_t longest = 0;
    bool differs = false;
    for (const auto& slot : slots) {
      const RowView row = prepared[*slot].row();
      differs = differs || !std::ranges::equal(row, first);
      longest = std::max(longest, row.size());
    }
    if (differs) dynamic.emplace(key, longest);
  }
  return dynamic;
}

// Claims room for `words` words at the cursor rounded up to the row alignment.
Result<std::uint32_t> claim_row(std::uint32_t& cursor, std::size_t words) {
  const auto overflow = [] { return fail("exchange plan address overflow"); };
  const auto address = checked_align_up(cursor, kRowAlignment);
  if (!address) return overflow();
  const auto row_bytes =
      narrow<std::uint32_t>(checked_mul<std::uint64_t>(words, 4).value_or(UINT64_MAX));
  if (!row_bytes) return fail(row_bytes.error());
  const auto end = checked_add(*address, *row_bytes);
  if (!end) return overflow();
  cursor = *end;
  return *address;
}

Result<StaticPlanPatch> sender_patch(std::uint32_t row_address, const Sender& sender) {
  const auto byte_offset = checked_mul<std::uint64_t>(sender.index, 4);
  const auto offset = narrow<std::uint32_t>(byte_offset.value_or(UINT64_MAX));
  if (!offset) return fail(offset.error());
  const auto word_address = checked_add(row_address, *offset);
  if (!word_address) return fail("exchange plan patch address overflow");
  const auto word_offset = narrow<std::uint16_t>(sender.index);
  if (!word_offset) return fail(word_offset.error());
  return StaticPlanPatch{
      .word_address = *word_address, .word_offset = *word_offset, .instruction = sender.word};
}

}  // namespace

Result<PlacedExchangeRows> place_exchange_rows(const qel_compiler::LoweredTileProgram& program,
                                               std::span<const StaticTemplateRegion> regions,
                                               std::size_t exchange_count) {
  Sequences sequences;
  auto prepared = prepare_exchanges(program, regions, exchange_count, sequences);
  const auto dynamic = classify_sequences(sequences, prepared);
  if (!dynamic) return std::unexpected(dynamic.error());

  PlacedExchangeRows out;
  out.addresses.reserve(prepared.size());
  out.patches.reserve(prepared.size());
  std::unordered_map<RowView, std::uint32_t, RowViewHash, RowViewEqual> unique;
  std::unordered_map<SequenceKey, std::uint32_t, SequenceKeyHash> template_addresses;
  std::uint32_t cursor = qel_support::tile_memory::kPlanAreaBase;
  for (const auto& e : prepared) {
    const RowView row = e.row();
    const auto dynamic_length = e.template_key ? dynamic->find(*e.template_key) : dynamic->end();
    std::uint32_t address = 0;
    if (dynamic_length != dynamic->end()) {
      const auto [slot, first] = template_addresses.try_emplace(*e.template_key, 0);
      if (first) {
        const auto claimed = claim_row(cursor, dynamic_length->second);
        if (!claimed) return std::unexpected(claimed.error());
        slot->second = *claimed;
        std::vector<std::uint32_t> canonical(row.begin(), row.end());
        canonical.resize(dynamic_length->second, 0);
        out.rows.push_back({*claimed, std::move(canonical)});
      }
      address = slot->second;
    } else {
      const auto [stored, first] = unique.try_emplace(row, 0);
      if (first) {
        const auto claimed = claim_row(cursor, row.size());
        if (!claimed) return std::unexpected(claimed.error());
        stored->second = *claimed;
        out.rows.push_back({*claimed, std::vector<std::uint32_t>(row.begin(), row.end())});
      }
      address = stored->second;
    }
    out.addresses.push_back(address);
    if (e.sender) {
      const auto patch = sender_patch(address, *e.sender);
      if (!patch) return std::unexpected(patch.error());
      out.patches.emplace_back(*patch);
    } else {
      out.patches.emplace_back();
    }
  }
  out.end = cursor;

  if (!regions.empty()) {
    out.step_rows.reserve(prepared.size());
    // The views in `unique` are done with.
    for (auto& e : prepared) {
      out.step_rows.push_back(e.normalised
                                  ? std::move(*e.normalised)
                                  : std::vector<std::uint32_t>(e.lowered.begin(), e.lowered.end()));
    }
  }
  return out;
}

}  // namespace qel_runtime
