// What the driver uses of the card and of the kernel driver behind its device node, in one place:
// the control requests with their argument records, the configuration registers and the fixed
// values written to or expected from them. The in-process card model answers from the same table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qel_driver::card_interface {

// A field of a 32-bit register or message word: `width` bits from bit `shift`. Registers are
// read and written through their fields, so that no user spells a mask or shift of its own.
struct RegisterField {
  std::uint32_t shift;
  std::uint32_t width;

  // The largest value the field holds.
  [[nodiscard]] constexpr std::uint32_t max() const {
    return width >= 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << width) - 1;
  }
  // The field's bits in place.
  [[nodiscard]] constexpr std::uint32_t mask() const { return max() << shift; }
  // The field's value in a register value.
  [[nodiscard]] constexpr std::uint32_t get(std::uint32_t value) const {
    return (value >> shift) & max();
  }
  // `field_value` in place; what lies above the field's width is dropped.
  [[nodiscard]] constexpr std::uint32_t put(std::uint32_t field_value) const {
    return (field_value & max()) << shift;
  }
  // Whether a register value has the field's bits all clear (a one-bit field: whether it is set).
  [[nodiscard]] constexpr bool clear_in(std::uint32_t value) const { return (value & mask()) == 0; }
};

// One bit as a field.
[[nodiscard]] constexpr RegisterField bit(std::uint32_t n) { return {n, 1}; }

inline constexpr std::string_view kDefaultDevicePath = "/dev/qel0";
// Device paths with this prefix name an in-process card model instead of a device node.
inline constexpr std::string_view kSimPathPrefix = "sim:";

// ---- Control requests (type 0xED; each returns 0 on success) ----------------------------------

inline constexpr std::uint64_t kAttachQel = 0xc008ed0a;             // value 0
inline constexpr std::uint64_t kSetQelId = 0xc008ed0e;              // value 0
inline constexpr std::uint64_t kStopMonitoring = 0x0000ed22;        // value 0
inline constexpr std::uint64_t kIcuMailbox = 0xc008ed1f;            // address of a MailboxArgument
inline constexpr std::uint64_t kStartMonitoring = 0x0000ed23;       // value 0
inline constexpr std::uint64_t kAccumulateErrors = 0x0000ed24;      // value 0
inline constexpr std::uint64_t kNotifyReset = 0x4004ed2d;           // value 0
inline constexpr std::uint64_t kSetSecondaryQelId = 0x4008ed2f;     // address of an 8-byte zero
inline constexpr std::uint64_t kAttachHostBuffer = 0xc008ed0b;      // address of AttachBufferData
inline constexpr std::uint64_t kDetachHostBuffer = 0xc008ed0c;      // value: the buffer index
inline constexpr std::uint64_t kDetachAllHostBuffers = 0x0000ed12;  // value 0
// kIcuMailbox and kAttachHostBuffer declare 8 argument bytes although their records are 16: the
// card's kernel driver expects these numbers exactly, and copies its records by their own size
// (as the card model does). They stay as they are. The secondary ID's record is ours, so it is
// sized to the 8 bytes its request declares (SecondaryQelId below).

// The argument size a request declares (bits 16 to 29 of the Linux request encoding): what the
// kernel driver copies from or to the argument address.
inline constexpr RegisterField kRequestArgumentSize{16, 14};
[[nodiscard]] constexpr std::uint32_t request_argument_size(std::uint64_t request) {
  return kRequestArgumentSize.get(static_cast<std::uint32_t>(request));
}

// Five request words in, five reply words out.
inline constexpr std::size_t kMailboxWords = 5;
// The ICU reset message's word 0; the reply carries the same upper half, its tag.
inline constexpr std::uint32_t kIcuResetRequest = 0x4078020e;
inline constexpr RegisterField kMailboxTag{16, 16};
[[nodiscard]] constexpr std::uint32_t mailbox_tag(std::uint32_t word0) {
  return kMailboxTag.get(word0);
}

