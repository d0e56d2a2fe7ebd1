// The tile memory map: every fixed address that the compiler, packaging, the static runtime,
// the driver and the card model agree on, in address order.
//
// All ranges are half-open. Nothing else in the tree spells these numbers out; a user takes the
// name that says what the address is for, even where two names share a value.
#pragma once

#include <cstdint>

namespace qel_support::tile_memory {

// Tile memory as a whole.
inline constexpr std::uint32_t kBase = 0x4c000;
inline constexpr std::uint32_t kSize = 0x9c000;
inline constexpr std::uint32_t kEnd = kBase + kSize;  // 0xe8000
static_assert(kEnd == 0xe8000);

// The tile entry area: the loader's secondary bootloader sits at kBase; every tile image starts
// with the 8-byte entry code at kEntryCode, and the first free byte follows it.
inline constexpr std::uint32_t kBootloaderBase = kBase;
inline constexpr std::uint32_t kEntryCode = 0x4c010;
inline constexpr std::uint32_t kEntryCodeBytes = 8;
inline constexpr std::uint32_t kEntryAreaEnd = kEntryCode + kEntryCodeBytes;  // 0x4c018

// The low runtime area, 0x50000 up to the plan area. Exchange receives land in the window from
// its start up to the plan area; host packets land in its first 16 KiB. While a host phase runs,
// its first bytes hold the two packet slots and the command word.
inline constexpr std::uint32_t kLowRuntimeBase = 0x50000;
inline constexpr std::uint32_t kReceiveWindowBase = kLowRuntimeBase;
inline constexpr std::uint32_t kExchangeStagingBase = kLowRuntimeBase;
inline constexpr std::uint32_t kPrimaryPacketSlot = kLowRuntimeBase;  // 0x50000
inline constexpr std::uint32_t kSecondaryPacketSlot = 0x50008;
inline constexpr std::uint32_t kHostCommandWord = 0x50160;
// End of what every host phase may overwrite: the packet slots, their packet words and the
// command word. Anything live across host phases must stay clear of it.
inline constexpr std::uint32_t kHostPhaseScratchEnd = kHostCommandWord + 4;  // 0x50164
// Host staging is searched from here, in steps of kHostStagingStep, below kHostReceiveWindowEnd.
inline constexpr std::uint32_t kHostStagingBegin = 0x50180;
inline constexpr std::uint32_t kHostStagingStep = 32;
// Host-to-tile packets land only below this address; a host transfer ending above it is staged.
inline constexpr std::uint32_t kHostReceiveWindowBegin = kLowRuntimeBase;
inline constexpr std::uint32_t kHostReceiveWindowEnd = 0x54000;
inline constexpr std::uint32_t kHostStagingLimit = kHostReceiveWindowEnd;

// Each tile's exchange plan area starts here; the exchange receive window ends here.
inline constexpr std::uint32_t kPlanAreaBase = 0x58000;
inline constexpr std::uint32_t kReceiveWindowEnd = kPlanAreaBase;
inline constexpr std::uint32_t kLowRuntimeEnd = kPlanAreaBase;

// Profiled packaging places each tile's cycle sample storage as high as it fits from here up to
// kEnd.
inline constexpr std::uint32_t kProfileStorageBase = 0x60000;

// Code lives only in whole 16 KiB elements below kExecutableEnd.
inline constexpr std::uint32_t kExecutableElement = 0x4000;
inline constexpr std::uint32_t kExecutableEnd = 0x80000;

// The interleaved range: the GEMM accumulators live at its start.
inline constexpr std::uint32_t kInterleavedBase = 0x80000;
inline constexpr std::uint32_t kInterleavedEnd = 0x88000;
inline constexpr std::uint32_t kGemmAccumulatorBase = kInterleavedBase;

// Where the compiler places tensors unless told otherwise.
inline constexpr std::uint32_t kDefaultDataBase = 0xa0000;
inline constexpr std::uint32_t kDefaultDataLimit = kEnd;

}  // namespace qel_support::tile_memory
