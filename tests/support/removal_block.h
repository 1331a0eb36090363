// A file that the launcher's removal of its folder cannot remove while this object lives, so
// that a test can watch a removal fail part-way: on Linux its folder loses write permission,
// which holds only for an ordinary user (RunAsOrdinaryUser: the tests may run as root); on
// Windows the file is held open without delete sharing.
#pragma once

#include <functional>
#include <string>

namespace launcher::testing {

class RemovalBlock {
public:
    explicit RemovalBlock(const std::string& file);
    ~RemovalBlock();
    RemovalBlock(const RemovalBlock&) = delete;
    RemovalBlock& operator=(const RemovalBlock&) = delete;

private:
    std::string m_file;
    void* m_handle = nullptr;
};

// Runs a piece of a test as an ordinary user meets the file system's checks.
void RunAsOrdinaryUser(const std::function<void()>& body);

}  // namespace launcher::testing
