// The file tree compiled into the executable: the page's files (index.html and assets/), the
// two bridge scripts under bridge/, the updater program under updater/bin/, and on Windows the
// WebView2 loader under webview2/.
#pragma once

#include <span>
#include <string_view>

namespace launcher::shell {

struct EmbeddedFile {
    std::string_view path;  // relative, with "/" separators: "index.html", "assets/app.js"
    std::string_view data;  // the bytes, in read-only memory for the life of the process
};

// Every embedded file, sorted by path.
std::span<const EmbeddedFile> EmbeddedFiles();

// The file at exactly this relative path, or null.
const EmbeddedFile* FindEmbeddedFile(std::string_view path);

// Where the self-update finds the updater program inside the tree.
inline constexpr std::string_view UpdaterPath = "updater/bin/updater.exe";

// The Content-Type for a file, chosen by its extension; unknown ones are
// "application/octet-stream".
std::string_view ContentType(std::string_view path);

// The file that answers a request for this path of the page's origin ("/", "/library",
// "/assets/app.js"): the file itself when it exists; index.html when the last element has no
// "." (a route of the page's history); otherwise null. Files outside the page's own tree (the
// updater, the web-view loader) are never answered.
const EmbeddedFile* ResolvePagePath(std::string_view requestPath);

}  // namespace launcher::shell
