// A small program on a few tiles, as packaging would put it on the card: the control program
// emitted by the code generator, the stand-in runtime and kernels built by the kernel toolchain
// and linked into a support image, the per-tile setzi words patched, the entry code at 0x4c010.
// The card runs GEMM, a copy in two chunks and GELU, and must match a host loop bit for bit.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "block_fixture.hpp"
#include "card_fixture.hpp"
#include "qel_elf/link.hpp"
#include "qel_elf/toolchain.hpp"
#include "qel_runtime/static_codegen.hpp"
#include "qel_runtime/static_runtime.hpp"
#include "qel_support/bytes.hpp"
#include "qel_support/tile_memory_map.hpp"
#include "qel_support_testing/scoped_env.hpp"
#include "qel_support_testing/temp_dir.hpp"
#include "reference.hpp"

namespace {

using namespace card_test;
using qel_runtime::BlockLayout;
using qel_standin::card::FaultCode;
using qel_standin::card::RunState;

// 13 rows (2 × 6 + 1) of a 64-deep product with 64 columns; the GEMM kernel is built for exactly
// these sizes in SetUp.
constexpr std::uint32_t kRows = 13;
constexpr std::uint32_t kInner = 64;
constexpr std::uint32_t kColumns = 64;
// The completion word heads a 0x6e0-byte synchronisation area, zeroed at load; worker state is
// patched to start 224 bytes into it.
constexpr std::uint32_t kCompletionWord = 0x70000;
constexpr std::uint32_t kAcc = qel_support::tile_memory::kInterleavedBase;
constexpr std::uint32_t kLeft = 0xa0000;
constexpr std::uint32_t kRight = 0xa4000;
constexpr std::uint32_t kCopy = 0xac000;
constexpr std::uint32_t kOutput = 0xb0000;
// 13 × 64 × 4 = 3328 bytes.
constexpr std::uint32_t kAccBytes = kRows * kColumns * 4;
// The compiler cuts the accumulator's evacuation into chunks of rows' worth of bytes.
constexpr std::uint32_t kFirstChunkUnits = 7 * kColumns * 4 / 8;
// 3328 / 8 = 416 units; the first chunk is 7 × 64 × 4 / 8 = 224 units (37 × 6 + 2) and this one
// 192 (32 × 6 + 0), that is, 6 rows.
constexpr std::uint32_t kSecondChunkUnits = kAccBytes / 8 - kFirstChunkUnits;

const std::filesystem::path kSdk = QEL_STANDIN_SDK_DIR;
const std::filesystem::path kDevice = QEL_DEVICE_DIR;

// Builds one lowered compute step; the operation text is what the code generator resolves against
// the linked kernel symbols.
std::shared_ptr<const qel_compiler::LoweredComputeCommand> command(
    std::string operation, std::uint32_t output, std::vector<std::uint32_t> inputs,
    std::vector<std::uint32_t> arguments) {
  qel_compiler::LoweredComputeCommand c;
  c.output_address = output;
  c.input_addresses = inputs;
  c.arguments = arguments;
  c.specialization.operation = qel_compiler::Text(operation);
  return qel_compiler::make_lowered_command(c);
}

// init GEMM (acc = L·W), the two copy chunks, GELU of the copy into the output.
qel_compiler::LoweredTileProgram gemm_copy_gelu(std::uint32_t left) {
  qel_compiler::LoweredTileProgram p;
  const auto step = [&](auto c) {
    p.steps.emplace_back(qel_compiler::LoweredTileStep::Compute{c});
  };
  // No arguments are passed; the kernel is compiled in SetUp with GEMM_SMALL_ROWS=13 and an inner
  // block of 64.
  step(command("gemm_f32_init_small_rows", kAcc, {left, kRight}, {}));
  // Arguments follow the copy kernel's form: count, count / 6, count % 6.
  step(command("copy_u64", kCopy, {kAcc, kAcc},
               {kFirstChunkUnits, kFirstChunkUnits / 6, kFirstChunkUnits % 6}));
  step(command("copy_u64", kCopy + 8 * kFirstChunkUnits,
               {kAcc + 8 * kFirstChunkUnits, kAcc + 8 * kFirstChunkUnits},
               {kSecondChunkUnits, kSecondChunkUnits / 6, kSecondChunkUnits % 6}));
  // Reads the copied accumulator block and writes activations to kOutput; rows 13 split as 2 × 6 +
  // 1.
  step(command("gelu_c16_to_a8", kOutput, {kCopy, kCopy}, {kRows, kRows / 6, kRows % 6}));
  return p;
}

class SmallProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each source is compiled into the test's own directory, whose cache variable is set by
    // cache_.
    const auto toolchain = qel_elf::Toolchain::from_sdk(kSdk);
    const struct {
      const char* source;
      std::vector<std::string> flags;
    } sources[] = {
        {"static_runtime.S", {}},
        {"gemm_f32_64_amp.S",
         {"-DGEMM_INNER_BLOCK_DIMENSION=64", "-DGEMM_SMALL_ROWS=13", "-DGEMM_LARGE_ROWS=64"}},
        {"gelu_relayout_f32.S", {}},
    };
    std::vector<std::vector<std::uint8_t>> objects;
    for (const auto& s : sources) {
      const auto artifact = toolchain.compile(kDevice / s.source, dir_ / "out", s.source, s.flags);
      ASSERT_TRUE(artifact.has_value()) << artifact.error().message();
      auto bytes = qel_elf::read_file(artifact->object);
      ASSERT_TRUE(bytes.has_value());
      objects.push_back(std::move(*bytes));
    }
    // The kernel symbols are the operation names prefixed with qel_stack_; they and every runtime
    // routine symbol are passed to the link as retained.
    std::vector<std::string> retained = {"qel_stack_gemm_f32_init_small_rows", "qel_stack_copy_u64",
                                         "qel_stack_gelu_c16_to_a8"};
    for (const auto name : qel_runtime::kRuntimeRoutineSymbols) retained.emplace_back(name);
    // Linked at the end of the entry area, with the static runtime's start symbol as entry.
    auto image = qel_elf::link(
        objects, qel_elf::LinkOptions{.image_base = qel_support::tile_memory::kEntryAreaEnd,
                                      .regions = {},
                                      .entry_symbol = std::string(qel_runtime::kStaticStartSymbol),
                                      .retained_symbols = std::move(retained),
                                      .externals = {}});
    ASSERT_TRUE(image.has_value()) << image.error().message();
    image_ = std::move(*image);
    // symbol() and the code generator both resolve names through this copy.
    for (const auto& [name, address] : image_.symbols) symbols_.emplace(name, address);
  }

  [[nodiscard]] std::uint32_t symbol(std::string_view name) const {
    // The result of find is not checked, so callers must name a symbol the image defines.
    return symbols_.find(name)->second;
  }

  // Loads one tile as packaging would: entry code, the support image with its per-tile words
  // patched, the control program and the operands.
  void load_tile(std::uint16_t logical, const qel_compiler::LoweredTileProgram& program,
                 const Matrix& left, const Matrix& right) {
    // A per-tile copy, so one tile's patched words never reach image_ or another tile.
    std::vector<std::uint8_t> support = image_.bytes;
    // The labelled setzi word keeps its opcode and register; its 20-bit immediate is the value.
    const auto patch = [&](std::string_view name, std::uint32_t value) {
      const std::size_t at = symbol(name) - image_.base;
      const std::uint32_t word = qel_support::load_le<std::uint32_t>(support, at);
      // Keeps the top 12 bits and ORs the value into the low 20, so each value must be at most
      // 0xfffff; 0x70000 + 224 fits.
      qel_support::store_le(std::span(support), at, (word & 0xfff00000u) | value);
    };
    const std::uint32_t physical = f_.physical(logical);
    patch(qel_runtime::kProgramAddressSymbol, kProgram);
    patch(qel_runtime::kCompletionAddressSymbol, kCompletionWord);
    patch(qel_runtime::kWorkerBaseSymbol, kCompletionWord + 224);
    // Per-tile values: a sync context 8 bytes per logical index, a seed derived from the physical
    // id plus one, so no two tiles share either.
    patch(qel_runtime::kWorkerSyncContextBaseSymbol, 8u * logical);
    patch(qel_runtime::kPrngSeedBaseSymbol, 8u * (physical + 1));
    ASSERT_TRUE(f_.card.load(f_.physical(logical), image_.base, support));
    // The worker synchronisation area, zero in the image as packaging writes it.
    ASSERT_TRUE(
        f_.card.load(f_.physical(logical), kCompletionWord, std::vector<std::uint8_t>(0x6e0)));
    // The entry code loads the image's entry address into register 0 and branches through it.
    f_.load_words(logical, qel_support::tile_memory::kEntryCode, {setzi(0, image_.entry), br(0)});

    const auto code =
        qel_runtime::static_codegen::emit(program, symbols_, {}, {}, {}, {}, nullptr, kProgram, 1);
    ASSERT_TRUE(code.has_value()) << code.error().message();
    ASSERT_TRUE(f_.card.load(f_.physical(logical), kProgram, *code));

    auto& memory = f_.tile(logical).memory;
    // Only the operands are stored; the accumulator is left for the initialising GEMM to
    // overwrite.
    store_block(memory, kLeft, BlockLayout::AmpA8, left);
    store_block(memory, kRight, BlockLayout::AmpB8x16, right);
  }

  qel_support_testing::TempDir dir_{"card_small_program_"};
  qel_support_testing::ScopedEnv cache_{"QEL_KERNEL_CACHE", (dir_ / "cache").string()};
  qel_elf::LinkedImage image_;
  qel_runtime::static_codegen::RuntimeSymbols symbols_;
  CardFixture f_;
};