// ---- Configuration register window ------------------------------------------------------------

inline constexpr std::uint32_t kConfigWindowSize = 0x80000;
inline constexpr std::uint32_t kLastConfigOffset = kConfigWindowSize - 4;

// CCSR; its bits 1 and 10 are cleared while the exchange buffers are parked (what they mean is
// the card's).
inline constexpr std::uint32_t kCcsr = 0x2000;
inline constexpr RegisterField kCcsrParkedClearLow = bit(1);
inline constexpr RegisterField kCcsrParkedClearHigh = bit(10);
inline constexpr std::uint32_t kCcsrParkedClearBits =
    kCcsrParkedClearLow.mask() | kCcsrParkedClearHigh.mask();
[[nodiscard]] constexpr std::uint32_t ccsr_parked(std::uint32_t ccsr) {
  return ccsr & ~kCcsrParkedClearBits;
}
[[nodiscard]] constexpr bool ccsr_operational_bits(std::uint32_t ccsr) {
  return !kCcsrParkedClearLow.clear_in(ccsr) || !kCcsrParkedClearHigh.clear_in(ccsr);
}

// Hardware autoloader: control and status, load descriptor, data.
inline constexpr std::uint32_t kAutoloaderControl = 0x2068;
inline constexpr std::uint32_t kAutoloaderDescriptor = 0x206c;
inline constexpr std::uint32_t kAutoloaderData = 0x2070;
inline constexpr RegisterField kAutoloaderBusyBit = bit(8);
inline constexpr std::uint32_t kAutoloaderBusy = kAutoloaderBusyBit.mask();
[[nodiscard]] constexpr bool autoloader_busy(std::uint32_t control) {
  return !kAutoloaderBusyBit.clear_in(control);
}

// The autoloader's two start commands. The first stages the data words (descriptor: the size in
// KiB << 10 | kAutoloaderZone; control: the load pointer | kAutoloaderStage); the second installs
// them into the tiles (descriptor: the size in KiB | kAutoloaderInstall; control: the load
// pointer | kAutoloaderBusy | tiles - 1 in kAutoloaderTileCount).
inline constexpr std::uint32_t kAutoloaderZone = 0x2000000;
inline constexpr std::uint32_t kAutoloaderInstall = 0x209c000;
inline constexpr std::uint32_t kAutoloaderStage = 0x100100;
// The staging descriptor's size in KiB.
inline constexpr RegisterField kAutoloaderStageKib{10, 3};
// The index of the last staged word, modulo 64.
inline constexpr RegisterField kAutoloaderLoadPointer{0, 6};
// Tiles - 1 in bits 9 to 19: one to 2048 tiles.
inline constexpr RegisterField kAutoloaderTileCount{9, 11};
inline constexpr std::uint32_t kAutoloaderMaxTiles = kAutoloaderTileCount.max() + 1;
// The host reads the control register once after every this many data words.
inline constexpr std::uint32_t kAutoloaderWordsPerRead = 32;

// Host synchronisation registers GS1 and GS2; a mark is 16 bits and only the low half of a read
// counts.
inline constexpr std::uint32_t kGs1 = 0x302c;
inline constexpr std::uint32_t kGs2 = 0x3030;
inline constexpr RegisterField kHostSyncMark{0, 16};
inline constexpr std::uint32_t kMaxHostSyncMark = kHostSyncMark.max();
// The mark a read of GS1 or GS2 shows: its low half.
[[nodiscard]] constexpr std::uint32_t host_sync_mark(std::uint32_t read) {
  return kHostSyncMark.get(read);
}

// Written with kHostBufferSetupValue before the host attaches buffers.
inline constexpr std::uint32_t kHostBufferSetup = 0x3044;
inline constexpr std::uint32_t kHostBufferSetupValue = 2048;

