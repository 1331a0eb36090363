/*
 * Turns catalogue records into JSON files in the cache folder and back. A save wraps the record
 * with its time, strips the keys and goes through write, which reports failures to the caller; a
 * load goes through read and decode, where a failure becomes an empty optional. The object holds
 * only the folder and the size limit, so each load reads the disk again. Application records also
 * lean on the kept list: it decides which of them may be dropped, and it answers when a record's
 * own file cannot.
 */
#include "app/offline_cache.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalogue/utf8.h"
#include "core/path.h"
#include "platform/file.h"

namespace launcher::app {

namespace {

constexpr unsigned kFolderMode = 0700;
constexpr unsigned kFileMode = 0600;
constexpr const char* kAppsFolder = "apps";
constexpr const char* kSuffix = ".json";

// Owners' API keys are secrets: whatever record holds one, it never reaches the disk.
void dropSecrets(nlohmann::ordered_json& json) {
    if (json.is_object()) {
        // Erasing a key that is not there does nothing, so each object can be treated alike. The
        // recursion reaches records nested in lists and in other records.
        json.erase("apiKey");
        for (auto& [key, value] : json.items()) dropSecrets(value);
    } else if (json.is_array()) {
        for (auto& value : json) dropSecrets(value);
    }
}

// The secrets are dropped from the JSON built here, so the caller's record keeps its own.
template <typename T>
std::string envelope(const T& value, const Time& now) {
    nlohmann::ordered_json data = model::ToOrderedJson(value);
    dropSecrets(data);
    nlohmann::ordered_json file = nlohmann::ordered_json::object();
    file["savedAt"] = now.Rfc3339();
    file["data"] = std::move(data);
    return file.dump();
}

// Reads a kept answer as the catalogue client reads a live one: the same UTF-8 repair and the
// same decoder. Anything that does not decode, or has no time, is no answer.
template <typename Payload>
std::optional<Cached<Payload>> decode(const std::string& raw) {
    const std::string text = catalogue::ReplaceIllFormedUtf8(raw);
    // The last argument turns exceptions off: broken text gives a discarded value, which is not an
    // object and so ends at the next check.
    const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    if (!parsed.is_object()) return std::nullopt;
    const auto savedAt = parsed.find("savedAt");
    if (savedAt == parsed.end() || !savedAt->is_string()) return std::nullopt;
    auto time = Time::Parse(savedAt->get<std::string>());
    if (!time) return std::nullopt;
    // The first parse serves only the time; the record itself is decoded from the same repaired
    // text.
    auto wrapper = model::Decode<model::Wrapper<Payload>>(text);
    if (!wrapper) return std::nullopt;
    return Cached<Payload>{std::move(wrapper->Payload), *time};
}

std::string appFile(const std::string& id) { return path::Join({kAppsFolder, id + kSuffix}); }

}  // namespace

Time Now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // The cast drops the fraction and the next line takes it up: 12.345 s after the epoch gives 12
    // seconds and 345000000 nanoseconds.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
    return Time::FromUnix(seconds.count(), static_cast<std::int32_t>(nanos.count()));
}

Result<void> OfflineCache::write(const std::string& name, const std::string& text) const {
    const std::string target = path::Join({m_folder, name});
    // The parent of the target is made, not just the cache folder, so the first application record
    // also creates "apps".
    if (auto made = platform::MakeDirs(path::Dir(target), kFolderMode); !made) return made;
    // One writer at a time (the launcher's lock), so a fixed temporary name is enough; one that
    // a killed launcher left behind is simply written over.
    const std::string temporary = target + ".tmp";
    auto out = platform::File::Open(temporary, platform::OpenMode::CreateTruncate(kFileMode));
    if (!out) return Fail(std::move(out.error()));
    auto written = out->WriteAll(text);
    // Flushed before the rename; otherwise a crash could leave the final name on a file whose
    // bytes never reached the disk. A failed step skips those after it, and the old answer stays
    // in place.
    if (written) written = out->Sync();
    if (written) written = out->Close();
    if (!written) {
        (void)platform::RemoveFile(temporary);
        return written;
    }
    if (auto renamed = platform::Rename(temporary, target); !renamed) {
        (void)platform::RemoveFile(temporary);
        return renamed;
    }
    return {};
}

