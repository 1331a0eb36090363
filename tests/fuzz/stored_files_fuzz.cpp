// The files the launcher reads back from its own folders, which a crash, a full disk or another
// program may have damaged: an application's 12-byte ".version" marker, the self-update's
// "handover.json", and the offline cache's answers ("launcher.json", "apps.json",
// "apps/<id>.json"). The first byte chooses the file; the rest is its content. Promises: no
// crash and no answer from a file past the cache's size limit; whatever is read back writes
// out and reads back the same.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "app/offline_cache.h"
#include "core/time.h"
#include "core/uuid.h"
#include "fuzz/fuzz_support.h"
#include "handover/record.h"
#include "marker/marker.h"
#include "model/model.h"
#include "support/temp_dir.h"

namespace {

using namespace launcher;

// The cache reads files of at most this many bytes here, so that the fuzzer reaches the limit.
constexpr std::uint64_t kCacheLimit = 4096;
constexpr const char* kAppId = "6f1d2c3b-4a5e-4f60-8a7b-9c0d1e2f3a4b";

const testing::TempDir& folder() {
    static const testing::TempDir dir;
    return dir;
}

void readMarker(const std::string& content) {
    const testing::TempDir& dir = folder();
    std::filesystem::remove_all(dir.Sub("marker"));
    dir.Write("marker/.version", content);
    auto read = marker::ReadVersion(dir.Sub("marker"));
    if (content.size() < 12) FUZZ_REQUIRE(!read.has_value());
    if (!read) return;
    FUZZ_REQUIRE(read->Major >= 0 && read->Major <= 0xffffffff && read->Minor >= 0 && read->Minor <= 0xffffffff &&
                 read->Patch >= 0 && read->Patch <= 0xffffffff);
    FUZZ_REQUIRE(marker::WriteVersion(dir.Sub("marker"), *read).has_value());
    FUZZ_REQUIRE(testing::TempDir::Read(dir.Sub("marker/.version")) == content.substr(0, 12));
}

bool sameRecord(const handover::Record& a, const handover::Record& b) {
    return a.phase == b.phase && a.newFile == b.newFile && a.target == b.target && a.kept == b.kept &&
           a.oldVersion == b.oldVersion && a.newVersion == b.newVersion && a.digest == b.digest && a.size == b.size &&
           a.confirmTimeoutMs == b.confirmTimeoutMs && a.failedVersion == b.failedVersion && a.reason == b.reason;
}

void readHandover(const std::string& content) {
    const testing::TempDir& dir = folder();
    std::filesystem::remove_all(dir.Sub("handover"));
    dir.Write(std::string("handover/") + handover::RecordName, content);
    auto read = handover::Read(dir.Sub("handover"));
    if (!read || !*read) return;
    (void)handover::CheckPaths(**read, dir.Sub("handover"));
    std::filesystem::remove_all(dir.Sub("handover-again"));
    std::filesystem::create_directories(dir.Sub("handover-again"));
    FUZZ_REQUIRE(handover::Write(dir.Sub("handover-again"), **read).has_value());
    auto again = handover::Read(dir.Sub("handover-again"));
    FUZZ_REQUIRE(again.has_value() && again->has_value());
    FUZZ_REQUIRE(sameRecord(**read, **again));
}

template <class T>
void sameAfterSaving(const std::optional<app::Cached<T>>& loaded, const app::OfflineCache& copy,
                     Result<void> (app::OfflineCache::*save)(const T&, const Time&) const,
                     std::optional<app::Cached<T>> (app::OfflineCache::*load)() const) {
    if (!loaded) return;
    FUZZ_REQUIRE((copy.*save)(loaded->value, loaded->savedAt).has_value());
    auto again = (copy.*load)();
    FUZZ_REQUIRE(again.has_value());
    FUZZ_REQUIRE(model::Encode(again->value) == model::Encode(loaded->value));
    FUZZ_REQUIRE(again->savedAt == loaded->savedAt);
}

void readCache(unsigned which, const std::string& content) {
    const testing::TempDir& dir = folder();
    std::filesystem::remove_all(dir.Sub("cache"));
    std::filesystem::remove_all(dir.Sub("cache-again"));
    const char* names[] = {"launcher.json", "apps.json", "apps/6f1d2c3b-4a5e-4f60-8a7b-9c0d1e2f3a4b.json"};
    dir.Write(std::string("cache/") + names[which % 3], content);
    const app::OfflineCache cache(dir.Sub("cache"), kCacheLimit);
    // Written out again, a record takes its missing fields and may grow: the copy reads more.
    const app::OfflineCache copy(dir.Sub("cache-again"), 1024 * kCacheLimit);
    auto launcher = cache.LoadLauncher();
    auto apps = cache.LoadApps();
    auto app = cache.LoadApp(*Uuid::Parse(kAppId));
    if (content.size() > kCacheLimit) FUZZ_REQUIRE(!launcher && !apps && !app);
    sameAfterSaving<model::LauncherV2>(launcher, copy, &app::OfflineCache::SaveLauncher,
                                       &app::OfflineCache::LoadLauncher);
    sameAfterSaving<model::AppV2List>(apps, copy, &app::OfflineCache::SaveApps, &app::OfflineCache::LoadApps);
    if (app) {
        // Only the record of the application asked for is its answer.
        FUZZ_REQUIRE(app->value.Id == *Uuid::Parse(kAppId));
        FUZZ_REQUIRE(copy.SaveApp(app->value, app->savedAt).has_value());
        auto again = copy.LoadApp(app->value.Id);
        FUZZ_REQUIRE(again.has_value());
        FUZZ_REQUIRE(model::Encode(again->value) == model::Encode(app->value));
        FUZZ_REQUIRE(again->savedAt == app->savedAt);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::string content(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 5) {
        case 0: readMarker(content); break;
        case 1: readHandover(content); break;
        default: readCache(data[0] % 5 - 2, content); break;
    }
    return 0;
}
