// One pass over the source lines builds the sections, labels and pending relocations; symbol
// references never need a value at assembly time because every one becomes a relocation, so
// labels may be used before they are defined. The object is built at the end: references to
// local labels go through section symbols, so no local label name reaches the symbol table.
#include "qel_standin/assembler.hpp"

#include <elf.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <optional>
#include <set>
#include <span>
#include <utility>

#include "qel_exchange/words.hpp"
#include "qel_support/bytes.hpp"
#include "qel_support/check.hpp"

namespace qel_standin {
namespace {

// A section as the assembler builds it, later copied into an ElfSection; size() is the location
// counter for both kinds, bytes for PROGBITS and nobits_size for NOBITS.
struct Section {
  std::string name;
  std::uint32_t type = SHT_PROGBITS;
  std::uint32_t flags = 0;
  std::uint32_t alignment = 1;
  std::vector<std::uint8_t> bytes;
  std::uint32_t nobits_size = 0;

  [[nodiscard]] std::uint32_t size() const {
    return type == SHT_NOBITS ? nobits_size : static_cast<std::uint32_t>(bytes.size());
  }
};

// A label's section is a 0-based index into sections_ and its offset the section size when it was
// defined.
struct Label {
  std::size_t section;
  std::uint32_t offset;
};

// A value: a constant, or a symbol plus a constant.
struct Value {
  // `symbol` is set only when a name resolves neither to a -D value nor to an earlier .equ;
  // `constant` then serves as the addend.
  std::optional<std::string> symbol;
  std::int64_t constant = 0;
};

// For a pending .reloc, section and offset stay 0 until the datum it applies to is emitted.
struct PendingRelocation {
  std::size_t section;
  std::uint32_t offset;
  std::uint32_t type;
  Value target;
};

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

bool is_name_start(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '.' || c == '$';
}
bool is_name_char(char c) {
  return is_name_start(c) || std::isdigit(static_cast<unsigned char>(c)) != 0;
}
bool is_name(std::string_view text) {
  return !text.empty() && is_name_start(text.front()) &&
         std::all_of(text.begin(), text.end(), is_name_char);
}

// Splits operands at commas outside double quotes.
std::vector<std::string_view> split_operands(std::string_view text) {
  std::vector<std::string_view> out;
  if (trim(text).empty()) return out;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"') quoted = !quoted;
    if (text[i] == ',' && !quoted) {
      out.push_back(trim(text.substr(start, i - start)));
      start = i + 1;
    }
  }
  out.push_back(trim(text.substr(start)));
  return out;
}

// The line without its comment: '#' starts one outside double quotes.
std::string_view strip_comment(std::string_view line) {
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') quoted = !quoted;
    if (line[i] == '#' && !quoted) return line.substr(0, i);
  }
  return line;
}

// Accepts an optional sign, then decimal or 0x hexadecimal; a leading 0 does not mean octal ("010"
// is 10) and a bare "0x" fails because 'x' is left over. Example: "-0x10" gives -16.
std::optional<std::int64_t> parse_number(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  std::uint64_t magnitude = 0;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  if (negative) {
    // 2^63 is allowed only when negated, giving INT64_MIN; the negation is done in unsigned
    // arithmetic so it cannot overflow.
    if (magnitude > std::uint64_t{1} << 63) return std::nullopt;
    return static_cast<std::int64_t>(0 - magnitude);
  }
  return static_cast<std::int64_t>(magnitude);  // wraps for values above INT64_MAX, as .quad wants
}

// Holds every piece of state for one pass; `options_` is a reference, so the options must outlive
// the Assembler.
class Assembler {
 public:
  explicit Assembler(const AssemblerOptions& options) : options_(options) {}

