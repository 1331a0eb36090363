// A launcher in a temporary folder against a loopback catalogue, with helpers that write the
// catalogue's application records and serve release archives built by the test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/launcher.h"
#include "support/constants.h"
#include "support/recording_context.h"
#include "support/temp_dir.h"
#include "fixtures/test_ca.h"
#include "support/test_server.h"
#include "support/test_system.h"
#include "fixtures/zip_builder.h"

namespace launcher::app::library_test {

using testing::RecordingContext;
using testing::Reply;
using testing::TempDir;
using testing::TestCa;
using testing::TestServer;
using testing::TestSystem;
using testing::ZipEntry;

using testing::kLauncherId;
using testing::kAppId;
inline constexpr const char* kOtherAppId = "9f1c2d3e-4b5a-4c6d-8e7f-0123456789ab";

inline nlohmann::json fileJson(const std::string& id, const std::string& type, const std::string& url,
                               std::optional<std::int64_t> size = std::nullopt) {
    nlohmann::json file = {{"id", id}, {"createdAt", "2024-01-02T03:04:05Z"}, {"type", type}, {"url", url}};
    if (size) file["size"] = *size;
    return file;
}

inline nlohmann::json releaseJson(const std::string& id, const std::string& version, bool archive,
                                  std::vector<nlohmann::json> files) {
    nlohmann::json release = {{"id", id}, {"createdAt", "2024-01-02T03:04:05Z"}, {"version", version}, {"archive", archive}};
    if (!files.empty()) release["files"] = {{"entities", files}};
    return release;
}

class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.Set(std::string("/v2/launchers/public/") + kLauncherId,
                   Reply::Json(R"({"data":{"id":"1b4e28ba-2fa1-4d3b-a3f5-ef19e0e3a8b1","createdAt":"2024-01-02T03:04:05Z","name":"Launcher","description":""}})"));
        launcher = std::make_unique<Launcher>(system, options(kLauncherId));
        launcher->OnStartup(ctx);
    }

    // Loopback listeners on ports of the system's choosing, so that tests never hold the
    // launcher's own ports.
    LauncherOptions options(const std::string& launcherId) const {
        LauncherOptions o;
        o.downloadRetryDelay = std::chrono::milliseconds(1);
        o.instancePort = 0;
        o.gameClientPort = 0;
        o.catalogue = catalogue::ClientOptions{server.Url() + "/v2", launcherId, TestCa::Shared().CaFile()};
        return o;
    }

    // Fetches the launcher's record now, so that later searches need not, and forgets what
    // that logged.
    void holdLauncherRecord() {
        ASSERT_TRUE(launcher->GetLauncherMetadata());
        ctx.Clear();
    }

    static Uuid id(const char* text) { return *Uuid::Parse(text); }
    std::string appDir(const char* appId = kAppId) const { return root.Sub("apps/") + appId; }
    std::string downloadPath(const char* appId = kAppId) const { return root.Sub(".tmp/") + appId; }
    std::string url(const std::string& path) const { return server.Url() + path; }

    // Serves the application's record with the given releases (none: no release batch).
    // A reply held at `hold` makes every fetch of the record wait there until it opens.
    nlohmann::json serveApp(const char* appId, const std::string& name, std::vector<nlohmann::json> releases,
                            std::shared_ptr<testing::Gate> hold = nullptr) {
        nlohmann::json app = {{"id", appId}, {"createdAt", "2024-01-02T03:04:05Z"}, {"name", name}};
        if (!releases.empty()) app["releases"] = {{"entities", releases}};
        nlohmann::json envelope = nlohmann::json::object();
        envelope["data"] = app;
        Reply reply = Reply::Json(envelope.dump());
        reply.holdBeforeHeaders = std::move(hold);
        server.Set(std::string("/v2/apps/public/") + appId, reply);
        return app;
    }
    // The record as the launcher decodes it and sends it in events.
    static nlohmann::json eventRecord(const nlohmann::json& app) {
        auto decoded = model::FromJson<model::AppV2>(app);
        EXPECT_TRUE(decoded) << decoded.error().Message();
        return model::ToJson(*decoded);
    }

    // Builds a zip archive and returns its bytes.
    std::string zipBytes(const std::vector<ZipEntry>& entries) {
        const std::string file = scratch.Sub("archive-" + std::to_string(m_zips++) + ".zip");
        testing::WriteZip(file, entries);
        return TempDir::Read(file);
    }
    // Serves an archive at `path` and returns its size.
    std::int64_t serveArchive(const std::string& path, const std::vector<ZipEntry>& entries,
                              std::shared_ptr<testing::Gate> hold = nullptr) {
        Reply reply;
        reply.holdBeforeHeaders = std::move(hold);
        reply.contentType = "application/zip";
        reply.body = zipBytes(entries);
        server.Set(path, reply);
        return static_cast<std::int64_t>(reply.body.size());
    }

    // A whole archive release of one application: its record served with one release whose
    // archive holds `entries`.
    nlohmann::json serveArchiveApp(const char* appId, const std::string& name, const std::string& version,
                                   const std::vector<ZipEntry>& entries, std::shared_ptr<testing::Gate> hold = nullptr) {
        const std::string path = archivePath(appId, version);
        const std::int64_t size = serveArchive(path, entries, std::move(hold));
        return serveApp(appId, name,
                        {releaseJson("00000000-0000-4000-8000-0000000000a1", version, true,
                                     {fileJson("00000000-0000-4000-8000-0000000000f1", "release-archive", url(path), size)})});
    }

    static std::string archivePath(const char* appId, const std::string& version) {
        return std::string("/files/") + appId + "-" + version + ".zip";
    }

    std::vector<std::string> logs(LogLevel level) const { return ctx.LogTexts(level); }

    TempDir root;
    TempDir scratch;
    TestServer server;
    TestSystem system{root.Sub("launcher")};
    RecordingContext ctx;
    std::unique_ptr<Launcher> launcher;

private:
    int m_zips = 0;
};

// Runs a call on a thread of its own. On the way out the gates it may wait at are opened first,
// so a failed assertion never leaves the thread blocked.
class Background {
public:
    Background(std::function<void()> body, std::vector<std::shared_ptr<testing::Gate>> gates = {})
        : m_gates(std::move(gates)), m_thread(std::move(body)) {}
    ~Background() { Join(); }
    void Join() {
        for (auto& gate : m_gates) gate->Open();
        if (m_thread.joinable()) m_thread.join();
    }

private:
    std::vector<std::shared_ptr<testing::Gate>> m_gates;
    std::thread m_thread;
};

inline bool exists(const std::string& p) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
}

}  // namespace launcher::app::library_test
