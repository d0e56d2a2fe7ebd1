// Copies of host call slices between the caller's byte strings and the session's page arena,
// each range checked against its page, the arena and the byte string before a byte moves.
#include <fmt/format.h>

#include <algorithm>

#include "host_session_checks.hpp"
#include "qel_driver/host_session.hpp"
#include "qel_support/checked.hpp"

namespace qel_driver {

namespace {

// Shapes an invalid-data error for return from any DriverResult.
std::unexpected<DriverError> invalid(std::string text) {
  return std::unexpected(DriverError::invalid(std::move(text)));
}

}  // namespace

// Checks both bounds: the slice must fit its page and the arena. Example: a 100-byte page at arena
// offset 4096 takes a 10-byte slice at page offset 90, giving offset 4186, but refuses a 20-byte
// slice there.
DriverResult<std::size_t> slice_arena_offset(const HostBuffer& storage, const HostPages& pages,
                                             const qel_package::HostSlice& slice,
                                             std::string_view missing_page) {
  const auto page = pages.find(slice.page);
  if (page == pages.end()) return invalid(std::string(missing_page));
  const auto page_end = qel_support::checked_add<std::uint64_t>(slice.page_offset, slice.size);
  const auto arena_offset =
      qel_support::checked_add<std::uint64_t>(page->second.offset, slice.page_offset);
  if (!page_end || *page_end > page->second.size || !arena_offset ||
      *arena_offset + slice.size > storage.size()) {
    return invalid(fmt::format("host slice of {} bytes at offset {} lies outside page {}",
                               slice.size, slice.page_offset, slice.page));
  }
  return static_cast<std::size_t>(*arena_offset);
}

// Example: a 4-byte slice at file offset 8 fits 12 bytes of data and is refused for 11.
DriverResult<void> check_slice_data(const qel_package::HostSlice& slice, std::size_t data_size) {
  const auto end = qel_support::checked_add<std::uint64_t>(slice.file_offset, slice.size);
  if (!end || *end > data_size) {
    return invalid(fmt::format("host slice of {} bytes at file offset {} lies outside {} bytes",
                               slice.size, slice.file_offset, data_size));
  }
  return {};
}

// Nothing is written into the arena unless both checks pass.
DriverResult<void> copy_input_slice(HostBuffer& storage, const HostPages& pages,
                                    const qel_package::HostSlice& slice,
                                    std::span<const std::uint8_t> input) {
  auto at = slice_arena_offset(storage, pages, slice, "missing input page");
  if (!at) return std::unexpected(std::move(at.error()));
  if (auto r = check_slice_data(slice, input.size()); !r) return r;
  // Both ranges were checked, so the sizes fit the address space.
  const auto source = input.subspan(static_cast<std::size_t>(slice.file_offset),
                                    static_cast<std::size_t>(slice.size));
  std::ranges::copy(source, storage.bytes_mut().begin() + static_cast<std::ptrdiff_t>(*at));
  return {};
}

// output must already span the call's full output length; a slice past its end is refused before
// the fence.
DriverResult<void> capture_output_slice(Device& device, const HostBuffer& storage,
                                        const HostPages& pages, const qel_package::HostSlice& slice,
                                        std::span<std::uint8_t> output) {
  auto at = slice_arena_offset(storage, pages, slice, "missing output page");
  if (!at) return std::unexpected(std::move(at.error()));
  if (auto r = check_slice_data(slice, output.size()); !r) return r;
  // What the card wrote into the arena is read only after a full fence.
  device.fence();
  const auto source = storage.bytes().subspan(*at, static_cast<std::size_t>(slice.size));
  // Bytes land at the slice's file offset, so where output slices overlap the later capture wins.
  std::ranges::copy(source, output.begin() + static_cast<std::ptrdiff_t>(slice.file_offset));
  return {};
}

// The output is zero-filled up to the largest slice end, so bytes that no slice covers stay 0.
DriverResult<std::vector<std::uint8_t>> copy_output(Device& device, const HostBuffer& storage,
                                                    const HostPages& pages,
                                                    const qel_package::HostCall& call) {
  auto size = call_data_size(call.outputs);
  if (!size) return std::unexpected(std::move(size.error()));
  std::vector<std::uint8_t> output(*size, 0);
  for (const qel_package::HostSlice& slice : call.outputs) {
    if (auto r = capture_output_slice(device, storage, pages, slice, output); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  return output;
}

// Takes the largest end, not the sum: slices (offset 0, size 4) and (offset 8, size 4) give 12,
// with bytes 4 to 7 covered by neither.
DriverResult<std::size_t> call_data_size(std::span<const qel_package::HostSlice> slices) {
  std::uint64_t size = 0;
  for (const qel_package::HostSlice& slice : slices) {
    const auto end = qel_support::checked_add<std::uint64_t>(slice.file_offset, slice.size);
    if (!end) return invalid("host slice end overflow");
    size = std::max(size, *end);
  }
  // Narrowing fails only where size_t is narrower than 64 bits and the end does not fit.
  auto narrowed = qel_support::narrow<std::size_t>(size);
  if (!narrowed) return invalid(narrowed.error().message());
  return *narrowed;
}

}  // namespace qel_driver
