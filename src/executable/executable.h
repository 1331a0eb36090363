// Tells whether a file is a program by its first bytes, so that an application's executable
// can be found among its installed files whatever it is called.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "core/error.h"
#include "platform/file.h"

namespace launcher::executable {

// A stream of bytes read from its start, as an opened file is.
class Reader {
public:
    virtual ~Reader() = default;
    // Reads up to buffer.size() bytes into buffer; 0 means the end of the stream.
    virtual Result<std::size_t> Read(std::span<std::byte> buffer) = 0;
};

// Reads an open file (not owned); errors name the path.
class FileReader final : public Reader {
public:
    explicit FileReader(const platform::File& file) : m_fd(file.Descriptor()), m_path(file.Path()) {}
    FileReader(int fd, std::string path) : m_fd(fd), m_path(std::move(path)) {}
    Result<std::size_t> Read(std::span<std::byte> buffer) override;

private:
    int m_fd;
    std::string m_path;
};

// Fills buffer from the reader, going on after short reads; the count is smaller than the
// buffer only when the stream ended first, which is not an error.
Result<std::size_t> readChunk(Reader& reader, std::span<std::byte> buffer);

// Reads at most the first four bytes and compares them with the signatures of ELF, DOS and
// Windows ("MZ", libraries included), scripts ("#!"), Mach-O in either byte order and
// universal Mach-O. A stream shorter than four bytes is not executable. A read failure gives
// "failed to read file: <reason>".
Result<bool> IsExecutable(Reader& reader);

// Whether the stream is a 64-bit little-endian ELF program (executable or position-independent)
// for the machine this launcher was built for (x86-64, or AArch64 on such a build).
Result<bool> IsElfProgram(Reader& reader);

// Whether the stream is a Windows program for x86-64: "MZ", the PE signature where the DOS
// header points, machine 0x8664 and a PE32+ optional header (magic 0x20b).
Result<bool> IsWindowsX64Program(Reader& reader);

// The test for a program that this launcher's platform starts: IsWindowsX64Program on
// Windows, IsElfProgram elsewhere. A new launcher is handed over only when it passes.
Result<bool> IsProgramForThisPlatform(Reader& reader);

// What IsProgramForThisPlatform looks for, for messages ("an ELF program for x86-64").
const char* ProgramKindForThisPlatform();

}  // namespace launcher::executable
