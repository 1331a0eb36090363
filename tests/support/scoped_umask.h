// Pins the process's umask for a test that checks the permission bits of what it makes, and
// puts the previous one back.
#pragma once

#include <sys/stat.h>

namespace launcher::testing {

class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : m_previous(::umask(mask)) {}
    ~ScopedUmask() { ::umask(m_previous); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t m_previous;
};

}  // namespace launcher::testing
