#!/usr/bin/env python3
"""Two or more launcher builds, installing in turns beside curl, through the real window.

The whole-install benchmark (run.sh) starts its server, X server and WebDriver afresh for
each set, and curl's own time moves by a tenth of a second between sets on a small machine.
To tell whether a change helps, this script keeps one nginx, one Xvfb and one WebDriver and
lets curl and each build download in turns, round after round (the builds' order swapped
every other round), then prints each build's median download and extraction beside curl's
median download from the same rounds.

The builds must carry the bench build's settings (run.sh's catalogue address, launcher id and
throw-away authority), which run.sh leaves in build/bench-install. Copy a build's
src/main/launcher aside before changing the code, rebuild, and compare the two:

    python3 bench/install/compare.py --ca-dir build/bench-install/ca --rounds 6 \\
        /path/to/before/launcher build/bench-install/src/main/launcher
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import install_bench as bench  # noqa: E402


def main():
    p = argparse.ArgumentParser()
    p.add_argument("launchers", nargs="+", help="launcher builds to compare")
    p.add_argument("--ca-dir", required=True, help="run.sh's authority folder (build/bench-install/ca)")
    p.add_argument("--port", type=int, default=int(os.environ.get("BENCH_PORT", 18463)))
    p.add_argument("--launcher-id", default="3f2c8a4e-1b7d-4c39-9e0f-5a6b7c8d9e0f")
    p.add_argument("--rounds", type=int, default=6)
    p.add_argument("--work", default="/tmp")
    a = p.parse_args()
    a.ca_dir = os.path.abspath(a.ca_dir)

    data = os.path.join(os.path.dirname(a.ca_dir), "data")
    archives = sorted(f for f in os.listdir(data) if f.endswith(".zip")) if os.path.isdir(data) else []
    if not archives:
        raise SystemExit(f"no benchmark archive in {data}: run bench/install/run.sh once first")
    archive = os.path.join(data, archives[0])
    size = os.path.getsize(archive)
    launchers = [os.path.abspath(path) for path in a.launchers]

    work = tempfile.mkdtemp(prefix="install-compare-", dir=a.work)
    procs = []
    try:
        driver = bench.start_stage(procs, work, archive, a.ca_dir, a.port, a.launcher_id)

        url = f"https://127.0.0.1:{a.port}/files/bench.zip"
        curl = []
        results = {path: [] for path in launchers}
        for round_ in range(a.rounds):
            out = os.path.join(work, "curl.zip")
            curl.append(bench.run_tool(["curl", "-s", "--cacert", f"{a.ca_dir}/ca.pem", "-o", out, url])[0])
            os.remove(out)
            order = launchers if round_ % 2 == 0 else list(reversed(launchers))
            for i, path in enumerate(order):
                subprocess.run(["sync"])
                r = bench.run_launcher(driver, path, work, f"{round_}-{i}")
                if r["back"] or r["last"] != size or r["total"] != size or not r["records"]:
                    raise SystemExit(f"progress events incomplete or out of order: {r}")
                results[path].append(r)
            print(f"round {round_ + 1}: curl {curl[-1]:.2f} s; " +
                  "; ".join(f"{n + 1}: download {results[p][-1]['download']:.2f} s, {results[p][-1]['events']} events"
                            for n, p in enumerate(launchers)), flush=True)

        curl_s = statistics.median(curl)
        print(f"\nmedians of {a.rounds} rounds; curl downloads in {curl_s:.3f} s")
        for n, path in enumerate(launchers):
            runs = results[path]
            download = statistics.median(r["download"] for r in runs)
            extract = statistics.median(r["extract"] for r in runs)
            print(f"  {n + 1}: {path}\n     download {download:.3f} s, throughput ratio launcher/curl = "
                  f"{curl_s / download:.2f}; extraction {extract:.2f} s; "
                  f"web processes {statistics.median(r['web_cpu'] for r in runs):.2f} CPU-s")
            # Each round's curl beside this build's download in the same round.
            paired = sorted(c / r["download"] for c, r in zip(curl, runs))
            print(f"     round by round: {', '.join(f'{x:.2f}' for x in paired)}")
    finally:
        bench.stop_stage(procs, work)


if __name__ == "__main__":
    main()
