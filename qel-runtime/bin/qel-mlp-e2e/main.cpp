// qel-mlp-e2e: builds the tile kernels, plans a blocked FP32 MLP on the card's
// 1472 tiles, generates its input and weights, packages the graph, runs it on the
// card and checks every output element against the host reference. Every setting
// comes from the environment; any failure ends the program with a report on
// standard error and exit status 101.
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "cycle_profile.hpp"
#include "mlp_steps.hpp"
#include "qel_compiler/mlp.hpp"
#include "qel_elf/inspect.hpp"
#include "qel_elf/toolchain.hpp"
#include "qel_package/application.hpp"
#include "qel_package/output_file.hpp"
#include "qel_runtime/error.hpp"
#include "qel_runtime/host_run.hpp"
#include "qel_runtime/host_run_options.hpp"
#include "qel_runtime/memory_profile.hpp"
#include "qel_runtime/package_graph.hpp"
#include "qel_runtime/profile_layout.hpp"
#include "qel_runtime/profile_steps.hpp"
#include "qel_runtime/profiled_package.hpp"
#include "qel_runtime/tracing.hpp"
#include "qel_standin/card/sim_port.hpp"
#include "qel_support/environment.hpp"
#include "qel_support/log.hpp"
#include "reference.hpp"
#include "settings.hpp"
#include "verify.hpp"