TEST_F(SmallProgram, GemmCopyGeluMatchesTheHostLoopOnEveryTile) {
  const Matrix right = pattern(kInner, kColumns, 100);
  std::vector<Matrix> lefts;
  for (std::uint16_t logical = 0; logical < 3; ++logical) {
    lefts.push_back(pattern(kRows, kInner, 200 + logical));
    load_tile(logical, gemm_copy_gelu(kLeft), lefts.back(), right);
  }
  // run's result is ignored; each tile's own state is checked below.
  f_.card.start();
  (void)f_.card.run();

  for (std::uint16_t logical = 0; logical < 3; ++logical) {
    SCOPED_TRACE(testing::Message() << "tile " << logical);
    const auto& t = f_.tile(logical);
    ASSERT_TRUE(t.completed) << (t.fault ? fault_code_name(t.fault->code) : "running");
    EXPECT_EQ(t.memory.read32(kCompletionWord), 1u);
    EXPECT_EQ(t.memory.read32(kCompletionWord + 4), 0x80000000u);

    Matrix expected{kRows, kColumns, std::vector<float>(std::size_t{kRows} * kColumns)};
    for (std::uint32_t r = 0; r < kRows; ++r) {
      for (std::uint32_t c = 0; c < kColumns; ++c) {
        // The host starts from zero because the first GEMM initialises, sums in k order, and
        // applies gelu. A wrong copy chunk or layout would show up as a bit difference in the
        // output.
        float sum = 0.0f;
        for (std::uint32_t k = 0; k < kInner; ++k) {
          const float product = lefts[logical].at(r, k) * right.at(k, c);
          sum = sum + product;
        }
        expected.at(r, c) = qel_mlp_e2e::gelu(sum);
      }
    }
    EXPECT_EQ(bits(load_block(t.memory, kOutput, BlockLayout::AmpA8, kRows, kColumns)),
              bits(expected));
  }
}

