/*
 * Builds the quoted text byte by byte; bytes from 0x80 up pass through unchanged, so UTF-8 text
 * stays readable.
 */
#include "core/quote.h"

namespace launcher {

std::string Quote(std::string_view text) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out = "\"";
    for (const unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            // High four bits first: a newline becomes \x0a.
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 0xf];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace launcher