// Exchange buffer control of instance i: 0 to 7 (the primary instances) and 8 to 15.
inline constexpr std::uint32_t kExchangeBufferInstances = 16;
inline constexpr std::uint32_t kPrimaryExchangeBufferInstances = 8;
inline constexpr std::uint32_t kExchangeBufferPrimaryBase = 0x5404;
inline constexpr std::uint32_t kExchangeBufferSecondaryBase = 0x1b804;
inline constexpr std::uint32_t kExchangeBufferStride = 0x400;
// The request id whose control value parks an exchange buffer.
inline constexpr std::uint32_t kParkedExchangeBufferRequest = 63;

// Tile debug registers of a physical tile: kTileDebugBase + tile * kTileDebugStride + 4 * r.
inline constexpr std::uint32_t kTileDebugBase = 0x30000;
inline constexpr std::uint32_t kTileDebugStride = 0x40;
[[nodiscard]] constexpr std::uint32_t tile_debug_offset(std::uint16_t physical_tile,
                                                        std::uint32_t debug_register) {
  return kTileDebugBase + physical_tile * kTileDebugStride + debug_register * 4;
}
// The registers of a tile's block.
namespace tile_debug {
inline constexpr std::uint32_t kContextStates = 0;  // 2 bits per context, read only
inline constexpr std::uint32_t kRunBreak = 1;       // bit c asks context c to stop
inline constexpr std::uint32_t kInstruction = 3;
inline constexpr std::uint32_t kContextSelect = 4;
inline constexpr std::uint32_t kResume = 6;  // bit c lets context c run again
inline constexpr std::uint32_t kData = 7;
inline constexpr std::uint32_t kStatus = 8;
inline constexpr std::uint32_t kCommand = 9;
inline constexpr std::uint32_t kRegisters = kTileDebugStride / 4;

// The status register: an instruction still executing, and the last one's error code.
inline constexpr RegisterField kStatusBusyBit = bit(3);
inline constexpr RegisterField kStatusError{0, 3};
inline constexpr std::uint32_t kStatusBusy = kStatusBusyBit.mask();
inline constexpr std::uint32_t kExecuteCommand = 6;

// Context run states, as the context states register holds them: 2 bits per context.
inline constexpr std::uint32_t kInactive = 0;
inline constexpr std::uint32_t kRunning = 1;
inline constexpr std::uint32_t kStopped = 2;
inline constexpr std::uint32_t kTrapped = 3;
[[nodiscard]] constexpr RegisterField context_state(std::uint32_t context) {
  return {2 * context, 2};
}
// A context's bit in the run-break and resume registers.
[[nodiscard]] constexpr RegisterField context_bit(std::uint32_t context) { return bit(context); }

// Contexts: the supervisor, then six workers.
inline constexpr std::uint32_t kSupervisor = 0;
inline constexpr std::uint32_t kContexts = 7;
inline constexpr std::uint32_t kFirstWorker = 1;
inline constexpr std::uint32_t kLastWorker = kContexts - 1;

// A context status word's exception code.
inline constexpr RegisterField kStatusWordException{4, 4};

// The fixed words the host executes: move a context's status word or program counter, or the
// data register, into the debug register file; load the word its register addresses; and move
// the register back to the data register.
inline constexpr std::uint32_t kGetStatus = 0x41000001;
inline constexpr std::uint32_t kGetProgramCounter = 0x41000000;
inline constexpr std::uint32_t kGetData = 0x41010070;
inline constexpr std::uint32_t kLoadWord = 0x01f01000;
inline constexpr std::uint32_t kPutData = 0x43008070;
}  // namespace tile_debug

// ---- Loader transport: the host buffer attached under index 0 while tiles load ----------------

