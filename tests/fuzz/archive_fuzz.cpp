// Extraction of an archive from the catalogue into a folder. The input is the archive. Each
// run extracts it into a folder that already holds a file, a folder and a symbolic link to a
// folder beside it, as an earlier install may. Promises, whether the extraction succeeds or
// not: nothing is written outside the folder (the folder beside it stays as it was), no link
// is made, and no mode outside the permission bits appears, every file readable and every
// folder searchable by its owner. After a success, every file entry whose name appears once
// holds the bytes that libzip reads for it. An entry is a folder by a name ending in "/" or by
// the folder type its attributes give (a Unix mode, or the DOS folder bit from a system that
// writes DOS attributes), so an entry "a" that its attributes call a folder is one on disk.
// The same archive is then extracted again the way an install does while it downloads: its
// bytes arrive in pieces, followed by the streaming reader, and the central directory takes what
// was streamed. That run keeps the same promises, and when the plain one succeeds it succeeds
// too with the same files, byte for byte. Last, both ways run into a folder that does not exist
// yet, as a first install's (where the streamed tree becomes the destination): when the plain
// one succeeds the streamed one does too, with the same files and folders, byte for byte and
// bit for bit.
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include <zip.h>

#include "archive/archive.h"
#include "fuzz/fuzz_support.h"
#include "support/recording_context.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace launcher;

const testing::TempDir& root() {
    static const testing::TempDir dir;
    return dir;
}

// The folder beside the destination, which a link inside the destination leads to.
void prepare(const testing::TempDir& dir, const std::string& dest) {
    fs::remove_all(dir.Sub(dest));
    fs::remove_all(dir.Sub("beside"));
    fs::remove_all(dir.Sub("scratch"));
    dir.Write("beside/kept", "kept");
    dir.Write(dest + "/file", "old");
    fs::create_directories(dir.Sub(dest + "/dir/sub"));
    fs::create_directory_symlink(dir.Sub("beside"), dir.Sub(dest + "/link"));
}

void checkBeside(const testing::TempDir& dir) {
    std::size_t entries = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir.Sub("beside"))) {
        (void)entry;
        ++entries;
    }
    FUZZ_REQUIRE(entries == 1);
    FUZZ_REQUIRE(testing::TempDir::Read(dir.Sub("beside/kept")) == "kept");
    // The root holds the archive, the destination and the folder beside it, nothing else.
    std::size_t top = 0;
    for (const auto& entry : fs::directory_iterator(dir.Path())) {
        const std::string name = entry.path().filename().string();
        FUZZ_REQUIRE(name == "in.zip" || name == "dest" || name == "beside" || name == "streamed.zip" ||
                     name == "streamed" || name == "scratch" || name == "fresh" || name == "fresh-streamed");
        ++top;
    }
    FUZZ_REQUIRE(top >= 3);
}

void checkDestination(const testing::TempDir& dir, const std::string& dest) {
    for (auto it = fs::recursive_directory_iterator(dir.Sub(dest)); it != fs::recursive_directory_iterator(); ++it) {
        struct stat info {};
        FUZZ_REQUIRE(::lstat(it->path().c_str(), &info) == 0);
        const bool isLink = S_ISLNK(info.st_mode);
        // The link the folder held before may remain (an archive need not name it); no new one.
        if (isLink) {
            FUZZ_REQUIRE(it->path() == fs::path(dir.Sub(dest + "/link")));
            it.disable_recursion_pending();
            continue;
        }
        FUZZ_REQUIRE(S_ISREG(info.st_mode) || S_ISDIR(info.st_mode));
        FUZZ_REQUIRE((info.st_mode & 07000) == 0);
        FUZZ_REQUIRE((info.st_mode & S_IRUSR) != 0);
        if (S_ISDIR(info.st_mode)) FUZZ_REQUIRE((info.st_mode & S_IXUSR) != 0);
    }
}

bool hasDotSegment(const std::string& name) {
    const std::string wrapped = "/" + name + "/";
    return wrapped.find("/./") != std::string::npos || wrapped.find("/../") != std::string::npos;
}

// Whether the entry's external attributes call it a folder, read the way archivers write them:
// the Unix mode in the high half (Unix 3, macOS 19), the DOS folder bit (FAT 0, Windows 10,
// NTFS 11, VFAT 14).
bool attributesSayFolder(zip_t* archive, zip_uint64_t index) {
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) return false;
    switch (system) {
        case 3:
        case 19: return ((attributes >> 16) & S_IFMT) == S_IFDIR;
        case 0:
        case 10:
        case 11:
        case 14: return (attributes & 0x10) != 0;
        default: return false;
    }
}

