// The names that generated code, packaging, profiling and host execution share with the tile's
// static runtime: its entry, the routines that control programs call, and the labels of the
// setzi words whose immediates packaging sets per tile.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace qel_runtime {

// The tile's entry code jumps here.
inline constexpr std::string_view kStaticStartSymbol = "qel_stack_static_start";

// "qel_stack_" + operation: the entry symbol of a kernel.
[[nodiscard]] std::string kernel_symbol(std::string_view operation);

// Routines called by the control program; each is present in a linked image when retained.
inline constexpr std::string_view kWorkerBarrierSymbol = "qel_stack_static_worker_barrier";
inline constexpr std::string_view kCompleteSymbol = "qel_stack_static_complete";
inline constexpr std::string_view kHostRunSymbol = "qel_stack_static_host_run";
inline constexpr std::string_view kRepeatCallSymbol = "qel_stack_static_repeat_call";
inline constexpr std::string_view kSampleCycleSymbol = "qel_stack_static_sample_cycle";
inline constexpr std::string_view kSampleCycleNextSymbol = "qel_stack_static_sample_cycle_next";
inline constexpr std::string_view kTemplatePatchSymbol = "qel_stack_static_template_patch";
inline constexpr std::string_view kExchangeComputeRunSymbol =
    "qel_stack_static_exchange_compute_run";

inline constexpr std::array<std::string_view, 8> kRuntimeRoutineSymbols = {
    kWorkerBarrierSymbol, kCompleteSymbol,        kHostRunSymbol,       kRepeatCallSymbol,
    kSampleCycleSymbol,   kSampleCycleNextSymbol, kTemplatePatchSymbol, kExchangeComputeRunSymbol};

// Each labels one setzi word of the runtime whose 20-bit immediate packaging sets per tile.
inline constexpr std::string_view kProgramAddressSymbol = "qel_stack_static_program_address";
inline constexpr std::string_view kWorkerSyncContextBaseSymbol =
    "qel_stack_static_worker_sync_context_base";
inline constexpr std::string_view kWorkerBaseSymbol = "qel_stack_static_worker_base";
inline constexpr std::string_view kPrngSeedBaseSymbol = "qel_stack_static_prng_seed_base";
inline constexpr std::string_view kHostStagingAddressSymbol =
    "qel_stack_static_host_staging_address";
inline constexpr std::string_view kCompletionAddressSymbol = "qel_stack_static_completion_address";
inline constexpr std::string_view kSampleWorkerBaseSymbol = "qel_stack_static_sample_worker_base";
inline constexpr std::string_view kSampleNextWorkerBaseSymbol =
    "qel_stack_static_sample_next_worker_base";

inline constexpr std::array<std::string_view, 8> kPatchedWordSymbols = {
    kProgramAddressSymbol,   kWorkerSyncContextBaseSymbol, kWorkerBaseSymbol,
    kPrngSeedBaseSymbol,     kHostStagingAddressSymbol,    kCompletionAddressSymbol,
    kSampleWorkerBaseSymbol, kSampleNextWorkerBaseSymbol};

}  // namespace qel_runtime
