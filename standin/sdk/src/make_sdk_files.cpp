// Build step of the stand-in SDK: make_sdk_files BOOTLOADER.S BOOTLOADER.elf CONFIG.bin
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "qel_standin/sdk_files.hpp"

namespace {

// Success is tested after close() so that an open, write or flush failure all come back as false.
bool write(const char* path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  out.close();
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: make_sdk_files BOOTLOADER.S BOOTLOADER.elf CONFIG.bin\n");
    return 1;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that failed to open leaves the stream neither good nor at end of file, so it is
  // reported here instead of passing on an empty source.
  if (!in.good() && !in.eof()) {
    std::fprintf(stderr, "make_sdk_files: cannot read %s\n", argv[1]);
    return 1;
  }
  // Any error text from building the ELF is printed as it is, followed by exit status 1.
  const auto bootloader = qel_standin::bootloader_elf(source);
  if (!bootloader) {
    std::fprintf(stderr, "make_sdk_files: %s\n", bootloader.error().c_str());
    return 1;
  }
  // The configuration does not depend on the input file.
  const auto configuration = qel_standin::standin_configuration();
  // The || short-circuits, so the configuration image is never written if writing the ELF fails.
  if (!write(argv[2], *bootloader) ||
      !write(argv[3], qel_standin::configuration_image(configuration))) {
    std::fprintf(stderr, "make_sdk_files: cannot write the outputs\n");
    return 1;
  }
  return 0;
}
