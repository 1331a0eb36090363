// The last good answers of the catalogue, kept in a small folder beside the launcher, so that a
// player without a network still sees the library and starts what is installed.
//
// One file per answer: "launcher.json" (the launcher's record), "apps.json" (the first page of
// its applications) and "apps/<id>.json" (one application's record). Each holds the answer's
// envelope as the catalogue sends it, {"data": …}, with the time it was received beside it
// ("savedAt"), and is read back with the catalogue's own decoder, its UTF-8 repair and its size
// limit. A file is written to a temporary name, flushed, then renamed over the old one, so a
// reader sees the old answer or the new one, never half of one. A file that is missing, damaged
// or too large counts as no answer. Owners' API keys are never written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/time.h"
#include "core/uuid.h"
#include "model/model.h"

namespace launcher::app {

// An answer from the cache and when the catalogue gave it.
template <typename T>
struct Cached {
    T value;
    Time savedAt;
};

class OfflineCache {
public:
    // At most this many application records are kept; beyond it, those that the kept list
    // does not name go first, and a record that still does not fit is not kept.
    static constexpr std::size_t kMaxApps = 256;

    // `folder` is the cache folder (made when first written); `limit` is the largest file read
    // back, the same as the largest answer the catalogue client accepts.
    OfflineCache(std::string folder, std::uint64_t limit) : m_folder(std::move(folder)), m_limit(limit) {}

    // Each keeps the answer, received at `now`. Not safe against a concurrent save of the same
    // kind: the launcher saves under a lock of its own.
    Result<void> SaveLauncher(const model::LauncherV2& launcher, const Time& now) const;
    Result<void> SaveApps(const model::AppV2List& apps, const Time& now) const;
    Result<void> SaveApp(const model::AppV2& app, const Time& now) const;

    std::optional<Cached<model::LauncherV2>> LoadLauncher() const;
    std::optional<Cached<model::AppV2List>> LoadApps() const;
    // The application's own record, else its entry in the kept list.
    std::optional<Cached<model::AppV2>> LoadApp(const Uuid& id) const;

    const std::string& Folder() const { return m_folder; }

private:
    Result<void> write(const std::string& name, const std::string& text) const;
    std::optional<std::string> read(const std::string& name) const;
    // Makes room in "apps" for the record of `id`; false when there is none.
    bool makeRoomForApp(const std::string& id) const;

    std::string m_folder;
    std::uint64_t m_limit;
};

// The current time, as the cache stamps its answers.
Time Now();

}  // namespace launcher::app
