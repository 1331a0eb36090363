#!/usr/bin/env python3
"""One application installed through the real launcher, measured beside curl, unzip and bsdtar.

An nginx HTTPS server on loopback serves the catalogue's three answers and one large archive
(many small files and some large ones, like a game). Each run:
  - curl downloads the archive (`curl -s -o`);
  - unzip and bsdtar each unpack it into a fresh folder;
  - the launcher, started in its window under Xvfb through WebKitWebDriver from a fresh folder,
    installs the application because its page asks it to (`InstallApp`, as the Install button
    does). A listener in the page records when each event arrives: the download lasts from the
    call to the last "app-update-progress" event, the extraction from "app-update-extracting"
    to "app-update-completed" (staging, moving into place and the version marker included).
The whole install lasts from the call to "app-update-completed"; it is held against curl's
download followed by bsdtar's extraction of the same archive in the same run. The runs are made
twice: on loopback at full speed, and with the archive on a link that nginx holds at --rate bytes
per second (limit_rate), where the extraction should hide behind the transfer.
Every progress event must arrive, in order, ending at the archive's size. Peak memory is the
largest resident set of each tool's process and of the launcher's own process (the web view's
processes apart), read from the kernel after the work; the launcher's peak is set back to its
resident figure just before the install (its idle figure), so that what it shows is the install's.
"""
import argparse
import hashlib
import json
import os
import random
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
import zipfile

