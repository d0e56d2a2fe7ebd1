// The three device kernels built with the stand-in SDK through the real kernel toolchain, and
// what their sources promise the card model and packaging.
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "qel_elf/link.hpp"
#include "qel_elf/toolchain.hpp"
#include "qel_exchange/words.hpp"
#include "qel_runtime/static_runtime.hpp"
#include "qel_standin/assembler.hpp"
#include "qel_support/bytes.hpp"
#include "qel_support_testing/captured_log.hpp"
#include "qel_support_testing/scoped_env.hpp"
#include "qel_support_testing/temp_dir.hpp"

namespace {

using Strings = std::vector<std::string>;

// Both paths come from macros supplied by the build.
const std::filesystem::path kSdk = QEL_STANDIN_SDK_DIR;
const std::filesystem::path kDevice = QEL_DEVICE_DIR;

// Flags for the GEMM kernel; the source checks in KernelEntriesPassTheirBuildConstants expect the
// same values.
const Strings kGemmFlags = {"-DGEMM_INNER_BLOCK_DIMENSION=64", "-DGEMM_SMALL_ROWS=48",
                            "-DGEMM_LARGE_ROWS=64"};

// The runtime source exports exactly the interface that generated code and packaging rely on.
Strings runtime_symbols() {
  // Sorted because it is compared with summary->defined_symbols; the other kernels' expected lists
  // are likewise written in name order.
  Strings names = {std::string(qel_runtime::kStaticStartSymbol)};
  for (const auto name : qel_runtime::kRuntimeRoutineSymbols) names.emplace_back(name);
  for (const auto name : qel_runtime::kPatchedWordSymbols) names.emplace_back(name);
  std::ranges::sort(names);
  return names;
}

// Describes one kernel: its source under kDevice, the artifact name, the compiler flags, the
// sorted symbols it must define, and the relocation types its object must carry.
struct Kernel {
  const char* source;
  const char* name;
  Strings flags;
  Strings defined;
  std::vector<std::uint32_t> relocation_types;
};

const std::vector<Kernel>& kernels() {
  // A function-local static, so runtime_symbols() runs once, on first use.
  static const std::vector<Kernel> list = {
      {"static_runtime.S", "mlp-runtime", {}, runtime_symbols(), {3, 4, 8}},
      {"gelu_relayout_f32.S", "mlp-gelu", {}, {"qel_stack_gelu_c16_to_a8"}, {}},
      {"gemm_f32_64_amp.S",
       "mlp-gemm",
       kGemmFlags,
       {"qel_stack_copy_u64", "qel_stack_gemm_f32_accumulate_large_rows",
        "qel_stack_gemm_f32_accumulate_small_rows", "qel_stack_gemm_f32_init_large_rows",
        "qel_stack_gemm_f32_init_small_rows"},
       {}},
  };
  return list;
}

class DeviceKernels : public ::testing::Test {
 protected:
  // Compiles one kernel and returns the messages of the events it logged.
  std::pair<std::expected<qel_elf::KernelArtifact, qel_elf::ElfError>, Strings> compile(
      const Kernel& kernel) {
    // Captures events at debug level only while it is in scope, so each compile call returns just
    // the messages logged during that build.
    const qel_support_testing::CapturedLog events("debug");
    auto artifact =
        toolchain_.compile(kDevice / kernel.source, dir_ / "artifacts", kernel.name, kernel.flags);
    return {std::move(artifact), events.messages()};
  }