inline constexpr std::uint32_t kTransportBufferIndex = 0;
inline constexpr std::size_t kTransportBufferBytes = 0x2842000;  // 42,213,376
// Tiles per batch; a package loads in whole batches of at most kAutoloaderMaxTiles tiles.
inline constexpr std::size_t kLoaderBatchTiles = 64;
// The descriptor area: one 8-byte descriptor per slot (first frame's offset, frame count), then
// zeros; the frames follow it.
inline constexpr std::size_t kDescriptorAreaBytes = 4096;
inline constexpr std::size_t kTileDescriptorBytes = 8;
// A frame: index, physical tile, flags, zero, a 992-byte payload, then 16 bytes of 0xFF.
inline constexpr std::size_t kFrameBytes = 1024;
inline constexpr std::size_t kFrameHeaderBytes = 16;
inline constexpr std::size_t kFramePayloadBytes = 992;
inline constexpr std::size_t kFrameTrailerOffset = kFrameHeaderBytes + kFramePayloadBytes;
inline constexpr std::uint8_t kFrameTrailerByte = 0xff;
inline constexpr std::uint32_t kLastFrameFlag = 0x08000000;
// Every image travels padded to at least this many bytes.
inline constexpr std::size_t kMinimumTileImageBytes = 16692;
// Every byte of the transport buffer after the last batch: start the tiles.
inline constexpr std::uint8_t kExecuteSentinelByte = 0xff;
// The secondary bootloader: at most the descriptor area's size, in whole KiB.
inline constexpr std::size_t kBootloaderMaxBytes = 4096;
inline constexpr std::size_t kBootloaderAlignment = 1024;

}  // namespace qel_driver::card_interface

namespace qel_driver {

namespace xb {

// The exchange buffer control registers of the sixteen instances and their values.

// Register offset of an instance's control (0 to 7: the primary block, 8 to 15: the second).
[[nodiscard]] constexpr std::uint32_t address(std::uint32_t instance) {
  namespace ci = card_interface;
  return instance < ci::kPrimaryExchangeBufferInstances
             ? ci::kExchangeBufferPrimaryBase + ci::kExchangeBufferStride * instance
             : ci::kExchangeBufferSecondaryBase +
                   ci::kExchangeBufferStride * (instance - ci::kPrimaryExchangeBufferInstances);
}

// The control value for a request id: bit 1 set and the id's low 6 bits repeated in the 6-bit
// fields at bits 3, 9, 15 and 21.
inline constexpr card_interface::RegisterField kControlEnable = card_interface::bit(1);
inline constexpr card_interface::RegisterField kControlRequestIds[] = {
    {3, 6}, {9, 6}, {15, 6}, {21, 6}};
[[nodiscard]] constexpr std::uint32_t control(std::uint32_t request_id) {
  std::uint32_t value = kControlEnable.put(1);
  for (const card_interface::RegisterField field : kControlRequestIds)
    value |= field.put(request_id);
  return value;
}

// What each instance gets back when restored: the control of its block (instance >> 3).
[[nodiscard]] constexpr std::uint32_t operational(std::uint32_t instance) {
  return control(instance >> 3);
}

inline constexpr std::uint32_t kParked = control(card_interface::kParkedExchangeBufferRequest);

}  // namespace xb

// Argument record of the mailbox request: the addresses of the request message (read by the
// kernel driver) and of the message that receives the reply, five words each.
struct MailboxArgument {
  std::uint64_t sent;
  std::uint64_t received;
};
static_assert(sizeof(MailboxArgument) == 16);

// Argument record of the attach-host-buffer request.
struct AttachBufferData {
  std::uint32_t index;    // host buffer slot
  std::uint32_t size;     // bytes
  std::uint64_t address;  // host address of the first byte
};
static_assert(sizeof(AttachBufferData) == 16 && offsetof(AttachBufferData, address) == 8);

// Argument record of "set secondary QEL ID": the request declares 8 bytes, so the kernel driver
// copies 8, and the record holds the zero ID in all of them.
using SecondaryQelId = std::uint64_t;
static_assert(sizeof(SecondaryQelId) ==
              card_interface::request_argument_size(card_interface::kSetSecondaryQelId));

}  // namespace qel_driver
