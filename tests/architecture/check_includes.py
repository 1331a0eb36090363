#!/usr/bin/env python3
"""Checks the include lines of src/ and updater/ against the area map in ARCHITECTURE.md.

Each area may include its own headers and those of the areas its row names under "may use".
Operating-system headers and /proc belong to the platform area (and the window backend files); a
window toolkit's headers belong to its window backend file.
Prints every break of the map and exits 1 when there is one.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parents[2]

# Headers that reach the operating system directly.
SYSTEM_HEADERS = {
    "unistd.h", "fcntl.h", "dirent.h", "spawn.h", "poll.h", "signal.h", "netdb.h", "strings.h",
    "sys/stat.h", "sys/types.h", "sys/socket.h", "sys/wait.h", "sys/statvfs.h", "sys/statfs.h",
    "sys/vfs.h", "sys/mman.h", "sys/time.h", "sys/prctl.h", "netinet/in.h", "netinet/tcp.h",
    "arpa/inet.h", "filesystem", "windows.h", "winsock2.h", "ws2tcpip.h", "iphlpapi.h", "tlhelp32.h",
    "winhttp.h", "wincrypt.h", "bcrypt.h", "io.h", "shellapi.h", "shlobj.h", "shlwapi.h", "knownfolders.h",
}
# Files outside platform/ that may use them: the windows talk to their toolkits' own loops (GTK's,
# Win32's), and the Windows backends of the network seam talk to WinHTTP and CNG as the Linux
# ones talk to libcurl and OpenSSL.
SYSTEM_ALLOWED = {"src/shell/window_gtk.cpp", "src/shell/window_webview2.cpp", "src/shell/webview2_loader.cpp",
                  "src/net/client_winhttp.cpp", "src/net/sha256_bcrypt.cpp"}
# A window toolkit's headers belong to that toolkit's window backend alone: the window's
# portable part (shell/window.cpp) must build for every system.
TOOLKIT_PREFIXES = ("gtk/", "gdk/", "glib", "gio/", "webkit2/", "jsc/", "libsoup/", "WebView2", "wrl/")
TOOLKIT_ALLOWED = {"src/shell/window_gtk.cpp", "src/shell/window_webview2.cpp", "src/shell/webview2_loader.cpp"}


def read_map():
    text = (ROOT / "ARCHITECTURE.md").read_text()
    areas = {}
    for line in text.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) != 3 or cells[0] in ("area", "") or set(cells[0]) <= set("-"):
            continue
        uses = {u.strip() for u in cells[2].split(",") if u.strip()}
        areas[cells[0]] = uses
    return areas


def area_of(rel):
    parts = rel.parts
    if parts[0] == "updater":
        return "updater"
    if parts == ("src", "main.cpp"):
        return "main"
    return parts[1]


def main():
    areas = read_map()
    if not areas:
        print("ARCHITECTURE.md: no area table found")
        return 1
    unknown_uses = {u for uses in areas.values() for u in uses} - set(areas)
    problems = [f"ARCHITECTURE.md: unknown area {u!r} in a 'may use' column" for u in sorted(unknown_uses)]
    files = [p for d in ("src", "updater") for p in (ROOT / d).rglob("*") if p.suffix in (".h", ".cpp")]
    for path in sorted(files):
        rel = path.relative_to(ROOT)
        area = area_of(rel)
        if area not in areas:
            problems.append(f"{rel}: folder {area!r} is not an area of ARCHITECTURE.md")
            continue
        for number, line in enumerate(path.read_text().splitlines(), 1):
            quoted = re.match(r'\s*#\s*include\s+"([^"]+)"', line)
            angled = re.match(r"\s*#\s*include\s+<([^>]+)>", line)
            if quoted and "/" in quoted.group(1):
                target = quoted.group(1).split("/")[0]
                if target != area and target not in areas.get(area, set()):
                    problems.append(f"{rel}:{number}: {area} may not include {quoted.group(1)}")
            if area != "platform" and str(rel) not in SYSTEM_ALLOWED:
                if angled and angled.group(1) in SYSTEM_HEADERS:
                    problems.append(f"{rel}:{number}: <{angled.group(1)}> belongs behind platform/")
                if re.search(r'"/proc\b', line) and not line.lstrip().startswith("//"):
                    problems.append(f"{rel}:{number}: /proc belongs behind platform/")
            if str(rel) not in TOOLKIT_ALLOWED and angled and angled.group(1).startswith(TOOLKIT_PREFIXES):
                problems.append(f"{rel}:{number}: <{angled.group(1)}> belongs in a window backend file")
    for problem in problems:
        print(problem)
    print(f"{len(files)} files checked, {len(problems)} breaks of the area map")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
