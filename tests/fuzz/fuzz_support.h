// What every fuzz target shares: the check of a reader's promise, which stops the run with the
// input that broke it, and a split of one input into several fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace launcher::fuzz {

// Stops the run when a promise does not hold: libFuzzer saves the input that led here, and the
// replay of the saved inputs fails.
[[noreturn]] inline void Broken(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: broken promise: %s\n", file, line, what);
    std::abort();
}

#define FUZZ_REQUIRE(condition) \
    ((condition) ? static_cast<void>(0) : ::launcher::fuzz::Broken(#condition, __FILE__, __LINE__))

// Reads one input as fields separated by a line holding only "--", so that a seed stays
// readable and the fuzzer can still grow and cut each field. Missing fields read as empty.
class Fields {
public:
    Fields(const std::uint8_t* data, std::size_t size) : m_rest(reinterpret_cast<const char*>(data), size) {}

    std::string_view Next() {
        constexpr std::string_view separator = "\n--\n";
        const std::size_t at = m_rest.find(separator);
        std::string_view field = m_rest.substr(0, at);
        m_rest = at == std::string_view::npos ? std::string_view() : m_rest.substr(at + separator.size());
        return field;
    }

private:
    std::string_view m_rest;
};

}  // namespace launcher::fuzz
