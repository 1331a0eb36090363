/*
 * The constructor sets the file's parent folder to 0555 and the destructor sets it to 0755,
 * whatever its mode was before.
 */
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

#include "support/ordinary_user.h"
#include "support/removal_block.h"

namespace launcher::testing {

RemovalBlock::RemovalBlock(const std::string& file) : m_file(file) {
    const std::string folder = std::filesystem::path(file).parent_path().string();
    // Removing an entry needs write permission on its folder, whatever the file's own mode.
    if (::chmod(folder.c_str(), 0555) != 0) throw std::runtime_error("chmod " + folder + " failed");
}

RemovalBlock::~RemovalBlock() {
    const std::string folder = std::filesystem::path(m_file).parent_path().string();
    (void)::chmod(folder.c_str(), 0755);
}

void RunAsOrdinaryUser(const std::function<void()>& body) { AsOrdinaryUser(body); }

}  // namespace launcher::testing