  // Lines split at '\n' only; a trailing '\r' is removed later as whitespace, and a final newline
  // adds no extra line. Line numbers count from 1.
  std::expected<AssembledObject, AssemblyError> run(std::string_view source) {
    std::size_t number = 0;
    while (!source.empty()) {
      const auto end = source.find('\n');
      const auto line = source.substr(0, end);
      source = end == std::string_view::npos ? std::string_view{} : source.substr(end + 1);
      line_ = ++number;
      // The first failing statement ends assembly; its message was stored in error_ by fail().
      if (!statement(strip_comment(line))) return std::unexpected(error_);
    }
    // Errors reported by finish() concern the whole file, so the current line is cleared.
    line_ = 0;
    if (!conditions_.empty()) return fail_at(number, "missing .endif");
    if (pending_reloc_) return fail_at(number, ".reloc without a following datum");
    return finish();
  }

 private:
  // enclosing_active records whether the surrounding block was active, so that .else can never
  // activate a branch inside a skipped block.
  struct Condition {
    bool enclosing_active;
    bool active;
    bool seen_else;
  };

  // --- errors -------------------------------------------------------------------------------

  bool fail(std::string text) {
    error_ = AssemblyError{options_.file_name, line_, std::move(text)};
    return false;
  }
  std::unexpected<AssemblyError> fail_at(std::size_t line, std::string text) {
    return std::unexpected(AssemblyError{options_.file_name, line, std::move(text)});
  }

  // --- statements ---------------------------------------------------------------------------

  bool active() const { return conditions_.empty() || conditions_.back().active; }

  bool statement(std::string_view text) {
    text = trim(text);
    const auto [word, rest] = first_word(text);
    // Conditionals are tracked even inside skipped blocks so that nesting stays balanced.
    if (word == ".ifdef" || word == ".ifndef") {
      const auto name = trim(rest);
      if (!is_name(name)) return fail(fmt::format("{} needs a name", word));
      const bool defined = options_.defines.contains(std::string(name));
      const bool enclosing = active();
      // A block is active only inside an active block and when the test matches: .ifdef X with X
      // defined is active, .ifndef X with X defined is not.
      conditions_.push_back({enclosing, enclosing && (defined == (word == ".ifdef")), false});
      return true;
    }
    if (word == ".else") {
      if (conditions_.empty() || conditions_.back().seen_else) return fail(".else without .ifdef");
      auto& c = conditions_.back();
      c.seen_else = true;
      // Example: with an active enclosing block, an active if-branch makes the else-branch
      // inactive; with an inactive enclosing block both branches stay inactive.
      c.active = c.enclosing_active && !c.active;
      return true;
    }
    if (word == ".endif") {
      if (conditions_.empty()) return fail(".endif without .ifdef");
      conditions_.pop_back();
      return true;
    }
    // Anything else inside an inactive block is ignored without being parsed or checked.
    if (!active()) return true;

    // Labels: any number of "name:" before the statement.
    while (true) {
      // "a: b: word" defines a and b at the same offset; the colon must follow the name directly,
      // and text such as "1:" is not a label.
      std::size_t i = 0;
      while (i < text.size() && is_name_char(text[i])) ++i;
      if (i == 0 || i >= text.size() || text[i] != ':' || !is_name_start(text[0])) break;
      if (!define_label(text.substr(0, i))) return false;
      text = trim(text.substr(i + 1));
    }
    // A line holding only labels is complete.
    if (text.empty()) return true;
    const auto [mnemonic, operands_text] = first_word(text);
    const auto operands = split_operands(operands_text);
    if (mnemonic.starts_with('.')) return directive(mnemonic, operands);
    return instruction(mnemonic, operands);
  }

  static std::pair<std::string_view, std::string_view> first_word(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    return {text.substr(0, i), trim(text.substr(i))};
  }

  bool expect_count(std::string_view what, const std::vector<std::string_view>& operands,
                    std::size_t count) {
    if (operands.size() == count) return true;
    return fail(fmt::format("{} takes {} operand{}", what, count, count == 1 ? "" : "s"));
  }