  // Member order matters: dir_ exists before cache_ points QEL_KERNEL_CACHE into it, and the
  // variable is set before toolchain_ is created; destruction runs in reverse.
  qel_support_testing::TempDir dir_{"kernels_"};
  qel_support_testing::ScopedEnv cache_{"QEL_KERNEL_CACHE", (dir_ / "cache").string()};
  qel_elf::Toolchain toolchain_ = qel_elf::Toolchain::from_sdk(kSdk);
};

TEST_F(DeviceKernels, BuildThroughTheCacheAndInspectCleanly) {
  for (const auto& kernel : kernels()) {
    SCOPED_TRACE(kernel.source);
    const auto [artifact, events] = compile(kernel);
    ASSERT_TRUE(artifact.has_value()) << artifact.error().message();
    // A fresh build logs exactly these two events and nothing else.
    EXPECT_EQ(events, (Strings{"compiling kernel", "kernel artifact created"}));
    const auto summary = artifact->inspect();
    ASSERT_TRUE(summary.has_value()) << summary.error().message();
    EXPECT_EQ(summary->defined_symbols, kernel.defined);
    EXPECT_TRUE(summary->undefined_symbols.empty());
    EXPECT_EQ(summary->relocation_types, kernel.relocation_types);

    // A second build runs no tool and leaves the files as they are.
    const auto written = std::filesystem::last_write_time(artifact->object);
    const auto [again, cached] = compile(kernel);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *artifact);
    EXPECT_EQ(cached, (Strings{"using cached kernel artifact"}));
    EXPECT_EQ(std::filesystem::last_write_time(artifact->object), written);

    // A truncated object or a missing file is rebuilt.
    std::filesystem::resize_file(artifact->object,
                                 std::filesystem::file_size(artifact->object) / 3);
    EXPECT_EQ(compile(kernel).second, (Strings{"compiling kernel", "kernel artifact created"}));
    std::filesystem::remove(artifact->gp);
    EXPECT_EQ(compile(kernel).second, (Strings{"compiling kernel", "kernel artifact created"}));
    EXPECT_TRUE(artifact->inspect().has_value());
  }
  // is_empty throws if the path is missing, so this also requires dir_/artifacts to exist while
  // holding no files.
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "artifacts"));
}

TEST_F(DeviceKernels, ReadelfListsEveryObjectWithoutComplaint) {
  for (const auto& kernel : kernels()) {
    SCOPED_TRACE(kernel.source);
    const auto [artifact, events] = compile(kernel);
    ASSERT_TRUE(artifact.has_value()) << artifact.error().message();
    // The path is single-quoted for the shell, and stderr is merged so readelf's warnings and
    // errors are searched too.
    const std::string command = "readelf -a -W '" + artifact->object.string() + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[1024];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    EXPECT_EQ(::pclose(pipe), 0) << output;
    EXPECT_EQ(output.find("Warning"), std::string::npos) << output;
    EXPECT_EQ(output.find("Error"), std::string::npos) << output;
    EXPECT_NE(output.find("Section Headers:"), std::string::npos);
    EXPECT_NE(output.find(".symtab"), std::string::npos);
    for (const auto& symbol : kernel.defined)
      EXPECT_NE(output.find(" " + symbol + "\n"), std::string::npos) << symbol;
    // A relocation section must appear exactly when relocation types are expected, which among
    // these kernels is only the runtime.
    EXPECT_EQ(output.find("Relocation section") != std::string::npos,
              !kernel.relocation_types.empty());
  }
}

TEST_F(DeviceKernels, LinkIntoASupportImageThatKeepsOnlyWhatIsCalled) {
  std::vector<std::vector<std::uint8_t>> objects;
  for (const auto& kernel : kernels()) {
    const auto [artifact, events] = compile(kernel);
    ASSERT_TRUE(artifact.has_value()) << artifact.error().message();
    auto bytes = qel_elf::read_file(artifact->object);
    ASSERT_TRUE(bytes.has_value());
    objects.push_back(std::move(*bytes));
  }
  // Linking starts from qel_stack_static_start at 0x4c010; the two retained symbols are kept even
  // if the entry does not reach them, and anything not reached from these is dropped.
  const qel_elf::LinkOptions options{
      .image_base = 0x4c010,
      .regions = {},
      .entry_symbol = "qel_stack_static_start",
      .retained_symbols = {"qel_stack_static_complete", "qel_stack_gemm_f32_init_small_rows"},
      .externals = {}};
  const auto image = qel_elf::link(objects, options);
  ASSERT_TRUE(image.has_value()) << image.error().message();
  EXPECT_EQ(image->entry, 0x4c010u);
  const auto& symbols = image->symbols;
  EXPECT_TRUE(symbols.contains("qel_stack_static_program_address"));
  EXPECT_TRUE(symbols.contains("qel_stack_gemm_f32_init_small_rows"));
  EXPECT_FALSE(symbols.contains("qel_stack_static_host_run")) << "not called, not linked";
  EXPECT_FALSE(symbols.contains("qel_stack_gelu_c16_to_a8"));

  auto word = [&](std::uint32_t address) {
    // Image bytes begin at image->base, so an address is turned into an offset by subtracting the
    // base.
    return qel_support::load_le<std::uint32_t>(image->bytes, address - image->base);
  };
  // In placement order: the start code (0x48 bytes), the completion routine (8), the 256-byte
  // stack (8-aligned, already there), the GEMM entry (16); the unreferenced table of service
  // routines is dropped.
  const auto start = symbols.at("qel_stack_static_start");
  // The second start word is a setzi of $m11 (see
  // StartRoutineHandsThePatchedValuesToTheCardModel), and its low 20 bits are the immediate. With
  // a base of 0x4c010 the expected top is 0x4c010 + 0x48 + 8 + 0x100 = 0x4c160.
  const auto stack_top = word(start + 4) & 0xfffff;
  EXPECT_EQ(stack_top % 8, 0u);
  EXPECT_EQ(stack_top, image->base + 0x48 + 8 + 256);
  // 0x48 + 8 + 16 + 256 = 352 bytes. 0x48 + 8 = 0x50 is already a multiple of 8, so the stack
  // needs no padding, and its bytes count in the image.
  EXPECT_EQ(image->bytes.size(), 0x48u + 8 + 16 + 256);
  const auto complete = symbols.at("qel_stack_static_complete");
  // complete + 4 is the word after the completion routine's svc(2).
  EXPECT_EQ(word(complete + 4), qel_exchange::encode_brz_m_immediate(15, complete + 4).value())
      << "the completion spin branches to itself";
}

