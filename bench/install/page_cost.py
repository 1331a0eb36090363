#!/usr/bin/env python3
"""What the launcher's page costs while a download runs, without the download.

On a machine whose cores the server and the download already keep busy, every CPU-second the
window spends is taken from the download. This script tells that share apart: it opens the
launcher's window (as the install benchmark does, under Xvfb through WebKitWebDriver) and hands
its page the progress events of one large download, the way the shell does (batches 16 ms
apart, one run of counts per batch behind the application's record), but without any network.
It does that twice per round, in turns:
  - "listened": as "app-update-progress", which the status bar and the card follow and draw;
  - "unheard":  under a name no part of the page listens to, so only the bridge's scripts run.
Both times a listener of this script's own counts the events, as the install benchmark does.
It prints the CPU seconds of the web view's main thread, of its script compiler (JIT) thread,
and of the launcher's own process (which puts the drawn page on the screen), each the median
over the rounds. The count runs from the page's request for the application's record, which
the batches carry, until half a second after the last batch, when the bar's transition has
ended.

    python3 bench/install/page_cost.py --ca-dir build/bench-install/ca build/bench-install/src/main/launcher
"""
import argparse
import os
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import install_bench as bench  # noqa: E402

HZ = os.sysconf("SC_CLK_TCK")

# One download's events: `events` counts of 32 KiB, `per_batch` of them 16 ms apart, ending at
# the size; then the page is left half a second to finish its transitions.
REPLAY_SCRIPT = """
const done = arguments[arguments.length - 1];
(async () => {
  const app = await window.launcher.call('GetAppMetadata', '%(id)s');
  const name = '%(name)s', size = %(size)d, events = %(events)d, perBatch = %(per_batch)d;
  let count = 0, last = 0;
  const off = window.launcher.on(name, (record, received) => { count++; last = received; });
  let sent = 0;
  for (let given = 0; given < events;) {
    const counts = [];
    for (let i = 0; i < perBatch && given < events; i++, given++) {
      sent = given === events - 1 ? size : Math.min(size, sent + 32768);
      counts.push(sent, size);
    }
    window.launcher._receive('[' + JSON.stringify({ shared: 1, value: app }) + ',' +
                             JSON.stringify({ event: name, shared: 1, counts }) + ']');
    await new Promise((next) => setTimeout(next, 16));
  }
  await new Promise((next) => setTimeout(next, 500));
  off();
  return { count, last };
})().then(done, (e) => done({ error: String(e) }));
"""


def thread_seconds(pids):
    """CPU seconds so far per thread name, over the given processes."""
    seconds = {}
    for pid in pids:
        try:
            tasks = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in tasks:
            try:
                with open(f"/proc/{pid}/task/{tid}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            name = stat[stat.index("(") + 1:stat.rindex(")")]
            fields = stat.rsplit(")", 1)[1].split()
            seconds[name] = seconds.get(name, 0) + (int(fields[11]) + int(fields[12])) / HZ
    return seconds


def replay(driver, binary, work, round_, name, size, events, per_batch):
    try:
        _, pid, web, _ = bench.open_launcher(driver, binary, work, f"{round_}-{name}")
        before = thread_seconds(web), bench.cpu_seconds([pid])
        script = REPLAY_SCRIPT % {"id": bench.APP_ID, "name": name, "size": size, "events": events,
                                  "per_batch": per_batch}
        r = driver.execute(script, asynchronous=True)
        after = thread_seconds(web), bench.cpu_seconds([pid])
    finally:
        driver.end()
    if not isinstance(r, dict) or r.get("error") or r["count"] != events or r["last"] != size:
        raise SystemExit(f"the page did not receive every event: {r}")
    web_threads = {k: v - before[0].get(k, 0) for k, v in after[0].items()}
    main = sum(v for k, v in web_threads.items() if k.startswith("WebKitWebProces"))
    return {"main": main, "jit": web_threads.get("JITWorker", 0),
            "web": sum(web_threads.values()), "launcher": after[1] - before[1]}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("launcher", help="a launcher build with run.sh's settings")
    p.add_argument("--ca-dir", required=True, help="run.sh's authority folder (build/bench-install/ca)")
    p.add_argument("--port", type=int, default=int(os.environ.get("BENCH_PORT", 18463)))
    p.add_argument("--launcher-id", default="3f2c8a4e-1b7d-4c39-9e0f-5a6b7c8d9e0f")
    p.add_argument("--rounds", type=int, default=4)
    p.add_argument("--size", type=int, default=402300895, help="the download's size in bytes")
    p.add_argument("--per-batch", type=int, default=248, help="events per 16 ms batch")
    p.add_argument("--work", default="/tmp")
    a = p.parse_args()
    a.ca_dir = os.path.abspath(a.ca_dir)
    events = -(-a.size // 32768)

    data = os.path.join(os.path.dirname(a.ca_dir), "data")
    archives = sorted(f for f in os.listdir(data) if f.endswith(".zip")) if os.path.isdir(data) else []
    if not archives:
        raise SystemExit(f"no benchmark archive in {data}: run bench/install/run.sh once first")
    binary = os.path.abspath(a.launcher)
    work = tempfile.mkdtemp(prefix="page-cost-", dir=a.work)
    procs = []
    try:
        driver = bench.start_stage(procs, work, os.path.join(data, archives[0]), a.ca_dir, a.port, a.launcher_id)
        results = {"listened": [], "unheard": []}
        for round_ in range(a.rounds):
            order = [("listened", "app-update-progress"), ("unheard", "bench-unheard-progress")]
            if round_ % 2:
                order.reverse()
            for kind, name in order:
                results[kind].append(replay(driver, binary, work, round_, name, a.size, events, a.per_batch))
            print(f"round {round_ + 1}: " + "; ".join(
                f"{kind}: web {r[-1]['web']:.2f} (main {r[-1]['main']:.2f}, JIT {r[-1]['jit']:.2f}), "
                f"launcher {r[-1]['launcher']:.2f}" for kind, r in results.items()), flush=True)
        med = statistics.median
        print(f"\n{events} events in batches of {a.per_batch}, CPU seconds, medians of {a.rounds} rounds:")
        for kind, runs in results.items():
            print(f"  {kind:9} web view {med(r['web'] for r in runs):.2f} (main thread {med(r['main'] for r in runs):.2f}, "
                  f"JIT {med(r['jit'] for r in runs):.2f}), launcher process {med(r['launcher'] for r in runs):.2f}")
    finally:
        bench.stop_stage(procs, work)


if __name__ == "__main__":
    main()
