/*
 * Scans the releases in their given order for the greatest version. One version that does not
 * parse fails the whole call, even after good ones; a null or empty batch ends in the error at the
 * bottom.
 */
#include "app/releases.h"

#include <optional>

namespace launcher::app {

Result<Semver> LatestReleaseVersion(Context& ctx, const model::Box<model::ReleaseV2Batch>& releases) {
    std::optional<Semver> latest;
    if (releases) {
        for (const model::ReleaseV2& release : releases->Entities) {
            auto parsed = Semver::Parse(release.Version);
            if (!parsed) {
                if (!latest) {
                    ctx.Log(LogLevel::Error, "failed to parse version: " + parsed.error().Message());
                    return Fail(std::move(parsed.error()));
                }
                return LogAndWrap(ctx, "failed to parse semver: ", std::move(parsed.error()));
            }
            // Strictly greater, compared as versions and not as text: 1.9.0 then 1.10.0 gives
            // 1.10.0.
            if (!latest || parsed->GreaterThan(*latest)) latest = std::move(*parsed);
        }
    }
    if (!latest) {
        ctx.Log(LogLevel::Error, "failed to find latest version");
        return Fail("failed to find latest version");
    }
    return *latest;
}

}  // namespace launcher::app
