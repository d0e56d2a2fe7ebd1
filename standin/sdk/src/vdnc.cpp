// Stand-in `vdnc`: vdnc --target qel21 [-O<level>] [-DNAME[=VALUE]]... SOURCE -o OUT.gp
// Assembles SOURCE into a tile object and writes it with its metadata into OUT.gp. Prints
// nothing on standard output; any error is one line on standard error and exit status 1.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "qel_standin/assembler.hpp"
#include "qel_standin/elf_writer.hpp"
#include "qel_standin/gp_container.hpp"

namespace {

// The only target parse accepts; any other --target value is an error.
constexpr std::string_view kTarget = "qel21";

struct Request {
  std::string target;
  std::vector<std::string> flags;  // -O and -D flags in their order, for the metadata
  // Passed to the assembler as its defines; a name given twice keeps its last value, while flags
  // still records both occurrences.
  std::map<std::string, std::string> defines;
  // Optional rather than empty so parse can tell a missing source from a second one, and report a
  // missing -o.
  std::optional<std::string> source;
  std::optional<std::string> output;
};

int fail(const std::string& message) {
  std::fprintf(stderr, "vdnc: %s\n", message.c_str());
  return 1;
}

bool known_optimisation(std::string_view level) {
  // The empty level makes a bare "-O" valid.
  for (const std::string_view known : {"", "0", "1", "2", "3", "s", "z", "g", "fast"}) {
    if (level == known) return true;
  }
  return false;
}

std::expected<Request, std::string> parse(int argc, char** argv) {
  Request request;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    const bool has_next = i + 1 < argc;
    // Both options take the next argument whatever it looks like, so "-o -x" writes to a file
    // named "-x".
    if (argument == "--target" || argument == "-o") {
      if (!has_next) return std::unexpected(fmt::format("{} needs a value", argument));
      if (argument == "-o") {
        request.output = argv[++i];
      } else {
        request.target = argv[++i];
      }
    } else if (argument.starts_with("-O")) {
      if (!known_optimisation(argument.substr(2))) {
        return std::unexpected(fmt::format("unknown optimisation level {}", argument));
      }
      request.flags.emplace_back(argument);
    } else if (argument.starts_with("-D")) {
      // "-DN=4" maps N to "4", "-DN" maps N to "1", "-DN=" maps N to an empty value, and "-D=4"
      // fails because the name before '=' is empty.
      const auto definition = argument.substr(2);
      const auto equals = definition.find('=');
      const auto name = definition.substr(0, equals);
      if (name.empty()) return std::unexpected(fmt::format("bad definition {}", argument));
      request.defines[std::string(name)] =
          equals == std::string_view::npos ? "1" : std::string(definition.substr(equals + 1));
      request.flags.emplace_back(argument);
    } else if (argument.starts_with("-") && argument != "-") {
      return std::unexpected(fmt::format("unknown option {}", argument));
    } else if (request.source) {
      return std::unexpected(
          fmt::format("more than one source: {} and {}", *request.source, argument));
    } else {
      request.source = std::string(argument);
    }
  }
  // These checks run only after the whole loop, so arguments may come in any order; when several
  // are missing, the first in this order is reported.
  if (request.target.empty()) return std::unexpected(std::string("missing --target"));
  if (request.target != kTarget) {
    return std::unexpected(fmt::format("unsupported target {}", request.target));
  }
  if (!request.source) return std::unexpected(std::string("missing source file"));
  if (!request.output) return std::unexpected(std::string("missing -o output"));
  return request;
}

}  // namespace

int main(int argc, char** argv) {
  const auto request = parse(argc, argv);
  if (!request) return fail(request.error());

  std::ifstream in(*request->source, std::ios::binary);
  if (!in) return fail(fmt::format("cannot read {}", *request->source));
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  // Only the final path component goes to the assembler, which uses it in error messages, and into
  // the metadata.
  const auto file_name = std::filesystem::path(*request->source).filename().string();
  const auto assembled =
      qel_standin::assemble(text, {.file_name = file_name, .defines = request->defines});
  if (!assembled) return fail(assembled.error().message());
  const auto object = qel_standin::write_elf32(assembled->object);
  if (!object) return fail(object.error().message());

  // ordered_json keeps these keys in insertion order when dumped, so the record always reads
  // target, source, flags, symbols.
  const nlohmann::ordered_json metadata = {
      {"target", request->target},
      {"source", file_name},
      {"flags", request->flags},
      {"symbols", assembled->defined_globals},
  };
  const auto gp = qel_standin::write_gp({.metadata = metadata.dump(), .object = *object});
  // The output is opened only after assembly and ELF writing succeeded, so a failed build leaves
  // an existing OUT.gp untouched.
  std::ofstream out(*request->output, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(gp.data()), static_cast<std::streamsize>(gp.size()));
  // Closing before the check means a failed flush on close also shows in the stream state and is
  // reported.
  out.close();
  if (!out) return fail(fmt::format("cannot write {}", *request->output));
  return 0;
}
