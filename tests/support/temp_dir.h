// A real temporary folder for one test, removed with everything in it when the test ends.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

namespace launcher::testing {

class TempDir {
public:
    TempDir() {
#ifdef _WIN32
        // Windows has no mkdtemp: a random name made with an exclusive create, and the path
        // in the launcher's own form, with forward slashes.
        std::random_device random;
        for (int attempt = 0; m_path.empty(); ++attempt) {
            const std::filesystem::path candidate =
                std::filesystem::temp_directory_path() / ("launcher-test-" + std::to_string(random()));
            if (std::filesystem::create_directory(candidate)) m_path = candidate.generic_string();
            if (attempt > 100) throw std::runtime_error("cannot make a temporary folder");
        }
#else
        std::string pattern = (std::filesystem::temp_directory_path() / "launcher-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
#endif
    }
    ~TempDir() {
        std::error_code ec;
        // Tests may leave folders without write access; restore them so removal succeeds.
        for (auto it = std::filesystem::recursive_directory_iterator(m_path, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_directory(ec) && !it->is_symlink(ec)) {
                std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                             std::filesystem::perm_options::add, ec);
            }
        }
        std::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return m_path; }
    std::string Sub(const std::string& name) const { return m_path + "/" + name; }

    // Writes a file (making its parents) and returns its path.
    std::string Write(const std::string& name, const std::string& content) const {
        const std::filesystem::path file = Sub(name);
        std::filesystem::create_directories(file.parent_path());
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << content;
        return file.string();
    }

    static std::string Read(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    std::string m_path;
};

}  // namespace launcher::testing
