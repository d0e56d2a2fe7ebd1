// Generated code of static templates: the call site that patches the record tables and calls
// the body once per instance, the exchange routine that all template bodies share, the body,
// and the load of one template value into a register.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "qel_compiler/lowered.hpp"

#include "qel_runtime/error.hpp"
#include "qel_runtime/static_codegen_host.hpp"
#include "qel_runtime/static_codegen_tile_code.hpp"
#include "qel_runtime/static_templates.hpp"

namespace qel_runtime::static_codegen {

// A placeholder call of a template body, fixed up once the body's address is known.
struct TemplateBodyCall {
  std::size_t word_index = 0;
  std::size_t template_index = 0;
  friend bool operator==(const TemplateBodyCall&, const TemplateBodyCall&) = default;
};

// Opens the call frame, then per instance applies its patch groups and calls the body (a
// placeholder appended to `calls`); a cyclic plan's last patch list follows the last instance.
[[nodiscard]] Result<void> emit_static_template_call_site(TileCode& code,
                                                          const StaticTemplatePlan& plan,
                                                          std::size_t template_index,
                                                          const RuntimeSymbols& symbols,
                                                          std::vector<TemplateBodyCall>& calls);

// Synchronises, waits at the worker barrier when m0 is non-zero, runs the plan in m8 and
// returns through m9. Six words.
[[nodiscard]] Result<void> emit_static_template_exchange(TileCode& code,
                                                         std::uint32_t worker_barrier,
                                                         std::uint32_t generated_base);

// `profile_after_step`: one flag per template step asking for a sample after it, or null.
// Without `record_addresses_in_parent_frame`, m2 and m3 must hold the record addresses at entry.
[[nodiscard]] Result<void> emit_static_template_body(TileCode& code, const StaticTemplatePlan& plan,
                                                     const RuntimeSymbols& symbols,
                                                     std::uint32_t template_exchange,
                                                     std::uint32_t generated_base,
                                                     bool record_addresses_in_parent_frame,
                                                     const std::vector<bool>* profile_after_step);

// Loads `value` into `reg`, with m1 as scratch; record slots are read through the body frame.
[[nodiscard]] Result<void> emit_template_value(TileCode& code, const TemplateValue& value,
                                               std::uint8_t reg, std::uint32_t shared_address,
                                               std::uint16_t record_split);

// What emit refuses before writing anything: templates that profile synchronisation points,
// instances with different profile flags, a body whose steps cannot carry the instances'
// per-step flags, instances outside the program, instances that do not share one record
// table (the call site hands the body only the first instance's addresses), and, for several
// invocations, records that the patches do not lead back to the first instance's.
[[nodiscard]] Result<void> check_static_templates(const qel_compiler::LoweredTileProgram& program,
                                                  std::span<const StaticTemplatePlan> templates,
                                                  const ProfileCode* profile,
                                                  std::uint32_t invocations);

// The Exchange steps inside all of a template's instance ranges.
[[nodiscard]] std::size_t static_template_exchange_steps(
    const qel_compiler::LoweredTileProgram& program, const StaticTemplatePlan& plan);

// Everything that follows the main program: the template exchange routine, the bodies in
// template order, and the fix-up of every placeholder body call.
[[nodiscard]] Result<void> emit_static_template_subroutines(
    TileCode& code, std::span<const StaticTemplatePlan> templates, const RuntimeSymbols& symbols,
    std::uint32_t worker_barrier, std::uint32_t generated_base, const ProfileCode* profile,
    std::span<const TemplateBodyCall> calls);

}  // namespace qel_runtime::static_codegen