  bool directive(std::string_view name, const std::vector<std::string_view>& operands) {
    if (name == ".section") return section_directive(operands);
    // These shorthands take no operands and always use the defaults by name.
    if (name == ".text" || name == ".data" || name == ".bss" || name == ".rodata") {
      if (!expect_count(name, operands, 0)) return false;
      return switch_section(name, std::nullopt, std::nullopt);
    }
    // Declaring a name global may come before or after its label; repeats are ignored.
    if (name == ".globl" || name == ".global") {
      if (operands.empty()) return fail(fmt::format("{} needs a name", name));
      for (const auto operand : operands) {
        if (!is_name(operand)) return fail(fmt::format("bad symbol name {}", operand));
        declare_global(std::string(operand));
      }
      return true;
    }
    if (name == ".type") return type_directive(operands);
    if (name == ".p2align") return p2align(operands);
    if (name == ".byte") return data(operands, 1, kRelocByte);
    if (name == ".half") return data(operands, 2, kRelocHalf);
    if (name == ".word") return data(operands, 4, kRelocWord);
    if (name == ".quad") return data(operands, 8, kRelocQuad);
    if (name == ".zero") return zero(operands);
    if (name == ".equ") return equ(operands);
    if (name == ".reloc") return reloc(operands);
    return fail(fmt::format("unknown directive {}", name));
  }

  // --- sections -----------------------------------------------------------------------------

