// The launcher's side of the extraction benchmark: one ExtractArchive per run, so that the
// script times it and reads its peak memory as it does unzip's and bsdtar's. It also makes the
// file tree that the benchmark's archive is zipped from.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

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
    if (command == "make-tree" && argc == 6) {
        return makeTree(argv[2], std::atoi(argv[3]), std::strtoull(argv[4], nullptr, 10), std::atoi(argv[5]));
    }
    std::fprintf(stderr, "usage: %s extract ARCHIVE DEST | make-tree DIR LARGE_COUNT LARGE_SIZE SMALL_COUNT\n", argv[0]);
    return 2;
}
