// Static template planning: one tile's repeated phase patterns become one template body whose
// steps read what differs between the instances from per-instance records, with the patches
// that turn each record into the next and the layout of record and patch data.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qel_compiler/lowered.hpp"
#include "qel_runtime/error.hpp"
#include "qel_runtime/template_records.hpp"

namespace qel_runtime {

// A named pattern of consecutive schedule phases that repeats; one phase range per instance,
// all of the same length, in instance order.
struct StaticTemplateRegion {
  std::string name;
  std::vector<IndexRange> phase_instances;
  friend bool operator==(const StaticTemplateRegion&, const StaticTemplateRegion&) = default;
};

}  // namespace qel_runtime

namespace qel_runtime::static_codegen {

// The sender patch of one exchange plan: the send word that packaging cleared out of the
// stored row, and where it goes back.
struct StaticPlanPatch {
  std::uint32_t word_address = 0;  // plan address + 4 × word_offset
  std::uint16_t word_offset = 0;   // within the plan row
  std::uint32_t instruction = 0;
  friend bool operator==(const StaticPlanPatch&, const StaticPlanPatch&) = default;
};

struct StaticTemplatePlanWord {
  std::uint16_t word = 0;  // index in the plan row
  TemplateValue value;
  friend bool operator==(const StaticTemplatePlanWord&, const StaticTemplatePlanWord&) = default;
};

// One step of a template body.
struct StaticTemplateStep {
  // One exchange epoch.
  struct Exchange {
    // Present when some instance has a sender patch: the first such instance's word index.
    std::optional<std::uint16_t> sender_word_offset;
    // Present only when the instances patch different word indices.
    std::optional<TemplateValue> sender_address;
    // Present with sender_word_offset; 0 for an instance without a patch.
    std::optional<TemplateValue> sender_instruction;
    std::vector<StaticTemplatePlanWord> plan_words;  // differing row words, increasing index
    TemplateValue plan_address = TemplateValue::Constant{0};
    TemplateValue active = TemplateValue::Constant{0};  // 1 when the tile takes part
    friend bool operator==(const Exchange&, const Exchange&) = default;
  };
  // One kernel call.
  struct Compute {
    std::string operation;  // the entry is "qel_stack_" + operation unless `kernel` is present
    std::vector<TemplateValue> operands;     // output, inputs, then argument words; at most 8
    std::optional<TemplateValue> kernel;     // present when the instances call different kernels
    std::optional<TemplateValue> condition;  // present when some instance skips the call
    friend bool operator==(const Compute&, const Compute&) = default;
  };
  // A compute phase in which no instance calls a kernel.
  struct Idle {
    friend bool operator==(const Idle&, const Idle&) = default;
  };

  StaticTemplateStep(Exchange e) : value(std::move(e)) {}  // NOLINT: one of these
  StaticTemplateStep(Compute c) : value(std::move(c)) {}   // NOLINT
  StaticTemplateStep(Idle i) : value(i) {}                 // NOLINT

  [[nodiscard]] const Exchange* exchange() const { return std::get_if<Exchange>(&value); }
  [[nodiscard]] const Compute* compute() const { return std::get_if<Compute>(&value); }
  [[nodiscard]] bool idle() const { return std::holds_alternative<Idle>(value); }

  std::variant<Exchange, Compute, Idle> value;
  friend bool operator==(const StaticTemplateStep&, const StaticTemplateStep&) = default;
};

// One template on one tile. One primary and one secondary record table serve all instances:
// before instance i is called, patch set i brings the tables from record i - 1 to record i.
struct StaticTemplatePlan {
  std::string name;
  std::vector<IndexRange> instance_steps;       // one per instance; consecutive ranges touch
  std::vector<std::uint32_t> record_addresses;  // one per instance, all equal
  std::vector<std::uint32_t> record_secondary_addresses;  // one per instance, all equal
  std::uint16_t record_split = 0;                         // slots held in the primary table
  std::vector<StaticTemplateRecord> records;  // one per instance, all of the record width
  std::vector<std::array<std::uint32_t, 4>> patch_addresses;  // per patch set, its four groups
  // Set 0 is empty; set i turns record i - 1 into record i; a cyclic plan has one more set
  // that turns the last record back into record 0.
  std::vector<StaticTemplatePatch> patches;
  std::uint32_t shared_address = 0;
  std::vector<StaticTemplateRecordWord> shared;
  std::vector<StaticTemplateStep> steps;  // the body, in execution order
  friend bool operator==(const StaticTemplatePlan&, const StaticTemplatePlan&) = default;
};

struct StaticTemplatePlans {
  std::vector<StaticTemplatePlan> plans;  // in region order
  std::uint32_t cursor = 0;               // after the last template's data
};

// The three plan lists hold one entry per Exchange step of `program`, in step order; regions
// are in step order. Record, patch and shared data are laid out 4-byte aligned from `cursor`.
[[nodiscard]] Result<StaticTemplatePlans> plan_static_templates(
    const qel_compiler::LoweredTileProgram& program, std::span<const std::uint32_t> plan_addresses,
    std::span<const std::vector<std::uint32_t>> plan_rows,
    std::span<const std::optional<StaticPlanPatch>> plan_patches,
    std::span<const StaticTemplateRegion> regions, std::uint32_t cursor, bool cyclic);

// The steps of a phase range; the steps of a lowered program are in phase order.
[[nodiscard]] Result<IndexRange> phase_range_to_step_range(
    const qel_compiler::LoweredTileProgram& program, IndexRange phases);

// One (possibly empty) step range per phase of `phases`, covering `steps` exactly.
[[nodiscard]] Result<std::vector<IndexRange>> phase_step_ranges(
    const qel_compiler::LoweredTileProgram& program, IndexRange steps, IndexRange phases);

// The schedule phase of a lowered step.
[[nodiscard]] std::uint64_t step_phase(const qel_compiler::LoweredTileStep& step);

}  // namespace qel_runtime::static_codegen
