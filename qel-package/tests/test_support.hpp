// What the format tests share: temporary files, reading a written message back, decoding it
// with the schema compiler's tool, and a package that passes validation.
#pragma once

#include <capnp/any.h>
#include <capnp/serialize.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "qel_package/application.hpp"
#include "qel_package_testing/capnp_decode.hpp"
#include "qel_support/bytes.hpp"
#include "qel_support_testing/files.hpp"
#include "qel_support_testing/temp_dir.hpp"

namespace qel_package::testing {

// A file path in a temporary folder of its own, removed with the folder when the object goes.
class TempPath {
 public:
  explicit TempPath(const std::string& name) : dir_(name + "-"), path_(dir_ / name) {}
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  qel_support_testing::TempDir dir_;
  std::filesystem::path path_;
};

inline OutputFile create(const TempPath& file) {
  auto output = OutputFile::create(file.path());
  EXPECT_TRUE(output.has_value());
  return std::move(*output);
}

using qel_support_testing::read_bytes;

// The file's one message; the test fails if the file holds anything after it.
class FileMessage {
 public:
  explicit FileMessage(const std::filesystem::path& path) {
    const auto bytes = read_bytes(path);
    words_ = kj::heapArray<capnp::word>((bytes.size() + 7) / 8);
    std::memset(words_.begin(), 0, words_.size() * sizeof(capnp::word));
    std::memcpy(words_.begin(), bytes.data(), bytes.size());
    EXPECT_EQ(bytes.size() % 8, 0u);
    reader_ = std::make_unique<capnp::FlatArrayMessageReader>(words_.asPtr());
    EXPECT_EQ(reader_->getEnd(), words_.end()) << "bytes after the message";
  }
  template <typename Root>
  typename Root::Reader root() {
    return reader_->getRoot<Root>();
  }

 private:
  kj::Array<capnp::word> words_;
  std::unique_ptr<capnp::FlatArrayMessageReader> reader_;
};

// The data section of a struct as the file stores it.
template <typename Reader>
std::vector<std::uint8_t> data_section(Reader reader) {
  capnp::AnyStruct::Reader any = reader;
  const auto data = any.getDataSection();
  return {data.begin(), data.end()};
}

inline std::uint64_t le_at(const std::vector<std::uint8_t>& bytes, std::size_t offset,
                           std::size_t width) {
  (void)bytes.at(offset + width - 1);
  return qel_support::load_le_bytes(std::span(bytes).subspan(offset, width));
}

// Where an object of a message lies, to compare the order in which a writer allocated them.
inline const void* where(capnp::Text::Reader text) { return text.begin(); }
inline const void* where(capnp::Data::Reader data) { return data.begin(); }
template <typename Struct>
const void* where_struct(Struct reader) {
  return capnp::AnyStruct::Reader(reader).getDataSection().begin();
}
// An empty list has nothing to place: nullptr, which order checks skip.
template <typename List>
const void* where_list(List list) {
  if (list.size() == 0) return nullptr;
  if constexpr (requires { capnp::AnyStruct::Reader(list[0]); }) {
    return where_struct(list[0]);
  } else {
    return capnp::AnyList::Reader(list).getRawBytes().begin();
  }
}

// Fails for each object that does not lie after the one listed before it.
inline void expect_in_order(std::vector<const void*> order) {
  std::erase(order, nullptr);
  for (std::size_t i = 1; i < order.size(); ++i) {
    EXPECT_LT(order[i - 1], order[i]) << "object " << i << " lies before object " << i - 1;
  }
}

// True when the file's message lies in one segment, so that positions can be compared.
inline bool single_segment(const std::filesystem::path& path) {
  const auto bytes = read_bytes(path);
  return bytes.size() >= 4 && le_at(bytes, 0, 4) == 0;
}

using qel_package_testing::capnp_decode;
using qel_package_testing::Decoded;

// Two tiles sharing one blob, bindings in every list and a host exchange with two calls:
// everything that validation looks at, all of it valid.
inline Application valid_package() {
  Application app;
  const std::size_t code = app.add_blob({1, 2, 3, 4, 5, 6, 7, 8});
  const std::size_t data = app.add_blob(std::vector<std::uint8_t>(64, 0xab));
  app.tiles.push_back(TileImage{.physical_tile = 7,
                                .entry_point = 0x4c010,
                                .command_address = 0,
                                .diagnostic_address = 0x4c100,
                                .segments = {Segment{.address = 0x4c000,
                                                     .memory_size = 0x100,
                                                     .blob = code,
                                                     .blob_offset = 0,
                                                     .file_size = 8,
                                                     .flags = 5},
                                             Segment{.address = 0x60000,
                                                     .memory_size = 0x40,
                                                     .blob = data,
                                                     .blob_offset = 0,
                                                     .file_size = 64,
                                                     .flags = 3}}});
  app.tiles.push_back(TileImage{.physical_tile = 9,
                                .entry_point = 0x4c010,
                                .command_address = 0,
                                .diagnostic_address = 0x4c100,
                                .segments = {Segment{.address = 0x4c000,
                                                     .memory_size = 0x10,
                                                     .blob = code,
                                                     .blob_offset = 4,
                                                     .file_size = 4,
                                                     .flags = 5}}});
  app.inputs.push_back(Binding{"x", "f32", {2, 4}, {RegionSlice{7, 0x70000, 0, 32}}});
  app.outputs.push_back(Binding{"y", "f32", {2, 4}, {RegionSlice{9, 0x70000, 0, 32}}});
  app.weights.push_back(Binding{
      "w", "f32", {4, 4}, {RegionSlice{7, 0x71000, 0, 32}, RegionSlice{9, 0x71000, 32, 32}}});
  app.host_exchange = HostExchange{
      .startup_mark = 0x17,
      .command_page = 0,
      .command_offset = 0,
      .pages = {HostPage{0, 4096}, HostPage{1, 4096}},
      .attach_order = {0, 1},
      .calls = {HostCall{"initialize", 1, 1, {HostSlice{1, 0, 0, 128}}, {}, 1},
                HostCall{"graph", 2, 2, {HostSlice{1, 0, 0, 32}}, {HostSlice{1, 64, 0, 32}}, 2}}};
  app.entry_points.push_back(EntryPoint{"graph", 2, 0});
  app.entry_points.push_back(EntryPoint{"sync", 3, 1});
  app.device_config_writes.push_back(DeviceConfigWrite{0x100, 1});
  app.device_config_writes.push_back(DeviceConfigWrite{0x104, 0xdeadbeef});
  return app;
}

}  // namespace qel_package::testing
