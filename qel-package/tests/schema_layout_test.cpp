// The byte layout of the three file schemas: struct sizes and, per field, ordinal, type,
// position and default, read from the compiled schemas. The round-trip tests read files back
// through the same schemas, so only this test notices a field that moved.
#include <capnp/schema.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel_package/schema/application.capnp.h"
#include "qel_package/schema/memory_profile.capnp.h"
#include "qel_package/schema/profile.capnp.h"

namespace qel_package {
namespace {

// Spells a field type the way the schema language writes it, so an expected line can be read
// against the schema source; lists recurse on their element type, so a list of lists of UInt32
// prints as List(List(UInt32)).
std::string type_name(capnp::Type type) {
  switch (type.which()) {
    case capnp::schema::Type::BOOL:
      return "Bool";
    case capnp::schema::Type::UINT32:
      return "UInt32";
    case capnp::schema::Type::UINT64:
      return "UInt64";
    case capnp::schema::Type::TEXT:
      return "Text";
    case capnp::schema::Type::DATA:
      return "Data";
    case capnp::schema::Type::LIST:
      return "List(" + type_name(type.asList().getElementType()) + ")";
    case capnp::schema::Type::STRUCT:
      // The short display name leaves out the enclosing scopes, so a struct type prints as its
      // bare name, such as Blob.
      return type.asStruct().getShortDisplayName().cStr();
    case capnp::schema::Type::ENUM:
      return type.asEnum().getShortDisplayName().cStr();
    default:
      // Any type not listed above prints as its numeric kind, so a field changed to such a type
      // shows up as a mismatch and not as a match.
      return fmt::format("type {}", static_cast<int>(type.which()));
  }
}

// "2 data words, 11 pointers", then one "ordinal name Type position" line per field in the
// order of the format tables, with " = default" for a field that has one.
std::vector<std::string> layout(capnp::StructSchema schema) {
  // The struct node of the compiled schema carries the section sizes given to every instance,
  // counted in 64-bit data words and in pointers.
  const auto proto = schema.getProto().getStruct();
  std::vector<std::string> out{
      fmt::format("{} data words, {} pointers", proto.getDataWordCount(), proto.getPointerCount())};
  // Fields come back in declaration order, so a line's ordinal and position need not rise
  // together: in Segment, blobOffset (ordinal 3) sits at bytes 16-23 while fileSize (ordinal 4)
  // fills the earlier gap at bytes 12-15.
  for (const auto field : schema.getFields()) {
    // Each field is read as a plain slot, which gives its offset and whether the schema declared a
    // default.
    const auto slot = field.getProto().getSlot();
    const capnp::Type type = field.getType();
    // The offset counts in units of the field's own width, not in bytes, so each type scales it
    // differently below.
    const unsigned offset = slot.getOffset();
    std::string position;
    switch (type.which()) {
      case capnp::schema::Type::BOOL:
        // Bool offsets count bits across the whole data section: MemoryRegion's hasTensor at bit
        // 64 is the lowest bit of the second data word.
        position = fmt::format("bit {}", offset);
        break;
      case capnp::schema::Type::ENUM:
        // Enums are stored as 16-bit values, so an offset of 6 becomes bytes 12-13, as for
        // ProfileStep's kind.
        position = fmt::format("bytes {}-{}", offset * 2, offset * 2 + 1);
        break;
      case capnp::schema::Type::UINT32:
        // A UInt32 at offset 3 becomes bytes 12-15.
        position = fmt::format("bytes {}-{}", offset * 4, offset * 4 + 3);
        break;
      case capnp::schema::Type::UINT64:
        // A UInt64 at offset 2 becomes bytes 16-23.
        position = fmt::format("bytes {}-{}", offset * 8, offset * 8 + 7);
        break;
      default:
        // Text, Data, lists and structs sit behind pointers, and their offset is an index into the
        // pointer section.
        position = fmt::format("pointer {}", offset);
        break;
    }
    // The ordinal printed is the explicit @N number from the schema source.
    std::string line = fmt::format("{} {} {} {}", field.getProto().getOrdinal().getExplicit(),
                                   field.getProto().getName().cStr(), type_name(type), position);
    if (slot.getHadExplicitDefault()) {
      // The default is read as a UInt32, which fits HostCall's invocations, the one field in the
      // cases below that declares a default (= 1).
      line += fmt::format(" = {}", slot.getDefaultValue().getUint32());
    }
    out.push_back(line);
  }
  return out;
}

// Lists each enumerant with its ordinal, which is the number an enum field stores, so renumbering
// or reordering enumerants changes what existing files mean.
std::vector<std::string> enumerants(capnp::EnumSchema schema) {
  std::vector<std::string> out;
  for (const auto e : schema.getEnumerants()) {
    out.push_back(fmt::format("{} = {}", e.getProto().getName().cStr(), e.getOrdinal()));
  }
  return out;
}

using Lines = std::vector<std::string>;

// Every struct of the three schemas with its full expected layout; comparing the whole vector
// makes a field that is added, removed, retyped, renumbered or moved fail the case, and so does a
// change in section size.
TEST(SchemaLayoutTest, EveryStructOfTheThreeFiles) {
  const struct {
    capnp::StructSchema schema;
    Lines expected;
  } cases[] = {
      // application
      {capnp::Schema::from<schema::Application>(),
       {"2 data words, 11 pointers", "0 schemaVersion UInt32 bytes 0-3",
        "1 compilerVersion Text pointer 0", "2 target Text pointer 1",
        "3 tileMemoryBase UInt32 bytes 4-7", "4 tileMemorySize UInt32 bytes 8-11",
        "5 blobs List(Blob) pointer 2", "6 tiles List(TileImage) pointer 3",
        "7 inputs List(Binding) pointer 4", "8 outputs List(Binding) pointer 5",
        "9 weights List(Binding) pointer 6", "10 hostExchange HostExchange pointer 7",
        "11 entryPoints List(EntryPoint) pointer 8", "12 buildDigest Data pointer 9",
        "13 deviceConfigWrites List(DeviceConfigWrite) pointer 10"}},
      {capnp::Schema::from<schema::Blob>(),
       {"2 data words, 2 pointers", "0 sha256 Data pointer 0",
        "1 uncompressedSize UInt64 bytes 0-7", "2 codec BlobCodec bytes 8-9",
        "3 data Data pointer 1"}},
      {capnp::Schema::from<schema::TileImage>(),
       {"2 data words, 1 pointers", "0 physicalTile UInt32 bytes 0-3",
        "1 entryPoint UInt32 bytes 4-7", "2 segments List(Segment) pointer 0",
        "3 commandAddress UInt32 bytes 8-11", "4 diagnosticAddress UInt32 bytes 12-15"}},
      {capnp::Schema::from<schema::Segment>(),
       {"4 data words, 0 pointers", "0 address UInt32 bytes 0-3", "1 memorySize UInt32 bytes 4-7",
        "2 blobIndex UInt32 bytes 8-11", "3 blobOffset UInt64 bytes 16-23",
        "4 fileSize UInt32 bytes 12-15", "5 flags UInt32 bytes 24-27"}},
      {capnp::Schema::from<schema::RegionSlice>(),
       {"3 data words, 0 pointers", "0 tile UInt32 bytes 0-3", "1 tileAddress UInt32 bytes 4-7",
        "2 fileOffset UInt64 bytes 8-15", "3 size UInt64 bytes 16-23"}},
      {capnp::Schema::from<schema::Binding>(),
       {"0 data words, 4 pointers", "0 name Text pointer 0", "1 dtype Text pointer 1",
        "2 shape List(UInt32) pointer 2", "3 slices List(RegionSlice) pointer 3"}},
      {capnp::Schema::from<schema::HostPage>(),
       {"2 data words, 0 pointers", "0 index UInt32 bytes 0-3", "1 size UInt64 bytes 8-15"}},
      {capnp::Schema::from<schema::HostSlice>(),
       {"4 data words, 0 pointers", "0 page UInt32 bytes 0-3", "1 pageOffset UInt64 bytes 8-15",
        "2 fileOffset UInt64 bytes 16-23", "3 size UInt64 bytes 24-31"}},
      {capnp::Schema::from<schema::HostCall>(),
       {"2 data words, 3 pointers", "0 name Text pointer 0", "1 command UInt32 bytes 0-3",
        "2 phases UInt32 bytes 4-7", "3 inputs List(HostSlice) pointer 1",
        "4 outputs List(HostSlice) pointer 2", "5 invocations UInt32 bytes 8-11 = 1"}},
      {capnp::Schema::from<schema::HostExchange>(),
       {"2 data words, 3 pointers", "0 startupMark UInt32 bytes 0-3",
        "1 commandPage UInt32 bytes 4-7", "2 commandOffset UInt64 bytes 8-15",
        "3 pages List(HostPage) pointer 0", "4 attachOrder List(UInt32) pointer 1",
        "5 calls List(HostCall) pointer 2"}},
      {capnp::Schema::from<schema::EntryPoint>(),
       {"1 data words, 1 pointers", "0 name Text pointer 0", "1 command UInt32 bytes 0-3",
        "2 externalSyncs UInt32 bytes 4-7"}},
      {capnp::Schema::from<schema::DeviceConfigWrite>(),
       {"1 data words, 0 pointers", "0 offset UInt32 bytes 0-3", "1 value UInt32 bytes 4-7"}},
      // profile
      {capnp::Schema::from<schema::Profile>(),
       {"2 data words, 1 pointers", "0 schemaVersion UInt32 bytes 0-3",
        "1 clockHz UInt64 bytes 8-15", "2 tiles List(TileProfile) pointer 0"}},
      {capnp::Schema::from<schema::TileProfile>(),
       {"1 data words, 1 pointers", "0 physicalTile UInt32 bytes 0-3",
        "1 samples List(CycleSample) pointer 0"}},
      {capnp::Schema::from<schema::CycleSample>(),
       {"1 data words, 1 pointers", "0 step ProfileStep pointer 0", "1 startCycle UInt32 bytes 0-3",
        "2 endCycle UInt32 bytes 4-7"}},
      {capnp::Schema::from<schema::ProfileStep>(),
       {"2 data words, 3 pointers", "0 localIndex UInt32 bytes 0-3", "1 phase UInt32 bytes 4-7",
        "2 epoch UInt32 bytes 8-11", "3 operation Text pointer 0", "4 kind StepKind bytes 12-13",
        "5 kernel Text pointer 1", "6 metadata List(MetadataEntry) pointer 2"}},
      {capnp::Schema::from<schema::MetadataEntry>(),
       {"0 data words, 2 pointers", "0 name Text pointer 0", "1 value Text pointer 1"}},
      // memory_profile
      {capnp::Schema::from<schema::MemoryProfile>(),
       {"2 data words, 1 pointers", "0 schemaVersion UInt32 bytes 0-3",
        "1 memoryBase UInt32 bytes 4-7", "2 memorySize UInt32 bytes 8-11",
        "3 tiles List(TileMemory) pointer 0"}},
      {capnp::Schema::from<schema::TileMemory>(),
       {"1 data words, 1 pointers", "0 logicalTile UInt32 bytes 0-3",
        "1 physicalTile UInt32 bytes 4-7", "2 regions List(MemoryRegion) pointer 0"}},
      {capnp::Schema::from<schema::MemoryRegion>(),
       {"5 data words, 2 pointers", "0 address UInt32 bytes 0-3", "1 size UInt32 bytes 4-7",
        "2 category Text pointer 0", "3 name Text pointer 1", "4 hasTensor Bool bit 64",
        "5 tensor UInt64 bytes 16-23", "6 liveFrom UInt64 bytes 24-31",
        "7 liveUntil UInt64 bytes 32-39"}},
  };
  for (const auto& c : cases) {
    // Names the struct in any failure, since all cases run inside one test.
    SCOPED_TRACE(c.schema.getShortDisplayName().cStr());
    EXPECT_EQ(layout(c.schema), c.expected);
  }
}

// Enum values are compared the same way, since a codec or step kind is stored as its number.
TEST(SchemaLayoutTest, Enumerants) {
  EXPECT_EQ(enumerants(capnp::Schema::from<schema::BlobCodec>()), (Lines{"raw = 0", "zstd = 1"}));
  EXPECT_EQ(enumerants(capnp::Schema::from<schema::StepKind>()),
            (Lines{"exchange = 0", "compute = 1", "synchronization = 2", "idle = 3"}));
}

}  // namespace
}  // namespace qel_package