APP_ID = "b3c4d5e6-0001-4000-8000-00000000be01"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_archive(path, large_files, large_size, small_files):
    """Large files half random, half repeated text (they compress to about half), and many
    small text files in a few hundred folders."""
    if os.path.exists(path):
        return
    content = path + ".content"
    shutil.rmtree(content, ignore_errors=True)
    rng = random.Random(7)
    block = 64 * 1024
    text = (b"The quick brown fox jumps over the lazy dog. " * 2000)[: block // 2]
    for i in range(large_files):
        folder = os.path.join(content, "data", f"pack{i % 10}")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, f"asset{i}.bin"), "wb") as f:
            for _ in range(large_size // block):
                f.write(rng.randbytes(block // 2))
                f.write(text)
    for i in range(small_files):
        folder = os.path.join(content, "scripts", f"group{i % 300}")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, f"script{i}.lua"), "w") as f:
            f.write(f"-- script {i}\n" + "local value = %d\nreturn value * 2\n" % i * rng.randint(20, 120))
    with open(os.path.join(content, "Bench.exe"), "wb") as f:
        f.write(b"MZ bench")
    subprocess.run(["zip", "-q", "-r", os.path.abspath(path) + ".part", "."], cwd=content, check=True)
    os.rename(path + ".part", path)
    shutil.rmtree(content)


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def write_catalogue(www, base, launcher_id, archive, digest, path="/files/bench.zip"):
    os.makedirs(os.path.join(www, "files"), exist_ok=True)
    served = os.path.join(www, "files", "bench.zip")
    if not os.path.exists(served):
        os.symlink(os.path.abspath(archive), served)
    size = os.path.getsize(archive)
    release = {
        "id": "b0000000-0000-4000-8000-00000000be01", "createdAt": "2026-12-01T10:00:00Z",
        "entityType": "release", "entityId": APP_ID, "version": "1.0.0", "name": "Bench 1.0.0",
        "archive": True,
        "files": {"entities": [{
            "id": "c0000000-0000-4000-8000-00000000be01", "createdAt": "2026-12-01T10:00:00Z",
            "type": "release-archive", "url": base + path, "mime": "application/zip",
            "size": size, "platform": "Win64", "hash": "sha256:" + digest}], "total": 1},
    }
    app = {"id": APP_ID, "createdAt": "2026-12-01T10:00:00Z", "entityType": "app", "public": True,
           "name": "Bench", "description": "A large archive.", "external": False,
           "releases": {"entities": [release], "total": 1}}
    launcher = {
        "id": launcher_id, "createdAt": "2026-01-10T09:00:00Z", "entityType": "launcher", "public": True,
        "name": "Bench Launcher",
        "releases": {"entities": [{
            "id": "0d1e2f30-4152-4637-8899-aabbccddeeff", "createdAt": "2026-11-02T16:20:00Z",
            "entityType": "release", "entityId": launcher_id, "version": "1.0.0", "name": "Bench Launcher 1.0",
            "archive": False,
            "files": {"entities": [{"id": "5a5b5c5d-0000-4000-8000-000000000100", "createdAt": "2026-11-02T16:20:00Z",
                                    "type": "launcher", "url": base + "/files/launcher-1.0.0", "size": 1,
                                    "platform": "Win64"}], "total": 1}}], "total": 1},
        "apps": {"entities": [app], "total": 1},
    }
    for name, data in (("launcher.json", launcher), ("apps.json", [app]), ("app.json", app)):
        with open(os.path.join(www, name), "w") as f:
            json.dump({"data": data, "status": "ok"}, f)


def start_nginx(work, www, ca_dir, port, launcher_id, rate):
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""
daemon off;
worker_processes 1;
{'user root;' if os.geteuid() == 0 else ''}
pid {work}/nginx.pid;
error_log {work}/nginx-error.log;
events {{ worker_connections 64; }}
http {{
  access_log off;
  sendfile on;
  client_body_temp_path {work}/nginx-tmp;
  proxy_temp_path {work}/nginx-tmp;
  fastcgi_temp_path {work}/nginx-tmp;
  uwsgi_temp_path {work}/nginx-tmp;
  scgi_temp_path {work}/nginx-tmp;
  server {{
    listen 127.0.0.1:{port} ssl;
    ssl_certificate {ca_dir}/server.pem;
    ssl_certificate_key {ca_dir}/server.key;
    root {www};
    default_type application/json;
    location = /v2/launchers/public/{launcher_id} {{ try_files /launcher.json =404; }}
    location = /v2/launchers/public/{launcher_id}/apps {{ try_files /apps.json =404; }}
    location = /v2/apps/public/{APP_ID} {{ try_files /app.json =404; }}
    location /files/ {{ default_type application/zip; }}
    # The same archive on a link held at `rate` bytes per second.
    location /slow/ {{ alias {www}/files/; default_type application/zip; limit_rate {rate}; }}
  }}
}}
""")
    os.makedirs(os.path.join(work, "nginx-tmp"), exist_ok=True)
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    proc = subprocess.Popen([nginx, "-p", work, "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return proc
        except OSError:
            time.sleep(0.1)
    raise SystemExit("nginx did not start: " + open(os.path.join(work, "nginx-error.log")).read())


def start_xvfb():
    read_end, write_end = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1600x900x24", "-nolisten", "tcp"],
                            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    while not number.endswith(b"\n"):
        c = os.read(read_end, 1)
        if not c:
            break
        number += c
    os.close(read_end)
    return proc, ":" + number.decode().strip()


def start_stage(procs, work, archive, ca_dir, port, launcher_id, rate):
    """What every run of a set shares: the catalogue on nginx, an X server and WebDriver.
    Appends their processes to procs (for stop_stage) and gives back the WebDriver client."""
    www = os.path.join(work, "www")
    os.makedirs(www)
    write_catalogue(www, f"https://127.0.0.1:{port}", launcher_id, archive, sha256(archive))
    procs.append(start_nginx(work, www, ca_dir, port, launcher_id, rate))
    xvfb, display = start_xvfb()
    procs.append(xvfb)
    env = dict(os.environ, DISPLAY=display, XDG_CACHE_HOME=f"{work}/cache", XDG_DATA_HOME=f"{work}/data",
               XDG_CONFIG_HOME=f"{work}/config")
    driver_port = free_port()
    procs.append(subprocess.Popen(["WebKitWebDriver", f"--port={driver_port}"], env=env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    driver = WebDriver(driver_port)
    for _ in range(100):
        if driver.ready():
            break
        time.sleep(0.1)
    return driver


def stop_stage(procs, work):
    for proc in reversed(procs):
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
    shutil.rmtree(work, ignore_errors=True)


def run_tool(args):
    """Wall seconds and peak resident KiB of one command (the peak from /usr/bin/time, which
    starts the command from a small process of its own)."""
    with tempfile.NamedTemporaryFile("r") as peak:
        start = time.monotonic()
        done = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", peak.name] + args,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        seconds = time.monotonic() - start
        if done.returncode != 0:
            raise SystemExit(f"{args[0]} failed: {done.stderr.decode()}")
        return seconds, int(peak.read().split()[-1])


class WebDriver:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None

    def request(self, method, path, body=None, timeout=900):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"null")
        except urllib.error.HTTPError as e:
            return json.loads(e.read() or b"null")

    def ready(self):
        try:
            return self.request("GET", "/status", timeout=2)["value"]["ready"]
        except Exception:
            return False

    def start(self, binary):
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": binary, "args": []}}}}
        reply = self.request("POST", "/session", caps)
        self.session = reply["value"]["sessionId"]
        self.request("POST", f"/session/{self.session}/timeouts", {"script": 900000, "pageLoad": 60000})

    def execute(self, script, asynchronous=False):
        kind = "async" if asynchronous else "sync"
        return self.request("POST", f"/session/{self.session}/execute/{kind}", {"script": script, "args": []})["value"]

    def end(self):
        if self.session:
            self.request("DELETE", f"/session/{self.session}")
            self.session = None


INSTALL_SCRIPT = """
const done = arguments[arguments.length - 1];
const r = { count: 0, last: 0, total: 0, back: false, records: true };
const offs = [];
const finish = (extra) => { offs.forEach((off) => off()); done(Object.assign(r, extra)); };
offs.push(window.launcher.on('app-update-progress', (app, current, total) => {
  const now = performance.now();
  if (r.count === 0) r.first = now;
  if (current < r.last) r.back = true;
  if (!app || app.id !== '%(id)s') r.records = false;
  r.last = current; r.total = total; r.count++; r.lastAt = now;
}));
offs.push(window.launcher.on('app-update-extracting', () => { r.extracting = performance.now(); }));
offs.push(window.launcher.on('app-update-completed', (app, error) => finish({ completed: performance.now(), error: error || null })));
offs.push(window.launcher.on('app-update-failed', (app, error) => finish({ error: String(error) })));
r.start = performance.now();
window.launcher.call('InstallApp', '%(id)s').catch((e) => finish({ error: e.message }));
""" % {"id": APP_ID}


def launcher_pid(binary):
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{entry}/exe") == binary:
                return int(entry)
        except OSError:
            continue
    return None


def cpu_seconds(pids):
    """User and system CPU seconds the processes have used so far."""
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total / os.sysconf("SC_CLK_TCK")


def children(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                        found.append(int(entry))
            except OSError:
                pass
    return found


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def peak_kib(pid):
    return status_kib(pid, "VmHWM")


def reset_peak(pid):
    """Sets the process's peak resident figure back to what it holds now (Linux 4.0 and later),
    so that the peak read after the install is the install's own, and gives back that figure."""
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")
    return status_kib(pid, "VmRSS")


def open_launcher(driver, source_binary, work, run):
    """Starts a copy of the launcher from a fresh folder (as a player's first start, version
    1.0.0 recorded beside it), waits until its library lists the application and its window has
    settled, and gives back the folder, the launcher's process and its web view's processes."""
    home = os.path.join(work, f"launcher-{run}")
    shutil.rmtree(home, ignore_errors=True)
    os.makedirs(home)
    binary = os.path.join(home, "launcher")
    shutil.copy(source_binary, binary)
    with open(os.path.join(home, ".version"), "wb") as f:
        f.write((1).to_bytes(4, "little") + (0).to_bytes(4, "little") + (0).to_bytes(4, "little"))
    driver.start(binary)
    deadline = time.monotonic() + 120
    while True:
        # The library lists the application once the catalogue has answered.
        shown = driver.execute("return typeof window.launcher === 'object' && location.hash.indexOf('app') < 0 &&"
                               " !!document.body && document.body.innerText.includes('Bench')")
        if shown is True:
            break
        if time.monotonic() > deadline:
            text = driver.execute("return document.body ? document.body.innerText : ''")
            log = open(os.path.join(home, "launcher.log"), errors="replace").read()[-3000:] \
                if os.path.exists(os.path.join(home, "launcher.log")) else "(no log)"
            raise SystemExit(f"the launcher's library did not show the application ({shown})\npage: {text}\nlog: {log}")
        time.sleep(0.2)
    pid = launcher_pid(binary)
    web = children(pid)
    # Right after start the web view spends a few CPU-seconds compiling the rasteriser's
    # shaders. A player clicks Install after looking at the library, so the work begins once
    # the window has settled: half a second in which its web processes stay idle.
    shown_at = time.monotonic()
    while time.monotonic() - shown_at < 60:
        busy_before = cpu_seconds(web)
        time.sleep(0.5)
        if cpu_seconds(web) - busy_before <= 0.02:
            break
    return home, pid, web, time.monotonic() - shown_at


def run_launcher(driver, source_binary, work, run):
    try:
        home, pid, web, settle = open_launcher(driver, source_binary, work, run)
        # What the window costs while nothing happens, for comparison.
        idle_before = cpu_seconds(web)
        if os.environ.get("BENCH_PERF"):
            subprocess.run(["perf", "record", "-q", "-g", "-o", os.environ["BENCH_PERF"], "-p",
                            ",".join(str(p) for p in web), "--", "sleep", "2"], stderr=subprocess.DEVNULL)
        else:
            time.sleep(2)
        idle = (cpu_seconds(web) - idle_before) / 2
        before = reset_peak(pid)
        cpu_before = cpu_seconds([pid]), cpu_seconds(web)
        perf = None
        if os.environ.get("BENCH_PERF_INSTALL"):
            # BENCH_PERF_SYSTEM=1 records every process of the machine (the web view's, the X
            # server's and nginx's too), to see where the cores go during the install.
            target = ["-a"] if os.environ.get("BENCH_PERF_SYSTEM") else ["-p", str(pid)]
            perf = subprocess.Popen(["perf", "record", "-q", "-g", "-o", os.environ["BENCH_PERF_INSTALL"], *target],
                                    stderr=subprocess.DEVNULL)
            time.sleep(0.5)
        r = driver.execute(INSTALL_SCRIPT, asynchronous=True)
        if perf:
            perf.send_signal(2)
            perf.wait()
        peak = peak_kib(pid)
        cpu = cpu_seconds([pid]) - cpu_before[0], cpu_seconds(web) - cpu_before[1]
    finally:
        driver.end()
    if r.get("error"):
        raise SystemExit("the install failed: " + r["error"])
    installed = os.path.join(home, "apps", APP_ID)
    if not os.path.exists(os.path.join(installed, "Bench.exe")):
        raise SystemExit("the installed application is not there")
    shutil.rmtree(home)
    return {
        "download": (r["lastAt"] - r["start"]) / 1000,
        "firstByte": (r["first"] - r["start"]) / 1000,
        "check": (r["extracting"] - r["lastAt"]) / 1000,
        "extract": (r["completed"] - r["extracting"]) / 1000,
        "whole": (r["completed"] - r["start"]) / 1000,
        "events": r["count"], "last": r["last"], "total": r["total"], "back": r["back"], "records": r["records"],
        "peak": peak, "before": before, "cpu": cpu[0], "web_cpu": cpu[1], "idle": idle, "settle": settle,
    }


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--launcher", required=True)
    p.add_argument("--ca-dir", required=True)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--launcher-id", required=True)
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--download-routine", help="the download routine alone (bench/transfer's download_bench), "
                   "to tell the routine's cost from the window's")
    p.add_argument("--work", default="/tmp")
    p.add_argument("--rate", type=int, default=int(os.environ.get("BENCH_RATE", 50_000_000)),
                   help="bytes per second of the held link's phase (nginx limit_rate); 0 leaves it out")
    p.add_argument("--large-files", type=int, default=int(os.environ.get("BENCH_LARGE_FILES", 150)))
    p.add_argument("--large-size", type=int, default=int(os.environ.get("BENCH_LARGE_SIZE", 5 << 20)))
    p.add_argument("--small-files", type=int, default=int(os.environ.get("BENCH_SMALL_FILES", 20000)))
    a = p.parse_args()

    data = os.path.join(os.path.dirname(os.path.abspath(a.ca_dir)), "data")
    os.makedirs(data, exist_ok=True)
    archive = os.path.join(data, f"bench-{a.large_files}x{a.large_size}-{a.small_files}.zip")
    print(f"archive: making {archive} (once)" if not os.path.exists(archive) else f"archive: {archive}", flush=True)
    make_archive(archive, a.large_files, a.large_size, a.small_files)
    size = os.path.getsize(archive)
    with zipfile.ZipFile(archive) as z:
        entries = z.infolist()
        unpacked = sum(e.file_size for e in entries)
    print(f"archive: {size / 1e6:.0f} MB, {len(entries)} entries, {unpacked / 1e6:.0f} MB unpacked", flush=True)

    work = tempfile.mkdtemp(prefix="install-bench-", dir=a.work)
    base = f"https://127.0.0.1:{a.port}"
    procs = []
    try:
        driver = start_stage(procs, work, archive, a.ca_dir, a.port, a.launcher_id, a.rate)
        digest = sha256(archive)
        phases = [("loopback at full speed", "/files/bench.zip")]
        if a.rate > 0:
            phases.append((f"a link held at {a.rate / 1e6:.0f} MB/s", "/slow/bench.zip"))
        for phase, path in phases:
            write_catalogue(os.path.join(work, "www"), base, a.launcher_id, archive, digest, path)
            print(f"\n== {phase}", flush=True)
            run_phase(a, driver, work, base + path, archive, size, entries, unpacked, phase == phases[0][0])
    finally:
        stop_stage(procs, work)


def run_phase(a, driver, work, url, archive, size, entries, unpacked, full):
    results = {k: [] for k in ("curl", "unzip", "bsdtar", "launcher", "routine")}
    for run in range(a.runs):
        out = os.path.join(work, "curl.zip")
        results["curl"].append(run_tool(["curl", "-s", "--cacert", f"{a.ca_dir}/ca.pem", "-o", out, url]))
        if os.path.getsize(out) != size:
            raise SystemExit("curl's download is incomplete")
        os.remove(out)
        if a.download_routine and full:
            results["routine"].append(run_tool([a.download_routine, url, out, f"{a.ca_dir}/ca.pem"]))
            os.remove(out)
        for tool, args in (("unzip", ["unzip", "-q", "-o", archive, "-d"]), ("bsdtar", ["bsdtar", "-xf", archive, "-C"])):
            dest = os.path.join(work, tool)
            os.makedirs(dest)
            subprocess.run(["sync"])
            results[tool].append(run_tool(args + [dest]))
            shutil.rmtree(dest)
        subprocess.run(["sync"])
        r = run_launcher(driver, os.path.abspath(a.launcher), work, run)
        if r["back"] or r["last"] != size or r["total"] != size or not r["records"]:
            raise SystemExit(f"progress events incomplete or out of order: {r}")
        results["launcher"].append(r)
        subprocess.run(["sync"])
        print(f"run {run + 1}: curl {results['curl'][-1][0]:.2f} s, unzip {results['unzip'][-1][0]:.2f} s, "
              f"bsdtar {results['bsdtar'][-1][0]:.2f} s; launcher whole install {r['whole']:.2f} s: download {r['download']:.2f} s "
              f"({r['events']} events, first after {r['firstByte']:.2f} s), digest {r['check']:.2f} s, extraction {r['extract']:.2f} s; "
              f"CPU seconds: launcher {r['cpu']:.2f}, its web processes {r['web_cpu']:.2f} "
              f"(idle: {r['idle']:.2f} per second, settled {r['settle']:.1f} s after the library showed)", flush=True)

    med = statistics.median
    curl_s = med(s for s, _ in results["curl"])
    unzip_s = med(s for s, _ in results["unzip"])
    bsdtar_s = med(s for s, _ in results["bsdtar"])
    ours = results["launcher"]
    dl_s = med(r["download"] for r in ours)
    ex_s = med(r["extract"] for r in ours)
    whole_s = med(r["whole"] for r in ours)
    tools_s = med(c + b for (c, _), (b, _) in zip(results["curl"], results["bsdtar"]))
    mb = size / 1e6
    print()
    print(f"medians of {a.runs} runs, {mb:.0f} MB archive of {len(entries)} entries ({unpacked / 1e6:.0f} MB unpacked)")
    print(f"  whole install (the page's call to \"app-update-completed\"): launcher {whole_s:.2f} s, "
          f"curl -o then bsdtar -xf {tools_s:.2f} s, curl alone {curl_s:.2f} s")
    if full:
        print(f"              time ratio launcher/(curl then bsdtar) = {whole_s / tools_s:.2f}  (goal <= 0.7)")
    else:
        print(f"              time ratio launcher/curl = {whole_s / curl_s:.2f}  (goal <= 1.1), "
              f"launcher/(curl then bsdtar) = {whole_s / tools_s:.2f}")
    print(f"  download:   launcher {dl_s:.2f} s ({mb / dl_s:.0f} MB/s), curl {curl_s:.2f} s ({mb / curl_s:.0f} MB/s)")
    print(f"              throughput ratio launcher/curl = {curl_s / dl_s:.2f}  (goal >= 1.0)")
    # Curl's own time moves from run to run on a small machine; each run's pair (curl, then
    # the launcher a few seconds later) shows how far the ratio moves with it.
    paired = sorted(c / r["download"] for (c, _), r in zip(results["curl"], ours))
    print(f"              run by run: {', '.join(f'{x:.2f}' for x in paired)}")
    if results["routine"]:
        routine_s = med(s for s, _ in results["routine"])
        print(f"              the download routine alone (no window): {routine_s:.2f} s, "
              f"throughput ratio routine/curl = {curl_s / routine_s:.2f}")
    print(f"              progress events per install: {med(r['events'] for r in ours):.0f}, all in order, last = size")
    print(f"  digest:     {med(r['check'] for r in ours):.2f} s from the last progress event to \"app-update-extracting\" "
          f"(the digest is computed as the bytes arrive)")
    print(f"  extraction: launcher {ex_s:.2f} s after the download (what the stream left), unzip {unzip_s:.2f} s, "
          f"bsdtar {bsdtar_s:.2f} s")
    print(f"              time ratio launcher/bsdtar = {ex_s / bsdtar_s:.2f}, launcher/unzip = {ex_s / unzip_s:.2f}")
    peak, before = med(r['peak'] for r in ours), med(r['before'] for r in ours)
    print(f"  peak memory (KiB): launcher process {peak:.0f} (before the install {before:.0f}: "
          f"{(peak - before) / 1024:.1f} MiB above, goal <= 16), curl {med(k for _, k in results['curl']):.0f}, "
          f"unzip {med(k for _, k in results['unzip']):.0f}, bsdtar {med(k for _, k in results['bsdtar']):.0f}")


if __name__ == "__main__":
    sys.exit(main())
