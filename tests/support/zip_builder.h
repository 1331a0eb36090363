// Builds zip archives for extraction tests with libzip's writing side, so every test states
// the exact entries (names, data, made-by system and external attributes) it extracts.
#pragma once

#include <zip.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace launcher::testing {

struct ZipEntry {
    std::string name;
    std::string data;
    // The made-by system and the external attributes; by default a Unix entry with mode
    // 0644 (0755 for a name ending in "/").
    std::optional<std::uint8_t> system;
    std::uint32_t attributes = 0;
    bool stored = false;

    static ZipEntry File(std::string name, std::string data) {
        ZipEntry entry;
        entry.name = std::move(name);
        entry.data = std::move(data);
        return entry;
    }
    static ZipEntry Unix(std::string name, std::uint32_t mode, std::string data = {}) {
        return Made(ZIP_OPSYS_UNIX, std::move(name), mode << 16, std::move(data));
    }
    static ZipEntry Made(std::uint8_t system, std::string name, std::uint32_t attributes, std::string data = {}) {
        ZipEntry entry = File(std::move(name), std::move(data));
        entry.system = system;
        entry.attributes = attributes;
        return entry;
    }
};

inline void WriteZip(const std::string& path, const std::vector<ZipEntry>& entries) {
    int err = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (archive == nullptr) throw std::runtime_error("zip_open failed");
    for (const auto& entry : entries) {
        // libzip reads the data when the archive is written, so the entries must outlive it.
        zip_source_t* source = zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
        const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(source);
            throw std::runtime_error("zip_file_add failed: " + std::string(zip_strerror(archive)));
        }
        const auto i = static_cast<zip_uint64_t>(index);
        if (entry.stored) zip_set_file_compression(archive, i, ZIP_CM_STORE, 0);
        const bool folder = !entry.name.empty() && entry.name.back() == '/';
        const std::uint8_t system = entry.system.value_or(ZIP_OPSYS_UNIX);
        const std::uint32_t attributes =
            entry.system ? entry.attributes : (folder ? 040755u : 0100644u) << 16;
        zip_file_set_external_attributes(archive, i, 0, system, attributes);
    }
    if (zip_close(archive) != 0) {
        const std::string message = zip_strerror(archive);
        zip_discard(archive);
        throw std::runtime_error("zip_close failed: " + message);
    }
}

}  // namespace launcher::testing