// What the sources promise, read from the assembled words (the assembler is the compiler's).
std::string read_text(const std::filesystem::path& path) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint32_t word_at(const qel_standin::ElfSection& section, std::uint32_t offset) {
  return qel_support::load_le<std::uint32_t>(section.bytes, offset);
}

struct Entry {
  const qel_standin::ElfSection* section;
  std::uint32_t offset;
};

// Symbol section numbers are 1-based, hence the minus one. A missing name records a non-fatal
// failure and returns a static empty section at offset 0, so the caller still gets a valid
// pointer.
Entry entry(const qel_standin::AssembledObject& assembled, std::string_view name) {
  for (const auto& symbol : assembled.object.symbols) {
    if (symbol.name == name)
      return {&assembled.object.sections.at(symbol.section - 1U), symbol.value};
  }
  ADD_FAILURE() << "no symbol " << name;
  static const qel_standin::ElfSection empty;
  return {&empty, 0};
}

TEST(DeviceSources, StartRoutineHandsThePatchedValuesToTheCardModel) {
  using qel_exchange::setzi_m;
  const auto assembled = qel_standin::assemble(read_text(kDevice / "static_runtime.S"),
                                               {.file_name = "static_runtime.S", .defines = {}});
  ASSERT_TRUE(assembled.has_value()) << assembled.error().message();

  const auto start = entry(*assembled, "qel_stack_static_start");
  EXPECT_EQ(word_at(*start.section, start.offset), setzi_m(15, 0));
  // The mask keeps the opcode and register and drops the 20-bit immediate, whose value the linked
  // test checks separately.
  EXPECT_EQ(word_at(*start.section, start.offset + 4) & 0xfff00000, setzi_m(11, 0));

  // Each label must hold setzi $m8 with a zero immediate in the source, followed by a put of $m8
  // into the paired special register.
  const std::pair<const char*, std::uint8_t> patched[] = {
      {"qel_stack_static_completion_address", 240},
      {"qel_stack_static_worker_base", 241},
      {"qel_stack_static_host_staging_address", 242},
      {"qel_stack_static_worker_sync_context_base", 243},
      {"qel_stack_static_prng_seed_base", 244},
      {"qel_stack_static_sample_worker_base", 245},
      {"qel_stack_static_sample_next_worker_base", 246},
  };
  for (const auto& [name, special] : patched) {
    SCOPED_TRACE(name);
    const auto label = entry(*assembled, name);
    EXPECT_EQ(word_at(*label.section, label.offset), setzi_m(8, 0));
    EXPECT_EQ(word_at(*label.section, label.offset + 4),
              qel_exchange::put_special_from_m8(special));
  }
  const auto program = entry(*assembled, "qel_stack_static_program_address");
  EXPECT_EQ(word_at(*program.section, program.offset), setzi_m(0, 0));
  EXPECT_EQ(word_at(*program.section, program.offset + 4), qel_exchange::br_m(0));

  // Routines: the service word, then the return through the routine's link register.
  const std::tuple<const char*, std::uint32_t, std::uint8_t> routines[] = {
      {"qel_stack_static_worker_barrier", 1, 7},       {"qel_stack_static_host_run", 3, 9},
      {"qel_stack_static_repeat_call", 4, 9},          {"qel_stack_static_sample_cycle", 5, 10},
      {"qel_stack_static_sample_cycle_next", 6, 10},   {"qel_stack_static_template_patch", 7, 9},
      {"qel_stack_static_exchange_compute_run", 8, 9},
  };
  for (const auto& [name, service, link] : routines) {
    SCOPED_TRACE(name);
    const auto routine = entry(*assembled, name);
    EXPECT_EQ(word_at(*routine.section, routine.offset), qel_standin::svc(service));
    EXPECT_EQ(word_at(*routine.section, routine.offset + 4), qel_exchange::br_m(link));
  }
  const auto complete = entry(*assembled, "qel_stack_static_complete");
  EXPECT_EQ(word_at(*complete.section, complete.offset), qel_standin::svc(2));

  // The stack is a .bss area of at least 256 bytes.
  bool stack = false;
  for (const auto& section : assembled->object.sections) {
    // Any nobits section of 256 bytes or more satisfies the check; it does not have to be the last
    // one.
    stack = stack || (section.type == SHT_NOBITS && section.nobits_size >= 256);
  }
  EXPECT_TRUE(stack);
}

