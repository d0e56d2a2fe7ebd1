# The memory profile file: one message whose root is a MemoryProfile.
# Field order fixes the byte positions of every field; append new fields, never reorder.
@0x8cd2a2a98fe180c3;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("qel_package::schema");

struct MemoryProfile {
  schemaVersion @0 :UInt32;
  memoryBase @1 :UInt32;
  memorySize @2 :UInt32;
  tiles @3 :List(TileMemory);
}

struct TileMemory {
  logicalTile @0 :UInt32;
  physicalTile @1 :UInt32;
  regions @2 :List(MemoryRegion);
}

struct MemoryRegion {
  address @0 :UInt32;
  size @1 :UInt32;
  category @2 :Text;
  name @3 :Text;
  hasTensor @4 :Bool;
  tensor @5 :UInt64;
  liveFrom @6 :UInt64;
  liveUntil @7 :UInt64;
}
