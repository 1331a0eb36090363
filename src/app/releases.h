// Reading a record's releases: the greatest version among them, as the update checks of the
// launcher and of an application both need it.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/semver.h"
#include "model/model.h"

namespace launcher::app {

// The greatest version among the releases; of equal versions the earlier one stays. A first
// version that does not parse fails with its own error ("failed to parse version: ..." in the
// log), a later one with "failed to parse semver: ..."; no release at all fails with "failed
// to find latest version".
Result<Semver> LatestReleaseVersion(Context& ctx, const model::Box<model::ReleaseV2Batch>& releases);

}  // namespace launcher::app