TEST(DeviceSources, KernelEntriesPassTheirBuildConstants) {
  using qel_exchange::setzi_m;
  const auto gemm = qel_standin::assemble(read_text(kDevice / "gemm_f32_64_amp.S"),
                                          {.file_name = "gemm_f32_64_amp.S",
                                           .defines = {{"GEMM_INNER_BLOCK_DIMENSION", "64"},
                                                       {"GEMM_SMALL_ROWS", "48"},
                                                       {"GEMM_LARGE_ROWS", "0x40"}}});
  ASSERT_TRUE(gemm.has_value()) << gemm.error().message();
  // The row counts come from the defines, and LARGE_ROWS given as 0x40 must still encode as 64;
  // the first word of each entry loads 64 from GEMM_INNER_BLOCK_DIMENSION.
  const std::tuple<const char*, std::uint32_t, std::uint32_t> entries[] = {
      {"qel_stack_gemm_f32_init_small_rows", 48, 0x20},
      {"qel_stack_gemm_f32_init_large_rows", 64, 0x21},
      {"qel_stack_gemm_f32_accumulate_small_rows", 48, 0x22},
      {"qel_stack_gemm_f32_accumulate_large_rows", 64, 0x23},
  };
  for (const auto& [name, rows, service] : entries) {
    SCOPED_TRACE(name);
    const auto e = entry(*gemm, name);
    EXPECT_EQ(word_at(*e.section, e.offset), setzi_m(0, 64));
    EXPECT_EQ(word_at(*e.section, e.offset + 4), setzi_m(1, rows));
    EXPECT_EQ(word_at(*e.section, e.offset + 8), qel_standin::svc(service));
    EXPECT_EQ(word_at(*e.section, e.offset + 12), qel_exchange::kReturnWord);
  }
  const auto copy = entry(*gemm, "qel_stack_copy_u64");
  EXPECT_EQ(word_at(*copy.section, copy.offset), qel_standin::svc(0x24));
  EXPECT_EQ(word_at(*copy.section, copy.offset + 4), qel_exchange::kReturnWord);

  const auto gelu = qel_standin::assemble(read_text(kDevice / "gelu_relayout_f32.S"),
                                          {.file_name = "gelu_relayout_f32.S", .defines = {}});
  ASSERT_TRUE(gelu.has_value()) << gelu.error().message();
  const auto g = entry(*gelu, "qel_stack_gelu_c16_to_a8");
  EXPECT_EQ(word_at(*g.section, g.offset), setzi_m(1, 64));
  EXPECT_EQ(word_at(*g.section, g.offset + 4), qel_standin::svc(0x30));
  EXPECT_EQ(word_at(*g.section, g.offset + 8), qel_exchange::kReturnWord);
}

}  // namespace