  bool section_directive(const std::vector<std::string_view>& operands) {
    // The forms are `.section name`, `.section name, "flags"` and `.section name, "flags", @type`;
    // a flags string replaces the defaults completely, and "" means no flags.
    if (operands.empty() || operands.size() > 3 || !is_name(operands[0])) {
      return fail(".section takes a name, optional flags and an optional type");
    }
    std::optional<std::uint32_t> flags;
    std::optional<std::uint32_t> type;
    if (operands.size() >= 2) {
      const auto quoted = operands[1];
      if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') {
        return fail("section flags must be quoted");
      }
      flags = 0;
      for (const char c : quoted.substr(1, quoted.size() - 2)) {
        switch (c) {
          case 'a':
            *flags |= SHF_ALLOC;
            break;
          case 'w':
            *flags |= SHF_WRITE;
            break;
          case 'x':
            *flags |= SHF_EXECINSTR;
            break;
          case 'T':
            *flags |= SHF_TLS;
            break;
          default:
            return fail(fmt::format("unknown section flag {}", c));
        }
      }
    }
    if (operands.size() == 3) {
      if (operands[2] == "@progbits") {
        type = SHT_PROGBITS;
      } else if (operands[2] == "@nobits") {
        type = SHT_NOBITS;
      } else {
        return fail(fmt::format("unknown section type {}", operands[2]));
      }
    }
    return switch_section(operands[0], flags, type);
  }

  // A pending .reloc must be consumed by a datum in the section where it was written, so switching
  // sections first is refused.
  bool switch_section(std::string_view name, std::optional<std::uint32_t> flags,
                      std::optional<std::uint32_t> type) {
    if (pending_reloc_) return fail(".reloc without a following datum");
    return select_section(name, flags, type);
  }

  // Re-entering a section checks only the flags and type given, against the section's current
  // ones; omitted ones accept whatever it has. A new section takes defaults from its name:
  // ".text.hot" counts as .text but ".textual" does not.
  bool select_section(std::string_view name, std::optional<std::uint32_t> flags,
                      std::optional<std::uint32_t> type) {
    for (std::size_t i = 0; i < sections_.size(); ++i) {
      if (sections_[i].name != name) continue;
      if ((flags && *flags != sections_[i].flags) || (type && *type != sections_[i].type)) {
        return fail(fmt::format("section {} was declared with other flags", name));
      }
      current_ = i;
      return true;
    }
    Section section;
    section.name = std::string(name);
    // Defaults by name, as the usual assemblers choose them.
    const auto prefixed = [&](std::string_view prefix) {
      return name == prefix || name.starts_with(std::string(prefix) + ".");
    };
    if (prefixed(".text")) {
      section.flags = SHF_ALLOC | SHF_EXECINSTR;
      // Code sections start 4-aligned; other sections start at alignment 1 until .p2align raises
      // it.
      section.alignment = 4;
    } else if (prefixed(".data")) {
      section.flags = SHF_ALLOC | SHF_WRITE;
    } else if (prefixed(".rodata")) {
      section.flags = SHF_ALLOC;
    } else if (prefixed(".bss")) {
      section.flags = SHF_ALLOC | SHF_WRITE;
      section.type = SHT_NOBITS;
    }
    if (flags) section.flags = *flags;
    if (type) section.type = *type;
    sections_.push_back(std::move(section));
    current_ = sections_.size() - 1;
    return true;
  }

  // Code before any section directive goes into .text. Opening it is no section change: a
  // pending .reloc still belongs to the datum that asked for the section.
  Section& here() {
    if (!current_) {
      const bool opened = select_section(".text", std::nullopt, std::nullopt);
      QEL_CHECK(opened && current_, "the default .text section opens", opened);
    }
    return sections_[*current_];
  }

  // Section sizes are capped at 2^32 - 1 so every offset fits the 32-bit fields of labels and
  // relocations.
  bool emit(std::span<const std::uint8_t> bytes) {
    auto& section = here();
    if (section.type == SHT_NOBITS)
      return fail(fmt::format("data in nobits section {}", section.name));
    if (section.bytes.size() + bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
      return fail("section too large");
    }
    section.bytes.insert(section.bytes.end(), bytes.begin(), bytes.end());
    return true;
  }

  // Stores the low `width` bytes little-endian; example: 0x1234 with width 2 emits 34 12.
  bool emit_le(std::uint64_t value, std::size_t width) {
    std::array<std::uint8_t, 8> bytes{};
    const auto used = std::span(bytes).first(width);
    qel_support::store_le_bytes(used, value);
    return emit(used);
  }

  // The overflow test is written as count > max - size so it cannot itself overflow; in NOBITS
  // sections it grows nobits_size, elsewhere it appends zero bytes, which is why .zero and
  // .p2align work in .bss.
  bool skip(std::uint64_t count) {
    auto& section = here();
    if (count > std::numeric_limits<std::uint32_t>::max() - section.size()) {
      return fail("section too large");
    }
    if (section.type == SHT_NOBITS) {
      section.nobits_size += static_cast<std::uint32_t>(count);
    } else {
      section.bytes.resize(section.bytes.size() + count, 0);
    }
    return true;
  }

  // Power 0 to 16 gives alignments 1 to 65536; the section's alignment only ever rises, and
  // padding reaches the next multiple. Example: size 6 and .p2align 2 give alignment 4 and (4 - 6
  // % 4) % 4 = 2 bytes of padding.
  bool p2align(const std::vector<std::string_view>& operands) {
    if (!expect_count(".p2align", operands, 1)) return false;
    const auto power = constant(operands[0]);
    if (!power) return false;
    if (*power < 0 || *power > 16) return fail(".p2align power must be 0 to 16");
    const auto alignment = std::uint32_t{1} << *power;
    auto& section = here();
    section.alignment = std::max(section.alignment, alignment);
    const auto size = section.size();
    return skip((alignment - size % alignment) % alignment);
  }

  bool zero(const std::vector<std::string_view>& operands) {
    if (!expect_count(".zero", operands, 1)) return false;
    const auto count = constant(operands[0]);
    if (!count) return false;
    if (*count < 0) return fail(".zero count is negative");
    if (pending_reloc_) return fail(".reloc must precede a datum, not .zero");
    return skip(static_cast<std::uint64_t>(*count));
  }

  // --- symbols ------------------------------------------------------------------------------

  bool define_label(std::string_view name) {
    const std::string key(name);
    if (labels_.contains(key) || equs_.contains(key)) {
      return fail(fmt::format("symbol {} is already defined", name));
    }
    if (options_.defines.contains(key)) return fail(fmt::format("label {} is a -D name", name));
    auto& section = here();
    labels_.emplace(key, Label{*current_, section.size()});
    return true;
  }

  void declare_global(std::string name) {
    if (globals_.insert(name).second) global_order_.push_back(std::move(name));
  }

  // The type is recorded whether or not the name is ever defined; finish() applies it only to
  // symbols that become globals.
  bool type_directive(const std::vector<std::string_view>& operands) {
    if (!expect_count(".type", operands, 2)) return false;
    std::uint8_t type = STT_NOTYPE;
    if (operands[1] == "@function") {
      type = STT_FUNC;
    } else if (operands[1] == "@object") {
      type = STT_OBJECT;
    } else if (operands[1] != "@notype") {
      return fail(fmt::format("unknown symbol type {}", operands[1]));
    }
    if (!is_name(operands[0])) return fail(fmt::format("bad symbol name {}", operands[0]));
    types_[std::string(operands[0])] = type;
    return true;
  }

  // The value must be constant when the .equ line is read: it may use -D names and earlier .equ
  // names, but not labels.
  bool equ(const std::vector<std::string_view>& operands) {
    if (!expect_count(".equ", operands, 2)) return false;
    const std::string name(operands[0]);
    if (!is_name(name)) return fail(fmt::format("bad symbol name {}", name));
    if (labels_.contains(name) || equs_.contains(name) || options_.defines.contains(name)) {
      return fail(fmt::format("symbol {} is already defined", name));
    }
    const auto value = constant(operands[1]);
    if (!value) return false;
    equs_.emplace(name, *value);
    return true;
  }

  // --- expressions --------------------------------------------------------------------------

  // number | name, joined by + and -; at most one term may be a symbol, and it is added.
  std::optional<Value> expression(std::string_view text) {
    text = trim(text);
    if (text.empty()) {
      fail("missing expression");
      return std::nullopt;
    }
    Value value;
    bool negate = false;
    std::size_t i = 0;
    if (text[0] == '-' || text[0] == '+') {
      negate = text[0] == '-';
      i = 1;
    }
    while (true) {
      std::size_t end = i;
      while (end < text.size() && text[end] != '+' && text[end] != '-') ++end;
      const auto term_text = trim(text.substr(i, end - i));
      const auto term = this->term(term_text);
      if (!term) return std::nullopt;
      if (term->symbol) {
        // A relocation carries one symbol plus an addend, so only one added symbol can be
        // represented.
        if (negate || value.symbol) {
          fail(fmt::format("expression {} must add at most one symbol", text));
          return std::nullopt;
        }
        value.symbol = term->symbol;
      }
      value.constant =
          static_cast<std::int64_t>(negate ? static_cast<std::uint64_t>(value.constant) -
                                                 static_cast<std::uint64_t>(term->constant)
                                           : static_cast<std::uint64_t>(value.constant) +
                                                 static_cast<std::uint64_t>(term->constant));
      if (end >= text.size()) return value;
      negate = text[end] == '-';
      i = end + 1;
    }
  }

  // Terms starting with a digit are numbers; names resolve to a -D value first, then to an .equ
  // defined earlier, and otherwise become symbol references. A -D value that is not a number fails
  // only where it is used.
  std::optional<Value> term(std::string_view text) {
    if (text.empty()) {
      fail("missing term in expression");
      return std::nullopt;
    }
    if (std::isdigit(static_cast<unsigned char>(text[0])) != 0) {
      if (auto number = parse_number(text)) return Value{std::nullopt, *number};
      fail(fmt::format("bad number {}", text));
      return std::nullopt;
    }
    if (!is_name(text)) {
      fail(fmt::format("bad expression term {}", text));
      return std::nullopt;
    }
    const std::string name(text);
    if (const auto define = options_.defines.find(name); define != options_.defines.end()) {
      if (auto number = parse_number(define->second)) return Value{std::nullopt, *number};
      fail(fmt::format("-D{}={} is not a number", name, define->second));
      return std::nullopt;
    }
    if (const auto equ = equs_.find(name); equ != equs_.end())
      return Value{std::nullopt, equ->second};
    // Every unresolved name is recorded, even one later defined as a label; finish() decides which
    // ones become undefined globals.
    referenced_.insert(name);
    return Value{name, 0};
  }

  std::optional<std::int64_t> constant(std::string_view text) {
    auto value = expression(text);
    if (!value) return std::nullopt;
    if (value->symbol) {
      fail(fmt::format("{} is not a constant", text));
      return std::nullopt;
    }
    return value->constant;
  }

  // --- data and relocations -----------------------------------------------------------------

  bool reloc(const std::vector<std::string_view>& operands) {
    if (!expect_count(".reloc", operands, 2)) return false;
    if (pending_reloc_) return fail("two .reloc for one datum");
    const auto type = constant(operands[0]);
    if (!type) return false;
    if (*type < 0 || *type > 0xff)
      return fail(fmt::format("relocation type {} out of range", *type));
    auto target = expression(operands[1]);
    if (!target) return false;
    pending_reloc_ = PendingRelocation{0, 0, static_cast<std::uint32_t>(*type), std::move(*target)};
    return true;
  }

  // Records the relocation of a datum at the current offset: the pending `.reloc` when there
  // is one (the datum's own value must then be constant), else the datum's own symbol.
  bool relocate_datum(const Value& value, std::uint32_t default_type) {
    auto& section = here();
    if (pending_reloc_) {
      if (value.symbol) return fail("a datum after .reloc must be constant");
      auto relocation = std::move(*pending_reloc_);
      pending_reloc_.reset();
      relocation.section = *current_;
      relocation.offset = section.size();
      relocations_.push_back(std::move(relocation));
      return true;
    }
    if (value.symbol) relocations_.push_back({*current_, section.size(), default_type, value});
    return true;
  }

  // For widths below 8 a value fits if it is a signed or an unsigned number of that width: .byte
  // accepts -128 to 255 and .half -32768 to 65535; .quad takes any 64-bit value.
  bool data(const std::vector<std::string_view>& operands, std::size_t width,
            std::uint32_t relocation) {
    if (operands.empty()) return fail("data directive needs a value");
    for (const auto operand : operands) {
      const auto value = expression(operand);
      if (!value) return false;
      std::uint64_t stored = 0;  // a symbol's field stays zero: the addend carries the value
      if (!value->symbol) {
        const auto v = value->constant;
        if (width < 8) {
          const auto bits = 8 * width;
          const std::int64_t low = -(std::int64_t{1} << (bits - 1));
          const std::int64_t high = (std::int64_t{1} << bits) - 1;
          if (v < low || v > high)
            return fail(fmt::format("value {} does not fit {} bytes", v, width));
        }
        stored = static_cast<std::uint64_t>(v);
      }
      if (!relocate_datum(*value, relocation) || !emit_le(stored, width)) return false;
    }
    return true;
  }

  // --- instructions -------------------------------------------------------------------------

  std::optional<std::uint8_t> register_operand(std::string_view text, char kind) {
    if (text.size() < 3 || text[0] != '$' || text[1] != kind) {
      fail(fmt::format("expected a ${}N register, found {}", kind, text));
      return std::nullopt;
    }
    const auto number = parse_number(text.substr(2));
    // parse_number would accept a sign, so a sign right after the register letter is refused here.
    if (!number || *number < 0 || *number > 255 || text[2] == '-' || text[2] == '+') {
      fail(fmt::format("bad register {}", text));
      return std::nullopt;
    }
    return static_cast<std::uint8_t>(*number);
  }

  // Converts a constant expression to T only when it lies in T's range, e.g. 0 to 65535 for the
  // uint16_t word offset.
  template <typename T>
  std::optional<T> ranged(std::string_view text, const char* what) {
    const auto value = constant(text);
    if (!value) return std::nullopt;
    if (!std::in_range<T>(*value)) {
      fail(fmt::format("{} {} out of range", what, *value));
      return std::nullopt;
    }
    return static_cast<T>(*value);
  }

  // An encoder's own error message becomes the assembly error for this line.
  bool word(const qel_exchange::ExchangeResult<std::uint32_t>& encoded) {
    if (!encoded) return fail(encoded.error().message());
    return emit_le(*encoded, 4);
  }

  bool instruction(std::string_view mnemonic, const std::vector<std::string_view>& operands) {
    // Instructions must start at a multiple of 4; after `.byte 1`, for example, one needs
    // `.p2align 2` first.
    if (here().size() % 4 != 0) return fail("instruction at an offset that is not a multiple of 4");
    using namespace qel_exchange;
    if (mnemonic == "svc") {
      if (!expect_count(mnemonic, operands, 1)) return false;
      const auto service = ranged<std::uint32_t>(operands[0], "service");
      if (!service) return false;
      if (*service > 0xffffff) return fail(fmt::format("service {} out of range", *service));
      // Passing an empty value lets a pending .reloc apply to this word and otherwise records no
      // relocation; the same pattern follows each instruction below.
      return relocate_datum({}, 0) && emit_le(svc(*service), 4);
    }
    if (mnemonic == "br") {
      if (!expect_count(mnemonic, operands, 1)) return false;
      const auto reg = register_operand(operands[0], 'm');
      return reg && relocate_datum({}, 0) && word(encode_br_m(*reg));
    }
    if (mnemonic == "setzi" || mnemonic == "call" || mnemonic == "brz") {
      if (!expect_count(mnemonic, operands, 2)) return false;
      const auto reg = register_operand(operands[0], 'm');
      if (!reg) return false;
      auto value = expression(operands[1]);
      if (!value) return false;
      // A symbolic operand is encoded as 0 and filled in by the linker.
      const auto field = value->symbol ? 0 : value->constant;
      if (!std::in_range<std::uint32_t>(field)) {
        return fail(fmt::format("{} operand {} out of range", mnemonic, field));
      }
      const auto operand = static_cast<std::uint32_t>(field);
      const auto type = mnemonic == "setzi" ? kRelocSetziImmediate : kRelocBranchTarget;
      if (!relocate_datum(*value, type)) return false;
      if (mnemonic == "setzi") return word(encode_setzi_m(*reg, operand));
      if (mnemonic == "call") return word(encode_call_m_immediate(*reg, operand));
      return word(encode_brz_m_immediate(*reg, operand));
    }
    if (mnemonic == "put") {
      if (!expect_count(mnemonic, operands, 2)) return false;
      const auto special = register_operand(operands[0], 'c');
      // Each operand is parsed only if the previous one succeeded, so the first error's message is
      // the one kept.
      const auto reg = special ? register_operand(operands[1], 'm') : std::nullopt;
      return reg && relocate_datum({}, 0) && word(encode_put_special_m(*special, *reg));
    }
    if (mnemonic == "ld32" || mnemonic == "st32") {
      if (!expect_count(mnemonic, operands, 4)) return false;
      const auto data = register_operand(operands[0], 'm');
      const auto base = data ? register_operand(operands[1], 'm') : std::nullopt;
      const auto delta = base ? register_operand(operands[2], 'm') : std::nullopt;
      const auto offset = delta ? ranged<std::uint16_t>(operands[3], "word offset") : std::nullopt;
      if (!offset || !relocate_datum({}, 0)) return false;
      return word(mnemonic == "ld32" ? encode_ld32_m_immediate(*data, *base, *delta, *offset)
                                     : encode_st32_m_immediate(*data, *base, *delta, *offset));
    }
    if (mnemonic == "add") {
      if (!expect_count(mnemonic, operands, 3)) return false;
      const auto destination = register_operand(operands[0], 'm');
      const auto source = destination ? register_operand(operands[1], 'm') : std::nullopt;
      const auto immediate =
          source ? ranged<std::int32_t>(operands[2], "add immediate") : std::nullopt;
      return immediate && relocate_datum({}, 0) &&
             word(encode_add_m_immediate(*destination, *source, *immediate));
    }
    return fail(fmt::format("unknown instruction {}", mnemonic));
  }

  // --- the object ---------------------------------------------------------------------------

  std::expected<AssembledObject, AssemblyError> finish() {
    AssembledObject out;
    auto& object = out.object;
    for (const auto& section : sections_) {
      object.sections.push_back({.name = section.name,
                                 .type = section.type,
                                 .flags = section.flags,
                                 .alignment = section.alignment,
                                 .bytes = section.bytes,
                                 .nobits_size = section.nobits_size});
    }
    auto section_number = [](std::size_t index) { return static_cast<std::uint16_t>(index + 1); };

    // Locals: the file, then one symbol per section for references to local labels.
    object.symbols.push_back({.name = options_.file_name, .type = STT_FILE, .section = SHN_ABS});
    for (std::size_t i = 0; i < sections_.size(); ++i) {
      object.symbols.push_back({.type = STT_SECTION, .section = section_number(i)});
    }
    // Section index i maps to symbol i + 2 because the file symbol comes first; example: section 0
    // uses symbol 2.
    const auto section_symbol = [](std::size_t index) {
      return static_cast<std::uint32_t>(index + 2);
    };

    // Globals: declared ones in declaration order, then undeclared references, which the
    // linker resolves against other objects.
    std::vector<std::string> names = global_order_;
    for (const auto& name : referenced_) {
      if (!globals_.contains(name) && !labels_.contains(name)) names.push_back(name);
    }
    std::map<std::string, std::uint32_t> global_symbol;
    for (const auto& name : names) {
      ElfSymbol symbol{.name = name, .binding = STB_GLOBAL};
      if (const auto type = types_.find(name); type != types_.end()) symbol.type = type->second;
      // Only names with a label or an .equ get a section and value and appear in defined_globals.
      if (const auto label = labels_.find(name); label != labels_.end()) {
        symbol.section = section_number(label->second.section);
        symbol.value = label->second.offset;
        out.defined_globals.push_back(name);
      } else if (const auto equ = equs_.find(name); equ != equs_.end()) {
        symbol.section = SHN_ABS;
        // .equ values are truncated to the 32-bit st_value.
        symbol.value = static_cast<std::uint32_t>(equ->second);
        out.defined_globals.push_back(name);
      }
      object.symbols.push_back(std::move(symbol));
      // The size after the push is the new symbol's 1-based index; example: with two sections, the
      // first global is symbol 4.
      global_symbol[name] = static_cast<std::uint32_t>(object.symbols.size());
    }

    for (const auto& r : relocations_) {
      ElfRelocation relocation{
          .section = section_number(r.section), .offset = r.offset, .type = r.type};
      std::int64_t addend = r.target.constant;
      if (r.target.symbol) {
        const auto& name = *r.target.symbol;
        if (const auto global = global_symbol.find(name); global != global_symbol.end()) {
          relocation.symbol = global->second;
        } else {
          // Every referenced name is either a global or a label, so this lookup always finds it.
          const auto& label = labels_.at(name);
          relocation.symbol = section_symbol(label.section);
          // Local labels are reached through their section symbol with the label offset added;
          // example: a label at offset 12 referenced as "lbl+4" becomes addend 16.
          addend += label.offset;
        }
      }
      if (!std::in_range<std::int32_t>(addend)) {
        return fail_at(0, fmt::format("relocation addend {} does not fit 32 bits", addend));
      }
      relocation.addend = static_cast<std::int32_t>(addend);
      object.relocations.push_back(relocation);
    }
    return out;
  }

  const AssemblerOptions& options_;
  std::size_t line_ = 0;
  AssemblyError error_;
  std::vector<Condition> conditions_;
  std::vector<Section> sections_;
  // Empty until the first section is selected, either explicitly or by here().
  std::optional<std::size_t> current_;
  std::map<std::string, Label> labels_;
  std::map<std::string, std::int64_t> equs_;
  std::set<std::string> globals_;
  std::vector<std::string> global_order_;
  std::map<std::string, std::uint8_t> types_;
  // Every symbol name an expression used, whether or not it was later defined.
  std::set<std::string> referenced_;
  // In source order; after grouping, the writer keeps this order within each patched section.
  std::vector<PendingRelocation> relocations_;
  // Set by .reloc and cleared by the next datum or instruction; one left at the end or before a
  // section switch is an error.
  std::optional<PendingRelocation> pending_reloc_;
};

}  // namespace

std::string AssemblyError::message() const {
  if (line == 0) return fmt::format("{}: {}", file, text);
  return fmt::format("{}:{}: {}", file, line, text);
}

std::expected<AssembledObject, AssemblyError> assemble(std::string_view source,
                                                       const AssemblerOptions& options) {
  return Assembler(options).run(source);
}

}  // namespace qel_standin
