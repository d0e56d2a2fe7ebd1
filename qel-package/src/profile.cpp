// ProfileReport::write: the cycle profile as one message of the profile schema. Objects are
// initialised tile by tile, sample by sample, which fixes the file layout.
#include "qel_package/profile.hpp"

#include "message_output.hpp"
#include "qel_package/schema/profile.capnp.h"

namespace qel_package {
namespace {

void write_step(schema::ProfileStep::Builder out, const ProfileStep& step) {
  out.setLocalIndex(step.local_index);
  out.setPhase(step.phase);
  out.setEpoch(step.epoch);
  out.setOperation(detail::text(step.operation));
  // ProfileStepKind and StepKind share their numbers.
  out.setKind(static_cast<schema::StepKind>(static_cast<std::uint16_t>(step.kind)));
  out.setKernel(detail::text(step.kernel));
  auto metadata = out.initMetadata(detail::list_count(step.metadata.size()));
  for (unsigned i = 0; i < metadata.size(); ++i) {
    metadata[i].setName(detail::text(step.metadata[i].name));
    metadata[i].setValue(detail::text(step.metadata[i].value));
  }
}

}  // namespace

Result<void> ProfileReport::write(OutputFile output) const {
  return detail::write_message(
      std::move(output), [&](capnp::MessageBuilder& message) -> Result<void> {
        auto root = message.initRoot<schema::Profile>();
        root.setSchemaVersion(kProfileSchemaVersion);
        root.setClockHz(clock_hz);
        auto out_tiles = root.initTiles(detail::list_count(tiles.size()));
        for (unsigned t = 0; t < out_tiles.size(); ++t) {
          const TileProfile& tile = tiles[t];
          out_tiles[t].setPhysicalTile(tile.physical_tile);
          auto samples = out_tiles[t].initSamples(detail::list_count(tile.samples.size()));
          for (unsigned s = 0; s < samples.size(); ++s) {
            const CycleSample& sample = tile.samples[s];
            samples[s].setStartCycle(sample.start_cycle);
            samples[s].setEndCycle(sample.end_cycle);
            write_step(samples[s].initStep(), sample.step);
          }
        }
        return {};
      });
}

}  // namespace qel_package