TEST_F(SmallProgram, AFaultEndsTheTileWithItsCodeAndProgramCounter) {
  const Matrix right = pattern(kInner, kColumns, 100);
  const Matrix left = pattern(kRows, kInner, 200);
  const std::uint32_t gemm = symbol("qel_stack_gemm_f32_init_small_rows");
  const std::uint32_t gelu = symbol("qel_stack_gelu_c16_to_a8");
  // The first case overwrites the second control-program word, the third replaces a word of the
  // GELU entry with an unknown service, and the middle one gives the GEMM a left operand at
  // 0xe7f00, past tile memory.
  const struct {
    const char* name;
    std::uint32_t left;          // the GEMM's left operand
    std::uint32_t overwrite_at;  // 0: nothing overwritten
    std::uint32_t overwrite_with;
    FaultCode code;
    std::uint32_t pc;
  } cases[] = {
      {"a word the core does not know", kLeft, kProgram + 4, 0x12345678,
       FaultCode::InvalidInstruction, kProgram + 4},
      // The entry sets m0 and m1, then its svc word runs the kernel.
      {"an operand past tile memory", 0xe7f00, 0, 0, FaultCode::InvalidMemoryAddress, gemm + 8},
      {"an unknown service", kLeft, gelu + 4, svc(0x99), FaultCode::InvalidInstruction, gelu + 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh card per case, so no fault or load from an earlier case remains.
    f_.card = qel_standin::card::Card();
    load_tile(0, gemm_copy_gelu(c.left), left, right);
    // Applied after load_tile so the overwrite replaces the word just loaded.
    if (c.overwrite_at != 0) f_.load_words(0, c.overwrite_at, {c.overwrite_with});
    f_.card.start();
    (void)f_.card.run();
    const auto& t = f_.tile(0);
    EXPECT_EQ(t.run_state, RunState::Trapped);
    ASSERT_TRUE(t.fault.has_value());
    EXPECT_EQ(t.fault->code, c.code);
    EXPECT_EQ(t.fault->pc, c.pc);
    EXPECT_EQ(t.status, qel_standin::card::fault_status_word(c.code));
    // A trapped tile never writes its completion word.
    EXPECT_EQ(t.memory.read32(kCompletionWord), 0u);
  }
}

}  // namespace
