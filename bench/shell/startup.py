#!/usr/bin/env python3
"""Cold start of the launcher's window to its page's first load-finished, against WebKitGTK's
MiniBrowser opening the same page from a local file, both on one private Xvfb in the same run.

The launcher side is shell_bench_app (the real shell and embedded page), which prints "loaded"
when the view first reports load-finished. MiniBrowser gets a copy of the same built page whose
absolute paths are made relative (file:// has no site root) and which, at its load event, sends
one request to a loopback listener of this script. Each run starts with fresh XDG folders, so
neither side finds caches of an earlier run. Resident memory is read at that moment for the
process and everything it started (web and network processes): RSS, and PSS, which shares
libraries fairly between the processes.
"""
import argparse
import http.server
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time


def start_xvfb():
    read_end, write_end = os.pipe()
    proc = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1600x900x24", "-nolisten", "tcp"],
        pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    while not number.endswith(b"\n"):
        c = os.read(read_end, 1)
        if not c:
            break
        number += c
    os.close(read_end)
    if not number.strip():
        raise SystemExit("Xvfb did not start")
    return proc, ":" + number.decode().strip()


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo.extend(children.get(p, []))
    return found


def memory_kib(pid):
    rss = pss = 0
    names = []
    for p in descendants(pid):
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Rss:"):
                        rss += int(line.split()[1])
                    elif line.startswith("Pss:"):
                        pss += int(line.split()[1])
            with open(f"/proc/{p}/comm") as f:
                names.append(f.read().strip())
        except OSError:
            continue
    return rss, pss, names


def end(proc):
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait()


def prepare_page(dist, bridge_dir, dest, port):
    shutil.copytree(dist, dest)
    os.makedirs(os.path.join(dest, "bridge"), exist_ok=True)
    for name in ("launcher-bridge.js", "launcher-events.js"):
        shutil.copy(os.path.join(bridge_dir, name), os.path.join(dest, "bridge", name))
    for root, _, files in os.walk(dest):
        for name in files:
            path = os.path.join(root, name)
            if not name.endswith((".html", ".css", ".js")):
                continue
            with open(path, encoding="utf-8") as f:
                text = f.read()
            if name.endswith(".html"):
                text = re.sub(r'(src|href)="/', r'\1="./', text)
                beacon = ("<script>addEventListener('load', () => fetch('http://127.0.0.1:%d/loaded', "
                          "{ mode: 'no-cors' }).catch(() => {}))</script>" % port)
                text = text.replace("</head>", beacon + "\n  </head>", 1)
            elif name.endswith(".css"):
                text = text.replace("url(/", "url(../")
            else:
                # The bundle's preload helper puts the site root before each chunk's path.
                text = text.replace("`/`+", "`./`+").replace('"/"+', '"./"+')
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
    return os.path.join(dest, "index.html")


class Beacon(http.server.BaseHTTPRequestHandler):
    arrived = threading.Event()

    def do_GET(self):
        Beacon.arrived.set()
        self.send_response(204)
        self.send_header("Access-Control-Allow-Origin", "*")
        self.end_headers()

    def log_message(self, *args):
        pass


def fresh_env(display, scratch):
    env = dict(os.environ, DISPLAY=display)
    for var in ("XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"):
        env[var] = tempfile.mkdtemp(dir=scratch)
    env.pop("WEBKIT_INSPECTOR_SERVER", None)
    return env


def screenshot(env, path):
    if path and shutil.which("import"):
        # Let the first paint after the load land before the picture is taken.
        time.sleep(2)
        subprocess.run(["import", "-window", "root", path], env=env, check=False)


def run_launcher(binary, env, shot=None):
    start = time.monotonic()
    proc = subprocess.Popen([binary], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    try:
        line = proc.stdout.readline()
        elapsed = time.monotonic() - start
        if line.strip() != b"loaded":
            raise SystemExit("the launcher window did not report its load")
        mem = memory_kib(proc.pid)
        screenshot(env, shot)
        return elapsed, mem
    finally:
        end(proc)


def run_minibrowser(binary, page, env, timeout, shot=None):
    Beacon.arrived.clear()
    start = time.monotonic()
    proc = subprocess.Popen([binary, "--private", "--allow-file-access-from-file-urls=true", "file://" + page],
                            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        if not Beacon.arrived.wait(timeout):
            raise SystemExit("MiniBrowser did not report its load")
        elapsed = time.monotonic() - start
        mem = memory_kib(proc.pid)
        screenshot(env, shot)
        return elapsed, mem
    finally:
        end(proc)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--launcher", required=True)
    ap.add_argument("--minibrowser", required=True)
    ap.add_argument("--dist", required=True)
    ap.add_argument("--bridge-dir", required=True)
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--timeout", type=float, default=60)
    ap.add_argument("--screenshots", help="folder for one picture of each window after the warm-up")
    args = ap.parse_args()

    scratch = tempfile.mkdtemp(prefix="shell-bench-")
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Beacon)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    xvfb, display = start_xvfb()
    try:
        page = prepare_page(args.dist, args.bridge_dir, os.path.join(scratch, "page"), server.server_address[1])
        launcher_times, mini_times, launcher_mem, mini_mem = [], [], [], []
        # One warm-up of each loads the libraries into the page cache for both alike.
        shots = args.screenshots
        run_launcher(args.launcher, fresh_env(display, scratch), shots and os.path.join(shots, "launcher.png"))
        run_minibrowser(args.minibrowser, page, fresh_env(display, scratch), args.timeout,
                        shots and os.path.join(shots, "minibrowser.png"))
        for _ in range(args.runs):
            t, m = run_launcher(args.launcher, fresh_env(display, scratch))
            launcher_times.append(t)
            launcher_mem.append(m)
            t, m = run_minibrowser(args.minibrowser, page, fresh_env(display, scratch), args.timeout)
            mini_times.append(t)
            mini_mem.append(m)
    finally:
        xvfb.terminate()
        xvfb.wait()
        server.shutdown()
        shutil.rmtree(scratch, ignore_errors=True)

    lt, mt = statistics.median(launcher_times), statistics.median(mini_times)
    lr = statistics.median(m[0] for m in launcher_mem) / 1024
    lp = statistics.median(m[1] for m in launcher_mem) / 1024
    mr = statistics.median(m[0] for m in mini_mem) / 1024
    mp = statistics.median(m[1] for m in mini_mem) / 1024
    print(f"runs: {args.runs} each, alternating, after one warm-up each")
    print(f"launcher window   start to load-finished: median {lt * 1000:7.1f} ms  "
          f"(min {min(launcher_times) * 1000:.1f}, max {max(launcher_times) * 1000:.1f})")
    print(f"MiniBrowser file  start to load event:    median {mt * 1000:7.1f} ms  "
          f"(min {min(mini_times) * 1000:.1f}, max {max(mini_times) * 1000:.1f})")
    print(f"start-up ratio launcher / MiniBrowser: {lt / mt:.2f} (goal: at most 1.2)")
    print(f"memory at load, all processes: launcher RSS {lr:.1f} MiB, PSS {lp:.1f} MiB "
          f"({', '.join(launcher_mem[0][2])})")
    print(f"                               MiniBrowser RSS {mr:.1f} MiB, PSS {mp:.1f} MiB "
          f"({', '.join(mini_mem[0][2])})")
    print(f"memory ratio launcher / MiniBrowser: RSS {lr / mr:.2f}, PSS {lp / mp:.2f}")


if __name__ == "__main__":
    main()
