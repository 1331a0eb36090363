/*
 * Normalises slash-separated paths purely as text, without consulting the file system. Clean does
 * the main work: Join and Dir pass their results through it, while IsWithin applies it to the base
 * alone and so needs a target that is already clean, such as one Join returned.
 */
#include "core/path.h"

#include <vector>

namespace launcher::path {

std::string Clean(std::string_view p) {
    if (p.empty()) return ".";
    const bool rooted = p.front() == Separator;
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i < p.size()) {
        while (i < p.size() && p[i] == Separator) ++i;
        const size_t start = i;
        while (i < p.size() && p[i] != Separator) ++i;
        const std::string_view elem = p.substr(start, i - start);
        if (elem.empty() || elem == ".") continue;
        if (elem == "..") {
            // Only a real name can be removed: "a/../../b" becomes "../b", because the second ".."
            // finds nothing left and is kept, while "/../b" becomes "/b".
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(elem);
            }
            continue;
        }
        parts.push_back(elem);
    }
    std::string out = rooted ? "/" : "";
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) out += Separator;
        out += parts[k];
    }
    if (out.empty()) return ".";
    return out;
}

std::string Join(std::initializer_list<std::string_view> elements) {
    std::string joined;
    bool any = false;
    for (std::string_view e : elements) {
        if (e.empty()) continue;
        if (any) joined += Separator;
        joined += e;
        any = true;
    }
    if (!any) return "";
    return Clean(joined);
}

std::string Dir(std::string_view p) {
    const size_t slash = p.rfind(Separator);
    if (slash == std::string_view::npos) return ".";
    // The slash stays in the cut so that "/a" gives "/"; empty text would clean to ".".
    return Clean(p.substr(0, slash + 1));
}

std::string Base(std::string_view p) {
    if (p.empty()) return ".";
    while (p.size() > 1 && p.back() == Separator) p.remove_suffix(1);
    if (p == "/") return "/";
    const size_t slash = p.rfind(Separator);
    return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

bool IsWithin(std::string_view base, std::string_view target) {
    std::string prefix = Clean(base);
    // With the separator, "/a" contains "/a/b" but not "/ab"; the root already ends in one.
    if (prefix.back() != Separator) prefix += Separator;
    return target.starts_with(prefix);
}

}  // namespace launcher::path
