// MemoryProfile::write: the memory profile as one message of the memory_profile schema.
#include "qel_package/memory_profile.hpp"

#include "message_output.hpp"
#include "qel_package/schema/memory_profile.capnp.h"

namespace qel_package::memory_profile {

// The message is built inside detail::write_message. An error returned or thrown here means
// nothing is written, and the file is closed either way.
Result<void> MemoryProfile::write(OutputFile output) const {
  return detail::write_message(
      std::move(output), [&](capnp::MessageBuilder& message) -> Result<void> {
        auto root = message.initRoot<schema::MemoryProfile>();
        root.setSchemaVersion(kSchemaVersion);
        root.setMemoryBase(memory_base);
        root.setMemorySize(memory_size);
        // list_count clamps oversized counts, so too many tiles make the library refuse the list
        // and report a Capnp error rather than write a short one.
        auto out_tiles = root.initTiles(detail::list_count(tiles.size()));
        for (unsigned t = 0; t < out_tiles.size(); ++t) {
          const TileMemory& tile = tiles[t];
          out_tiles[t].setLogicalTile(tile.logical_tile);
          out_tiles[t].setPhysicalTile(tile.physical_tile);
          auto regions = out_tiles[t].initRegions(detail::list_count(tile.regions.size()));
          for (unsigned r = 0; r < regions.size(); ++r) {
            const MemoryRegion& region = tile.regions[r];
            regions[r].setAddress(region.address);
            regions[r].setSize(region.size);
            // detail::text passes the full string, embedded NUL bytes included.
            regions[r].setCategory(detail::text(region.category));
            regions[r].setName(detail::text(region.name));
            // When there is no tensor, Tensor is written as 0, so readers must check HasTensor to
            // tell a missing tensor apart.
            regions[r].setHasTensor(region.tensor.has_value());
            regions[r].setTensor(region.tensor.value_or(0));
            regions[r].setLiveFrom(region.live_from);
            regions[r].setLiveUntil(region.live_until);
          }
        }
        // Success here only ends building; write_message then serialises the message and closes
        // the file.
        return {};
      });
}

}  // namespace qel_package::memory_profile
