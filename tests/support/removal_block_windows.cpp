/*
 * Opens the file for reading in the constructor and keeps that handle until the destructor closes
 * it, which lifts the block.
 */
#include <windows.h>

#include <stdexcept>

#include "support/removal_block.h"

namespace launcher::testing {

RemovalBlock::RemovalBlock(const std::string& file) : m_file(file) {
    // The explicit length leaves the terminator out of n; the wide string supplies its own for
    // CreateFileW.
    const int n = MultiByteToWideChar(CP_UTF8, 0, file.data(), static_cast<int>(file.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, file.data(), static_cast<int>(file.size()), wide.data(), n);
    HANDLE handle = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    // A throw here skips the destructor, so that one closes only a handle that was opened.
    if (handle == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + file);
    m_handle = handle;
}

RemovalBlock::~RemovalBlock() { CloseHandle(static_cast<HANDLE>(m_handle)); }

// Windows has no permission override to drop.
void RunAsOrdinaryUser(const std::function<void()>& body) { body(); }

}  // namespace launcher::testing
