#!/usr/bin/env python3
"""The release build of a fresh checkout carries the real page.

Copies the repository's files (tracked ones and new ones not ignored, as they are in the
working tree) into an empty folder, so there is no frontend/dist and no node_modules, then:

1. configures it on a PATH without node and npm, which must fail and name the bootstrap
   script, since a launcher without its page must never be built;
2. configures and builds the launcher exactly as README.md's release section says, and checks
   that the executable embeds the page that the build made (its index.html, its scripts,
   style sheets and fonts, byte for byte), not anything else.

Exit status 0 when both hold, 1 with the reasons otherwise, 77 (skipped) when the sources are
not a git checkout.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

# The README's release example.
README_SETTINGS = [
    "-DCMAKE_BUILD_TYPE=Release",
    "-DLAUNCHER_BUILD_TESTS=OFF",
    "-DLAUNCHER_API_BASE_URL=https://api.example.org/v2",
    "-DLAUNCHER_ID=3f2c8a4e-1b7d-4c39-9e0f-5a6b7c8d9e0f",
]

# Programs that a machine without the page's tool chain lacks.
NODE_PROGRAMS = {"node", "nodejs", "npm", "npx", "corepack"}

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
    return condition


def copy_sources(source: Path, clone: Path):
    listing = subprocess.run(
        ["git", "-C", str(source), "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
        capture_output=True, check=False)
    if listing.returncode != 0:
        print(f"skipped: {source} is not a git checkout: {listing.stderr.decode(errors='replace')}")
        sys.exit(77)
    count = 0
    for name in sorted(set(listing.stdout.decode().split("\0"))):
        if not name:
            continue
        src = source / name
        if not src.exists() and not src.is_symlink():
            continue  # deleted in the working tree, not yet in git
        dst = clone / name
        dst.parent.mkdir(parents=True, exist_ok=True)
        if src.is_symlink():
            os.symlink(os.readlink(src), dst)
        else:
            shutil.copy2(src, dst)
        count += 1
    return count


def path_without_node(work: Path) -> str:
    """A folder of links to every program on PATH except node's, to stand for a machine
    that has the C++ tool chain but no node or npm."""
    farm = work / "bin-without-node"
    farm.mkdir()
    for folder in os.environ.get("PATH", "").split(os.pathsep):
        if not folder or not os.path.isdir(folder):
            continue
        for entry in os.scandir(folder):
            if entry.name in NODE_PROGRAMS or (farm / entry.name).exists():
                continue
            if os.access(entry.path, os.X_OK) and not entry.is_dir():
                os.symlink(entry.path, farm / entry.name)
    return str(farm)


def run(cmd, cwd=None, env=None, log=None):
    print("+", " ".join(cmd), flush=True)
    result = subprocess.run(cmd, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    text = result.stdout.decode(errors="replace")
    if log:
        log.write_text(text)
    return result.returncode, text


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True, type=Path)
    parser.add_argument("--work", required=True, type=Path)
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--generator", default="Ninja")
    args = parser.parse_args()

    work = args.work.resolve()
    shutil.rmtree(work, ignore_errors=True)
    clone = work / "src"
    clone.mkdir(parents=True)
    copied = copy_sources(args.source.resolve(), clone)
    print(f"copied {copied} files into {clone}")
    assert not (clone / "frontend" / "dist").exists(), "the copy must start without a built page"
    assert not (clone / "frontend" / "node_modules").exists(), "the copy must start without packages"

    env = dict(os.environ)
    # Packages come from npm's cache when it has them, as a second build on a machine would.
    env.setdefault("npm_config_prefer_offline", "true")
    env.setdefault("npm_config_audit", "false")
    env.setdefault("npm_config_fund", "false")

    # 1. Without node and npm the window's configure stops, and says how to get them.
    bare = dict(env, PATH=path_without_node(work))
    status, text = run([args.cmake, "-S", str(clone), "-B", str(work / "no-node"), "-G", args.generator]
                       + README_SETTINGS, env=bare, log=work / "no-node.log")
    if check(status != 0, "configuring without node and npm succeeded"):
        check("scripts/bootstrap.sh" in text, "the failed configure does not name scripts/bootstrap.sh:\n" + text[-3000:])
        check("npm" in text, "the failed configure does not say that npm is missing:\n" + text[-3000:])
    check(not (clone / "frontend" / "dist").exists(), "configuring without npm made a page")

    # 2. The README's release build.
    build = work / "release"
    status, text = run([args.cmake, "-S", str(clone), "-B", str(build), "-G", args.generator] + README_SETTINGS,
                       env=env, log=work / "configure.log")
    if not check(status == 0, "configuring the release build failed:\n" + text[-5000:]):
        return report()
    status, text = run([args.cmake, "--build", str(build), "--target", "launcher"], env=env, log=work / "build.log")
    if not check(status == 0, "building the release launcher failed:\n" + text[-8000:]):
        return report()

    dist = clone / "frontend" / "dist"
    index_file = dist / "index.html"
    if not check(index_file.is_file(), "the release build made no page in frontend/dist"):
        return report()
    index = index_file.read_bytes()
    # The built page: Vite's output, which loads a hashed bundle, not the source document
    # (which loads /src/main.js) and nothing written by hand.
    main_script = re.search(rb'<script type="module" crossorigin src="/assets/(index-[\w-]+\.js)"', index)
    check(main_script is not None, "the page's index.html loads no hashed module bundle:\n" + index.decode(errors="replace"))
    check(b"/src/main.js" not in index, "the embedded index.html is the page's source document, not its build")
    check(b'<div id="launcher"></div>' in index, "the page's index.html has no mount point")
    check(index.find(b"/bridge/launcher-bridge.js") < index.find(b"/bridge/launcher-events.js") < index.find(b"/assets/"),
          "the page's index.html does not load the two bridge scripts before its own script")
    if main_script:
        check((dist / "assets" / main_script.group(1).decode()).is_file(), "the bundle that index.html loads is missing")

    launcher = build / "src" / "main" / "launcher"
    if not check(launcher.is_file(), f"no launcher at {launcher}"):
        return report()
    binary = launcher.read_bytes()
    check(index in binary, "the launcher does not carry the built index.html")
    page_files = sorted(p for p in dist.rglob("*") if p.is_file())
    kinds = {p.suffix for p in page_files}
    check({".html", ".js", ".css", ".ttf", ".woff2"} <= kinds, f"the built page lacks a kind of file: {sorted(kinds)}")
    for page_file in page_files:
        check(page_file.read_bytes() in binary, f"the launcher does not carry {page_file.relative_to(dist)}")
    print(f"launcher: {len(binary)} bytes, carrying {len(page_files)} page files")
    return report(work)


def report(work=None):
    if failures:
        for failure in failures:
            print("FAILED:", failure)
        return 1
    if work:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
