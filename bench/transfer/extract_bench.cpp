// The launcher's side of the extraction benchmark: one ExtractArchive per run, so that the
// script times it and reads its peak memory as it does unzip's and bsdtar's. It also makes the
// file tree that the benchmark's archive is zipped from.
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/context.h"
#include "core/path.h"
#include "archive/archive.h"
#include "platform/file.h"

namespace {

using namespace launcher;

// Logs to standard error; extraction emits no events.
class BenchContext final : public Context {
public:
    void Emit(const std::string&, nlohmann::ordered_json) override {}
    void Log(LogLevel, const std::string& text) override { std::fputs(text.c_str(), stderr); }
    const CancelToken& Cancellation() const override { return m_cancel; }

private:
    CancelToken m_cancel;
};

int extract(const std::string& archive, const std::string& dest) {
    BenchContext ctx;
    auto result = archive::ExtractArchive(ctx, archive, dest);
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().Message().c_str());
        return 1;
    }
    return 0;
}

long peakKib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// An install's extraction without the network: the archive is copied into `download` in pieces
// of `piece` bytes at `rate` bytes per second (0: as fast as the disk takes them), followed by
// the streamed extraction as the install's download is, then extracted into `dest` with what
// the stream wrote. Prints the time of each step and the peak memory above the start.
int stream(const std::string& archive, const std::string& download, const std::string& dest, double rate) {
    using Clock = std::chrono::steady_clock;
    const long before = peakKib();
    BenchContext ctx;
    auto in = platform::File::Open(archive, platform::OpenMode::Read());
    auto out = platform::File::Open(download, platform::OpenMode::CreateTruncate(0644));
    if (!in || !out) {
        std::fprintf(stderr, "cannot open the archive or the download\n");
        return 1;
    }
    const auto start = Clock::now();
    archive::StreamedExtraction streaming(download, download + ".stream");
    constexpr std::size_t piece = 64 * 1024;
    std::vector<char> buffer(piece);
    std::uint64_t size = 0;
    for (;;) {
        auto n = in->Read(buffer.data(), buffer.size());
        if (!n) return 1;
        if (*n == 0) break;
        if (!out->WriteAll(buffer.data(), *n)) return 1;
        size += *n;
        streaming.Grew(size);
        if (rate > 0) std::this_thread::sleep_until(start + std::chrono::duration<double>(size / rate));
    }
    (void)out->Close();
    const auto downloaded = Clock::now();
    const archive::StreamedEntries streamed = streaming.Finish(ctx);
    std::size_t files = 0;
    for (const auto& entry : streamed.entries) files += entry ? 1 : 0;
    const auto finished = Clock::now();
    auto result = archive::ExtractArchive(ctx, download, dest, &streamed);
    const auto extracted = Clock::now();
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().Message().c_str());
        return 1;
    }
    // The install then removes the download and flushes the staged files before its swap.
    (void)platform::RemoveTree(download);
    (void)platform::SyncFileSystem(dest);
    const auto synced = Clock::now();
    auto seconds = [](auto a, auto b) { return std::chrono::duration<double>(b - a).count(); };
    std::printf("copied %.2f s, stream finished +%.2f s (%zu files streamed), extracted +%.2f s, flushed +%.2f s; "
                "peak %.1f MiB above the start\n",
                seconds(start, downloaded), seconds(downloaded, finished), files, seconds(finished, extracted),
                seconds(extracted, synced), (peakKib() - before) / 1024.0);
    return 0;
}

// Text-like data from a small vocabulary: compresses roughly as program files and assets do.
class Words {
public:
    explicit Words(std::uint64_t seed) : m_state(seed * 6364136223846793005ull + 1442695040888963407ull) {}
    void Fill(std::string& out, std::size_t size) {
        static const char* const kWords[] = {
            "launcher", "archive", "texture", "0x7f3a", "shader", "level", "npc", "dialogue", "vertex",
            "{\"id\":", "mesh", "sound", "3.14159", "config", "player", "inventory", "quest", "\n",
            "render", "physics", "bone", "anim", "frame", "ui", "font", "atlas", "cache", "2048",
        };
        out.clear();
        while (out.size() < size) {
            m_state = m_state * 6364136223846793005ull + 1442695040888963407ull;
            const auto r = static_cast<std::uint32_t>(m_state >> 33);
            out += kWords[r % (sizeof(kWords) / sizeof(kWords[0]))];
            // Some noise so that the data is not trivially repetitive.
            out += static_cast<char>('a' + (r >> 8) % 26);
            out += static_cast<char>('0' + (r >> 16) % 10);
            out += ' ';
        }
        out.resize(size);
    }

private:
    std::uint64_t m_state;
};

bool writeFile(const std::string& file, const std::string& data) {
    FILE* f = std::fopen(file.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    return std::fclose(f) == 0 && ok;
}

int makeTree(const std::string& dir, int largeCount, std::size_t largeSize, int smallCount) {
    std::string data;
    for (int i = 0; i < largeCount; ++i) {
        const std::string folder = path::Join({dir, "assets", fmt::format("pack{:02}", i % 20)});
        if (!platform::MakeDirs(folder, 0755)) return 1;
        Words(static_cast<std::uint64_t>(i)).Fill(data, largeSize);
        if (!writeFile(path::Join({folder, fmt::format("asset{:04}.bin", i)}), data)) return 1;
    }
    for (int i = 0; i < smallCount; ++i) {
        const std::string folder = path::Join({dir, "scripts", fmt::format("module{:03}", i % 200)});
        if (!platform::MakeDirs(folder, 0755)) return 1;
        Words(1000000 + static_cast<std::uint64_t>(i)).Fill(data, 512 + (static_cast<std::size_t>(i) * 997) % 7680);
        if (!writeFile(path::Join({folder, fmt::format("file{:05}.txt", i)}), data)) return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "extract" && argc == 4) return extract(argv[2], argv[3]);
    if (command == "stream" && argc == 6) return stream(argv[2], argv[3], argv[4], std::atof(argv[5]));
    if (command == "make-tree" && argc == 6) {
        return makeTree(argv[2], std::atoi(argv[3]), std::strtoull(argv[4], nullptr, 10), std::atoi(argv[5]));
    }
    std::fprintf(stderr, "usage: %s extract ARCHIVE DEST | stream ARCHIVE DOWNLOAD DEST RATE | make-tree DIR LARGE_COUNT LARGE_SIZE SMALL_COUNT\n", argv[0]);
    return 2;
}