// The file entries whose names appear once, with the bytes libzip reads for them.
std::map<std::string, std::string> readEntries(const std::string& path) {
    std::map<std::string, std::string> files;
    std::map<std::string, int> seen;
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
    if (archive == nullptr) return files;
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        if (name == nullptr) continue;
        const std::string text = name;
        ++seen[text];
        // Only plain names, whose place on disk is plain too.
        if (text.empty() || text.back() == '/' || text.find_first_not_of(
                "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-/") != std::string::npos ||
            text.front() == '/' || text.find("//") != std::string::npos || hasDotSegment(text) ||
            attributesSayFolder(archive, static_cast<zip_uint64_t>(i))) {
            continue;
        }
        zip_stat_t stat;
        if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE) ||
            stat.size > (1u << 20)) {
            continue;
        }
        zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
        if (file == nullptr) continue;
        std::string bytes(stat.size, '\0');
        const zip_int64_t got = zip_fread(file, bytes.data(), bytes.size());
        zip_fclose(file);
        if (got == static_cast<zip_int64_t>(bytes.size())) files[text] = std::move(bytes);
    }
    zip_discard(archive);
    for (const auto& [name, times] : seen) {
        if (times > 1) files.erase(name);
    }
    return files;
}

// Every file and folder below a folder with its permission bits, and each file's bytes.
std::map<std::string, std::pair<unsigned, std::string>> treeBelow(const std::string& folder) {
    std::map<std::string, std::pair<unsigned, std::string>> tree;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        struct stat info {};
        FUZZ_REQUIRE(::lstat(entry.path().c_str(), &info) == 0);
        const bool file = S_ISREG(info.st_mode);
        tree[fs::relative(entry.path(), folder).string()] = {
            static_cast<unsigned>(info.st_mode), file ? testing::TempDir::Read(entry.path().string()) : std::string()};
    }
    return tree;
}

// Every file below a folder with its bytes, links left out.
std::map<std::string, std::string> filesBelow(const std::string& folder) {
    std::map<std::string, std::string> files;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_symlink()) {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file()) {
            files[fs::relative(it->path(), folder).string()] = testing::TempDir::Read(it->path().string());
        }
    }
    return files;
}

// The archive written in pieces as a download writes it, with the streaming reader following.
bool extractStreamed(const testing::TempDir& dir, const std::string& bytes, const std::string& dest) {
    const std::string path = dir.Sub("streamed.zip");
    archive::StreamedExtraction streaming(path, dir.Sub("scratch"));
    {
        std::FILE* file = std::fopen(path.c_str(), "wb");
        FUZZ_REQUIRE(file != nullptr);
        streaming.Restarted();
        constexpr std::size_t piece = 1000;
        for (std::size_t at = 0; at < bytes.size(); at += piece) {
            const std::size_t n = std::min(piece, bytes.size() - at);
            FUZZ_REQUIRE(std::fwrite(bytes.data() + at, 1, n, file) == n);
            FUZZ_REQUIRE(std::fflush(file) == 0);
            streaming.Grew(at + n);
        }
        std::fclose(file);
    }
    testing::RecordingContext ctx;
    streaming.Settle();
    const archive::StreamedEntries streamed = streaming.Finish(ctx);
    const bool succeeded = archive::ExtractArchive(ctx, path, dir.Sub(dest), &streamed).has_value();
    fs::remove_all(dir.Sub("scratch"));
    return succeeded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const testing::TempDir& dir = root();
    prepare(dir, "dest");
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::string archivePath = dir.Write("in.zip", bytes);
    testing::RecordingContext ctx;
    const bool succeeded = archive::ExtractArchive(ctx, archivePath, dir.Sub("dest")).has_value();
    checkBeside(dir);
    checkDestination(dir, "dest");
    if (succeeded) {
        for (const auto& [name, bytes] : readEntries(archivePath)) {
            // A name under the old link or file was refused or replaced; what is there now is
            // the entry's.
            FUZZ_REQUIRE(testing::TempDir::Read(dir.Sub("dest/" + name)) == bytes);
        }
    }

    prepare(dir, "streamed");
    const bool streamedSucceeded = extractStreamed(dir, bytes, "streamed");
    checkBeside(dir);
    checkDestination(dir, "streamed");
    if (succeeded) {
        FUZZ_REQUIRE(streamedSucceeded);
        FUZZ_REQUIRE(filesBelow(dir.Sub("streamed")) == filesBelow(dir.Sub("dest")));
    }

    fs::remove_all(dir.Sub("fresh"));
    fs::remove_all(dir.Sub("fresh-streamed"));
    testing::RecordingContext freshCtx;
    const bool freshSucceeded = archive::ExtractArchive(freshCtx, archivePath, dir.Sub("fresh")).has_value();
    const bool freshStreamedSucceeded = extractStreamed(dir, bytes, "fresh-streamed");
    checkBeside(dir);
    if (fs::exists(dir.Sub("fresh-streamed"))) checkDestination(dir, "fresh-streamed");
    if (freshSucceeded) {
        FUZZ_REQUIRE(freshStreamedSucceeded);
        FUZZ_REQUIRE(treeBelow(dir.Sub("fresh-streamed")) == treeBelow(dir.Sub("fresh")));
    }
    fs::remove_all(dir.Sub("fresh"));
    fs::remove_all(dir.Sub("fresh-streamed"));
    return 0;
}
