// The static host layout: how host weights, inputs and outputs travel between the host pages and
// tile memory. Every binding slice is cut into transfers of at most one host page, each one host
// phase; transfers that the host cannot write in place go through one staging area in low tile
// memory; and the host side of the protocol (two pages, the start-up mark, the "initialize" and
// "graph" calls) is laid out to match.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "qel_compiler/schedule.hpp"
#include "qel_package/application.hpp"
#include "qel_runtime/address.hpp"
#include "qel_runtime/error.hpp"
#include "qel_runtime/executable_graph.hpp"

namespace qel_exchange {
struct Topology;
}

namespace qel_runtime {

inline constexpr std::uint32_t kHostPageSize = 4096;
// Every transfer passes through host page 1; page 0 holds the command word.
inline constexpr std::uint32_t kHostCommandPage = 0;
inline constexpr std::uint32_t kHostDataPage = 1;
inline constexpr std::uint32_t kHostDataPageOffset = kHostDataPage * kHostPageSize;
inline constexpr std::uint32_t kHostStartupMark = 0x17;

// One host phase: at most one host page of one binding slice.
struct StaticHostTransfer {
  HostDirection direction = HostDirection::ToTile;
  std::uint16_t physical_tile = 0;  // the tile whose memory is read or written
  // Where the exchange reads or writes; for a staged transfer, the staging address.
  std::uint32_t tile_address = 0;
  std::uint32_t host_offset = kHostDataPageOffset;
  std::uint32_t bytes = 0;  // 1..4096
  // Staged transfers only: where the tile copies the data from the staging area.
  std::optional<std::uint32_t> copy_destination;
  friend bool operator==(const StaticHostTransfer&, const StaticHostTransfer&) = default;
};

struct StaticHostLayout {
  std::vector<StaticHostTransfer> weights;
  std::vector<StaticHostTransfer> inputs;
  std::vector<StaticHostTransfer> outputs;
  std::uint32_t staging_address = 0;  // 0 when nothing is staged
  qel_package::HostExchange protocol;

  // Weights, then inputs, then outputs: a transfer's index here is its host phase.
  [[nodiscard]] std::vector<StaticHostTransfer> transfers() const;
  friend bool operator==(const StaticHostLayout&, const StaticHostLayout&) = default;
};

// Every slice of every host weight lies inside one allocation of kind Home that lives from phase
// 0 to the end, on the slice's tile. Host inputs and outputs are not checked. The overlay's
// allocations count as the schedule's.
[[nodiscard]] Result<void> validate_resident_host_bindings(const ExecutableGraph& graph,
                                                           const qel_exchange::Topology& topology,
                                                           const GraphOverlay& overlay = {});

// The transfers, staging area and host protocol of `graph`, with the overlay's allocations and
// host outputs after its own, for `invocations` runs of "graph". Refuses host slices and Home or
// HomeAlias allocations that the packet slots and the command word of every host phase would
// overwrite, staged destinations that are not word aligned, and transfers that the host
// exchange cannot encode.
[[nodiscard]] Result<StaticHostLayout> build_static_host_layout(const ExecutableGraph& graph,
                                                                std::uint32_t invocations,
                                                                const GraphOverlay& overlay = {});

// Cuts each slice of `bindings` into transfers of at most one page and appends them, with one
// scratch call per transfer holding its host slices. `file_cursor` is where the first binding
// starts in its call's host buffer; it ends past the last.
[[nodiscard]] Result<void> append_host_bindings(std::span<const qel_package::Binding> bindings,
                                                HostDirection direction, std::uint64_t& file_cursor,
                                                std::vector<StaticHostTransfer>& transfers,
                                                std::vector<qel_package::HostCall>& calls);

// Appends the host slices of `size` bytes at `host_offset` of the host exchange area, split at
// page boundaries.
[[nodiscard]] Result<void> append_host_slices(std::vector<qel_package::HostSlice>& slices,
                                              std::uint32_t host_offset, std::uint64_t file_offset,
                                              std::uint64_t size);

// Handshakes of one invocation with `transfers` transfers: 2n - 1, and 0 for none.
[[nodiscard]] Result<std::uint32_t> host_transfer_phase_count(std::uint32_t transfers);

// The lowest address in the staging window, in steps of 32, where `size` bytes overlap no Home
// allocation of `physical_tiles` (whatever its lifetime; the schedule's, then `more`) and no
// `reserved` range.
[[nodiscard]] Result<std::uint32_t> allocate_low_runtime_range(
    const qel_compiler::Schedule& schedule, std::uint32_t size,
    const std::set<std::uint16_t>& physical_tiles, std::span<const AddressRange> reserved,
    std::span<const qel_compiler::Allocation> more = {});

}  // namespace qel_runtime
