#include "catalogue/utf8.h"

namespace launcher::catalogue {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// What a lead byte asks of the bytes after it: how many follow, and the range the first of
// them must fall in (the later ones are always 80-BF). The narrow ranges rule out overlong
// forms (E0, F0), surrogates (ED) and code points above U+10FFFF (F4).
struct Lead {
    int following = -1;  // -1: the byte cannot start a sequence
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
};

Lead leadOf(unsigned char b) {
    if (b >= 0xC2 && b <= 0xDF) return {1, 0x80, 0xBF};
    if (b == 0xE0) return {2, 0xA0, 0xBF};
    if (b == 0xED) return {2, 0x80, 0x9F};
    if (b >= 0xE1 && b <= 0xEF) return {2, 0x80, 0xBF};
    if (b == 0xF0) return {3, 0x90, 0xBF};
    if (b >= 0xF1 && b <= 0xF3) return {3, 0x80, 0xBF};
    if (b == 0xF4) return {3, 0x80, 0x8F};
    return {};
}

}  // namespace

std::string ReplaceIllFormedUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        const Lead lead = leadOf(b);
        if (lead.following < 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        // Take continuation bytes while they can still belong to this sequence.
        size_t end = i + 1;
        for (int n = 0; n < lead.following && end < text.size(); ++n, ++end) {
            const auto c = static_cast<unsigned char>(text[end]);
            const unsigned char low = n == 0 ? lead.low : 0x80;
            const unsigned char high = n == 0 ? lead.high : 0xBF;
            if (c < low || c > high) break;
        }
        if (end - i == static_cast<size_t>(lead.following) + 1) {
            out.append(text.substr(i, end - i));
        } else {
            out += kReplacement;
        }
        i = end;
    }
    return out;
}

}  // namespace launcher::catalogue
