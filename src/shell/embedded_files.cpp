/*
 * Finds embedded files by exact path, names their content type, and maps the page's request paths
 * onto the same table. The lookup is a binary search, so everything here depends on the build
 * writing the table in sorted order. ResolvePagePath builds on that lookup and falls back to
 * index.html for paths that look like routes. Callers get pointers into the table, not copies.
 */
#include "shell/embedded_files.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

namespace launcher::shell {

// Written by the build (embed.cmake) from the files it found.
namespace generated {
std::span<const EmbeddedFile> Files();
}  // namespace generated

std::span<const EmbeddedFile> EmbeddedFiles() { return generated::Files(); }

const EmbeddedFile* FindEmbeddedFile(std::string_view path) {
    const auto files = EmbeddedFiles();
    // Paths compare byte by byte and case counts, so the table must be sorted the same way; an
    // entry out of order could be missed.
    const auto it = std::lower_bound(files.begin(), files.end(), path,
                                     [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
    // The search stops at the first path not less than the wanted one, which may be a different
    // file.
    if (it == files.end() || it->path != path) return nullptr;
    return &*it;
}

std::string_view ContentType(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> types{{
        {".html", "text/html"},
        {".htm", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".ttf", "font/ttf"},
        {".otf", "font/otf"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".wasm", "application/wasm"},
        {".txt", "text/plain"},
    }};
    const auto slash = path.rfind('/');
    const auto base = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // The last dot decides: "app.js.map" yields ".map", and a dot in a folder name, as in
    // "v1.2/readme", does not count.
    const auto dot = base.rfind('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    std::string ext(base.substr(dot));
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    for (const auto& [e, type] : types) {
        if (e == ext) return type;
    }
    return "application/octet-stream";
}

const EmbeddedFile* ResolvePagePath(std::string_view requestPath) {
    std::string_view relative = requestPath;
    while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
    if (relative.empty()) return FindEmbeddedFile("index.html");
    // The updater travels inside the executable for the self-update, and the web-view loader
    // for the window, not for the page.
    if (!relative.starts_with("updater/") && !relative.starts_with("webview2/")) {
        if (const EmbeddedFile* file = FindEmbeddedFile(relative)) return file;
    }
    const auto slash = relative.rfind('/');
    const auto last = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
    // "/library/42" gets index.html, while "/assets/gone.js" gets null, so a missing script is not
    // answered with HTML.
    if (last.find('.') == std::string_view::npos) return FindEmbeddedFile("index.html");
    return nullptr;
}

}  // namespace launcher::shell
