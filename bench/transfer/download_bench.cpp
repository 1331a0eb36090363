// The launcher's side of the download benchmark: one DownloadFile with a working progress
// callback per run, so that the script times it and reads its peak memory as it does curl's.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "core/context.h"
#include "net/download.h"

namespace {

using namespace launcher;

// Renders every event as the shell would before handing it to the page.
class BenchContext final : public Context {
public:
    void Emit(const std::string& name, nlohmann::ordered_json values) override { rendered += name.size() + values.dump().size(); }
    std::size_t rendered = 0;
    void Log(LogLevel, const std::string& text) override { std::fputs(text.c_str(), stderr); }
    const CancelToken& Cancellation() const override { return m_cancel; }

private:
    CancelToken m_cancel;
};

int download(const std::string& url, const std::string& path, const std::string& caFile) {
    BenchContext ctx;
    net::DownloadProgressTracker tracker;
    // What the launcher does per chunk: emit a progress event with the two counts.
    std::uint64_t calls = 0;
    tracker.Progress = [&](std::uint64_t current, std::uint64_t total) {
        ++calls;
        ctx.Emit("app-update-progress", nlohmann::json::array({current, total}));
    };
    net::DownloadOptions options;
    options.caFile = caFile;
    const auto start = std::chrono::steady_clock::now();
    auto result = net::DownloadFile(ctx, path, url, &tracker, options);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!result) {
        std::fprintf(stderr, "%s", result.error().Message().c_str());
        return 1;
    }
    std::fprintf(stderr, "downloaded %llu bytes in %.2f s, %llu progress events (%zu bytes rendered)\n",
                 static_cast<unsigned long long>(tracker.Current), seconds, static_cast<unsigned long long>(calls),
                 ctx.rendered);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s URL PATH CAFILE\n", argv[0]);
        return 2;
    }
    return download(argv[1], argv[2], argv[3]);
}