namespace qel_mlp_e2e {
namespace {

using qel_runtime::Error;
using qel_runtime::fail;
using qel_runtime::Result;
using Clock = std::chrono::steady_clock;

constexpr const char* kModule = "qel_mlp_e2e";
constexpr int kFailureStatus = 101;

// The settings that the card run needs; the shape is read before them.
struct RunSettings {
  std::filesystem::path sdk;
  std::vector<std::uint8_t> configuration;
  std::vector<std::uint8_t> bootloader;
  std::string device;
  std::filesystem::path artifact_dir;
};

struct Kernels {
  qel_elf::KernelArtifact runtime;
  qel_elf::KernelArtifact gelu;
  qel_elf::KernelArtifact gemm;
};

std::filesystem::path path_from_bytes(const std::string& bytes) { return {bytes}; }

// A failure on a file that a setting names: the setting and the path come first, so that the
// user can tell which file it was, and the inner message follows whole.
Error setting_file_error(std::string_view setting, const std::filesystem::path& path,
                         const Error& inner) {
  return inner.with_context(fmt::format("{} {}", setting, path.string()));
}

Result<std::vector<std::uint8_t>> read_bytes(const std::filesystem::path& path) {
  auto bytes = qel_elf::read_file(path);
  if (!bytes) return fail(bytes.error());
  return std::move(*bytes);
}

Result<std::vector<std::uint8_t>> read_setting_file(std::string_view setting,
                                                    const std::filesystem::path& path) {
  auto bytes = read_bytes(path);
  if (!bytes) return std::unexpected(setting_file_error(setting, path, bytes.error()));
  return bytes;
}

// The toolchain's first look at the SDK is at its two tools, whose identity is part of every
// build key; a missing tool is reported there without a path. The same look, made before the
// first build, names the setting and the tool.
Result<void> check_sdk_tools(const qel_elf::Toolchain& toolchain) {
  for (const auto* tool : {&toolchain.vdnc, &toolchain.vdn_objdump}) {
    std::error_code missing;
    (void)std::filesystem::canonical(*tool, missing);
    if (missing) {
      return std::unexpected(
          setting_file_error("VERDAN_SDK_ENABLED", *tool, Error(qel_elf::ElfError::io(missing))));
    }
  }
  return {};
}

Result<MlpShape> read_shape() {
  MlpShape shape;
  auto batch = env_u16("QEL_MLP_BATCH", 512);
  if (!batch) return std::unexpected(batch.error());
  auto width = env_u16("QEL_MLP_WIDTH", 2048);
  if (!width) return std::unexpected(width.error());
  auto layers = env_u16("QEL_MLP_LAYERS", 8);
  if (!layers) return std::unexpected(layers.error());
  auto row_block = row_block_setting(*batch, *width);
  if (!row_block) return std::unexpected(row_block.error());
  return MlpShape{
      .batch = *batch, .width = *width, .layers = *layers, .row_block_dimension = *row_block};
}

Result<RunSettings> read_run_settings() {
  RunSettings settings;
  auto sdk = required_env("VERDAN_SDK_ENABLED");
  if (!sdk) return std::unexpected(sdk.error());
  settings.sdk = path_from_bytes(*sdk);
  auto configuration_path = required_env("QEL_CONFIG");
  if (!configuration_path) return std::unexpected(configuration_path.error());
  auto configuration = read_setting_file("QEL_CONFIG", path_from_bytes(*configuration_path));
  if (!configuration) return std::unexpected(configuration.error());
  settings.configuration = std::move(*configuration);
  const auto bootloader_path = qel_support::raw_env("QEL_BOOTLOADER");
  auto bootloader = bootloader_path
                        ? read_setting_file("QEL_BOOTLOADER", path_from_bytes(*bootloader_path))
                        : read_setting_file("VERDAN_SDK_ENABLED",
                                            settings.sdk / "bin/qel/tile_bootloader_qel2.elf");
  if (!bootloader) return std::unexpected(bootloader.error());
  settings.bootloader = std::move(*bootloader);
  // The device node is only named here; the host run opens it.
  settings.device = qel_support::env_text("QEL_DEVICE").value_or("/dev/qel0");
  // Only named here: a kernel build that needs it creates it.
  auto temporary = qel_support::temporary_directory();
  if (!temporary) return fail(std::move(temporary.error()));
  settings.artifact_dir = *temporary / fmt::format("qel-stack-mlp-{}", ::getpid());
  return settings;
}

Result<qel_elf::KernelArtifact> build_kernel(const qel_elf::Toolchain& toolchain,
                                             const RunSettings& settings, const char* source,
                                             const char* name,
                                             const std::vector<std::string>& flags = {}) {
  const auto path = std::filesystem::path(QEL_SOURCE_DIR) / "device" / source;
  auto artifact = toolchain.compile(path, settings.artifact_dir, name, flags);
  if (!artifact) return fail(artifact.error());
  return std::move(*artifact);
}

Result<void> write_memory_profile(const qel_runtime::ExecutableGraph& graph) {
  const auto path_bytes = qel_support::raw_env("QEL_MEMORY_PROFILE_OUTPUT");
  if (!path_bytes) return {};
  const auto path = path_from_bytes(*path_bytes);
  auto profile = qel_runtime::allocator_memory_profile(graph);
  if (!profile) return std::unexpected(profile.error());
  auto file = qel_package::OutputFile::create(path);
  if (!file) {
    return std::unexpected(setting_file_error("QEL_MEMORY_PROFILE_OUTPUT", path, file.error()));
  }
  if (auto written = profile->write(std::move(*file)); !written) {
    return std::unexpected(setting_file_error("QEL_MEMORY_PROFILE_OUTPUT", path, written.error()));
  }
  QEL_INFO(kModule, "wrote MLP allocator profile", {"path", path.string()},
           {"tiles", profile->tiles.size()});
  return {};
}

// Runtime, GEMM, GELU: the order in which packaging expects the objects.
Result<std::vector<std::vector<std::uint8_t>>> read_objects(const Kernels& kernels) {
  std::vector<std::vector<std::uint8_t>> objects;
  for (const auto* artifact : {&kernels.runtime, &kernels.gemm, &kernels.gelu}) {
    auto bytes = read_bytes(artifact->object);
    if (!bytes) return std::unexpected(bytes.error());
    objects.push_back(std::move(*bytes));
  }
  return objects;
}

// The package and, when the run is profiled, where the cycle samples will lie in
// the host result.
struct Packaged {
  qel_package::Application app;
  std::optional<qel_runtime::ProfileLayout> profile_layout;
};

Result<Packaged> package(const qel_runtime::ExecutableGraph& graph,
                         std::span<const std::vector<std::uint8_t>> objects) {
  if (!qel_support::raw_env("QEL_PROFILE_OUTPUT")) {
    auto app = qel_runtime::package_graph(graph, objects);
    if (!app) return std::unexpected(app.error());
    return Packaged{.app = std::move(*app), .profile_layout = std::nullopt};
  }
  const auto granularity = qel_runtime::ProfileGranularity::from_environment();
  if (!granularity) return std::unexpected(granularity.error());
  auto profiled = qel_runtime::package_graph_profiled_with(graph, objects, *granularity);
  if (!profiled) return std::unexpected(profiled.error());
  QEL_INFO(kModule, "enabled cycle profiling", {"granularity", granularity->name()});
  return Packaged{.app = std::move(profiled->application),
                  .profile_layout = std::move(profiled->layout)};
}

Result<void> write_package(const qel_package::Application& app) {
  const auto path_bytes = qel_support::raw_env("QEL_MLP_PACKAGE");
  if (!path_bytes) return {};
  const auto path = path_from_bytes(*path_bytes);
  auto file = qel_package::OutputFile::create(path);
  if (!file) return std::unexpected(setting_file_error("QEL_MLP_PACKAGE", path, file.error()));
  if (auto written = app.write(std::move(*file)); !written) {
    return std::unexpected(setting_file_error("QEL_MLP_PACKAGE", path, written.error()));
  }
  return {};
}

// Decodes the samples that follow the output in `actual`, writes the report and reports the
// graph's span. Nothing to do without a profile path and a layout.
Result<void> write_cycle_profile(std::optional<qel_runtime::ProfileLayout>& layout,
                                 std::span<const std::uint8_t> actual, const MlpShape& shape) {
  const auto path_bytes = qel_support::raw_env("QEL_PROFILE_OUTPUT");
  if (!path_bytes || !layout) return {};
  const auto path = path_from_bytes(*path_bytes);
  const auto clock_hz = clock_hz_setting();
  if (!clock_hz) return std::unexpected(clock_hz.error());
  // Read in place: a report would copy every tile's steps once more.
  const auto places = layout->sample_places();
  const auto samples = places.samples(actual, *clock_hz);
  if (!samples) return std::unexpected(samples.error());
  const auto figures = cycle_figures(*samples, shape.batch, shape.width, shape.layers, *clock_hz);
  auto file = qel_package::OutputFile::create(path);
  if (!file) return std::unexpected(setting_file_error("QEL_PROFILE_OUTPUT", path, file.error()));
  auto message = build_profile_message(*layout);
  if (!message) {
    return std::unexpected(setting_file_error("QEL_PROFILE_OUTPUT", path, message.error()));
  }
  if (auto written = message->write(*samples, std::move(*file)); !written) {
    return std::unexpected(setting_file_error("QEL_PROFILE_OUTPUT", path, written.error()));
  }
  std::vector<qel_support::log::Field> fields = {{"path", path.string()},
                                                 {"graph_cycles", figures.graph_cycles},
                                                 {"graph_ms", figures.graph_ms}};
  if (figures.gemm_tflops) fields.emplace_back("gemm_tflops", *figures.gemm_tflops);
  if (qel_support::log::enabled(qel_support::log::Level::Info, kModule)) {
    qel_support::log::emit_fields(qel_support::log::Level::Info, kModule, "wrote MLP cycle profile",
                                  fields);
  }
  return {};
}

// Only the two normal ends remove it; after a failure the kernel builds stay
// for a look. A directory that cannot be removed is no reason to fail a run.
void remove_artifact_dir(const std::filesystem::path& artifact_dir) {
  std::error_code ignored;
  std::filesystem::remove_all(artifact_dir, ignored);
}

std::uint64_t whole_ms_since(Clock::time_point start) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return static_cast<std::uint64_t>(elapsed.count());
}

Result<int> run() {
  // The shape and row block come first: an infeasible shape stops before any
  // file or SDK setting is looked at.
  auto shape = read_shape();
  if (!shape) return std::unexpected(shape.error());
  auto settings = read_run_settings();
  if (!settings) return std::unexpected(settings.error());

  const auto toolchain = qel_elf::Toolchain::from_sdk(settings->sdk);
  if (auto tools = check_sdk_tools(toolchain); !tools) return std::unexpected(tools.error());
  Kernels kernels;
  auto runtime = build_kernel(toolchain, *settings, "static_runtime.S", "mlp-runtime");
  if (!runtime) return std::unexpected(runtime.error());
  kernels.runtime = std::move(*runtime);
  auto gelu = build_kernel(toolchain, *settings, "gelu_relayout_f32.S", "mlp-gelu");
  if (!gelu) return std::unexpected(gelu.error());
  kernels.gelu = std::move(*gelu);

  // compile_ms counts from here: the GEMM build depends on the plan, the other
  // two do not.
  const auto compile_start = Clock::now();
  auto plan = qel_compiler::plan_blocked_mlp(mlp_config(*shape));
  if (!plan) return fail(plan.error());
  const auto output_placements = plan->output;
  const auto rows = output_row_range(output_placements);
  if (!rows) return std::unexpected(rows.error());
  auto gemm = build_kernel(toolchain, *settings, "gemm_f32_64_amp.S", "mlp-gemm",
                           {fmt::format("-DGEMM_INNER_BLOCK_DIMENSION={}", kInnerBlockDimension),
                            fmt::format("-DGEMM_SMALL_ROWS={}", rows->minimum),
                            fmt::format("-DGEMM_LARGE_ROWS={}", rows->maximum)});
  if (!gemm) return std::unexpected(gemm.error());
  kernels.gemm = std::move(*gemm);

  auto host_data = mlp_host_data(*plan, *shape, input_value, weight_value);
  if (!host_data) return std::unexpected(host_data.error());
  // From here on the plan's schedule belongs to the graph.
  auto graph = mlp_graph(*plan, *shape, std::move(host_data->host_inputs));
  if (!graph) return std::unexpected(graph.error());

  if (auto written = write_memory_profile(*graph); !written) {
    return std::unexpected(written.error());
  }
  auto objects = read_objects(kernels);
  if (!objects) return std::unexpected(objects.error());

  auto packaged = package(*graph, *objects);
  if (!packaged) return std::unexpected(packaged.error());
  QEL_INFO(kModule, "packaged FP32 MLP", {"batch", shape->batch}, {"width", shape->width},
           {"layers", shape->layers}, {"row_block_dimension", shape->row_block_dimension},
           {"phases", graph->schedule.phases.size()}, {"compile_ms", whole_ms_since(compile_start)},
           {"input_bytes", host_data->input.size()});
  if (auto written = write_package(packaged->app); !written) {
    return std::unexpected(written.error());
  }
  // No card is used on this road, and the host run options are not read.
  if (qel_support::raw_env("QEL_MLP_PACKAGE_ONLY")) {
    remove_artifact_dir(settings->artifact_dir);
    return 0;
  }

  // Nothing reads the graph after packaging: it goes before the card's memory and the profile's
  // message are taken.
  *graph = qel_runtime::ExecutableGraph();

  // elapsed_ms counts the card run, verification and the cycle profile.
  const auto start = Clock::now();
  auto options = qel_runtime::HostRunOptions::from_environment();
  if (!options) return std::unexpected(options.error());
  auto actual = qel_runtime::run_host_with_options(packaged->app, settings->bootloader,
                                                   settings->configuration, settings->device,
                                                   host_data->input, *options);
  if (!actual) return std::unexpected(actual.error());
  if (auto verified =
          verify_output(shape->batch, shape->width, shape->layers, *actual, output_placements);
      !verified) {
    return std::unexpected(verified.error());
  }
  // Only the output and the profile's message are used from here on: the package and the input
  // go back before the profile is written.
  packaged->app = qel_package::Application();
  std::vector<std::uint8_t>().swap(host_data->input);
  if (auto written = write_cycle_profile(packaged->profile_layout, *actual, *shape); !written) {
    return std::unexpected(written.error());
  }
  QEL_INFO(kModule, "FP32 MLP passed", {"batch", shape->batch}, {"width", shape->width},
           {"layers", shape->layers}, {"elapsed_ms", whole_ms_since(start)},
           {"output_bytes", actual->size()});
  remove_artifact_dir(settings->artifact_dir);
  return 0;
}

}  // namespace
}  // namespace qel_mlp_e2e

int main() {
  qel_runtime::init_tracing();
  // No card exists here: "sim:" device paths (QEL_DEVICE) run on the card model.
  qel_standin::card::register_card_model();
  const auto status = qel_mlp_e2e::run();
  if (!status) {
    std::fprintf(stderr, "qel-mlp-e2e failed: %s\n", status.error().message().c_str());
    return qel_mlp_e2e::kFailureStatus;
  }
  return *status;
}