std::optional<std::string> OfflineCache::read(const std::string& name) const {
    auto text = platform::ReadFile(path::Join({m_folder, name}), m_limit);
    if (!text) return std::nullopt;
    return std::move(*text);
}

Result<void> OfflineCache::SaveLauncher(const model::LauncherV2& launcher, const Time& now) const {
    return write("launcher.json", envelope(launcher, now));
}

Result<void> OfflineCache::SaveApps(const model::AppV2List& apps, const Time& now) const {
    return write("apps.json", envelope(apps, now));
}

Result<void> OfflineCache::SaveApp(const model::AppV2& app, const Time& now) const {
    const std::string id = app.Id.String();
    // Room is made before the write, so a write that then fails may already have cost an older
    // record.
    if (!makeRoomForApp(id)) return Fail("cache: too many app records");
    return write(appFile(id), envelope(app, now));
}

bool OfflineCache::makeRoomForApp(const std::string& id) const {
    auto names = platform::ListFolder(path::Join({m_folder, kAppsFolder}));
    if (!names) return true;  // no folder yet: the write makes it
    std::vector<std::string> records;
    for (const std::string& name : *names) {
        // A leftover temporary file ends in ".json.tmp", so it is not counted as a record.
        if (name.ends_with(kSuffix)) records.push_back(name.substr(0, name.size() - std::string_view(kSuffix).size()));
    }
    // Replacing a record that is already there adds no file, so it is allowed even when the folder
    // is full.
    if (std::ranges::find(records, id) != records.end() || records.size() < kMaxApps) return true;

    // Records of applications that the kept list no longer names go first.
    std::set<std::string> listed;
    // Without a readable list the set stays empty, and any record may go, in the order of the
    // folder listing.
    if (auto apps = LoadApps(); apps && apps->value) {
        for (const model::AppV2& app : *apps->value) listed.insert(app.Id.String());
    }
    std::size_t count = records.size();
    for (const std::string& record : records) {
        if (count < kMaxApps) break;
        if (listed.contains(record)) continue;
        // Only a removal that succeeded lowers the count. With 256 records one is enough: 255
        // remain and the new one makes 256 again.
        if (platform::RemoveFile(path::Join({m_folder, appFile(record)}))) --count;
    }
    // Still false when the list names all the records that are left, or when they could not be
    // removed.
    return count < kMaxApps;
}

std::optional<Cached<model::LauncherV2>> OfflineCache::LoadLauncher() const {
    auto text = read("launcher.json");
    if (!text) return std::nullopt;
    return decode<model::LauncherV2>(*text);
}

std::optional<Cached<model::AppV2List>> OfflineCache::LoadApps() const {
    auto text = read("apps.json");
    if (!text) return std::nullopt;
    return decode<model::AppV2List>(*text);
}

std::optional<Cached<model::AppV2>> OfflineCache::LoadApp(const Uuid& id) const {
    // A missing, damaged or mismatched file falls through to the list below.
    if (auto text = read(appFile(id.String()))) {
        // A file whose record is another application's is not this one's answer.
        if (auto app = decode<model::AppV2>(*text); app && app->value.Id == id) return app;
    }
    auto apps = LoadApps();
    if (!apps || !apps->value) return std::nullopt;
    for (model::AppV2& app : *apps->value) {
        // The time returned is the list's, since that is the answer this record came with.
        if (app.Id == id) return Cached<model::AppV2>{std::move(app), apps->savedAt};
    }
    return std::nullopt;
}

}  // namespace launcher::app
