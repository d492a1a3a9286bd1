#!/usr/bin/env python3
"""Start-up of DeskFleet against KRDC with 0, 10,000 and 100,000 servers in 200 folders.

Each start is timed by startup_timer (X DAMAGE): from exec to the first repaint that
shows rows in the list area, and to "settled" (the last repaint before QUIET ms
without one), with the resident memory of the main process and of its whole process
tree at that moment. Everything runs in a private network namespace where only
loopback exists (the servers at 127.x.y.z answer the program's pings there), on a
private Xvfb display and a private D-Bus session bus without service activation.

Each program first starts once with an empty list to write its configuration and
caches (a returning user); every measured start begins from a copy of that. One
discarded pass, then RUNS passes, each starting every program at every size in turn
(interleaved, so a change in the machine's load hits both sides). Figures are medians.

Then PROBE_RUNS starts of DeskFleet at the largest size are followed until the main
process's CPU rate has been steady for 20 s:
  probe_cpu_100k_s  main-process CPU seconds from the first rows to the end of the probe
                    start (the moment the GUI thread's CPU rate falls to its steady level);
  ping_core_100k    the main process's steady share of one core (the last 20 s).

The last line is RESULT with the ratios; the targets are printed beside the figures.
"""
import argparse
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import gendata  # noqa: E402

NETNS_MARK = "BENCH_STARTUP_NETNS"
DF_AREA = "0.003,0.07,0.26,0.94"  # the tree, left of the tabs, below the tool bar
TARGETS = [("rows_10k/krdc", 0.8), ("settled_10k/krdc", 1.0), ("rss_10k/krdc", 1.0),
           ("rss_tree_10k/krdc", 1.2), ("rows_100k/rows_10k", 10.0)]
PROBE_TARGETS = [("probe_cpu_100k_s", 2.0), ("ping_core_100k", 0.1)]

DBUS_CONF = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<!-- No service directories: nothing is started on demand outside the work folder. -->
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir={dir}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def log(*a):
    print(*a, file=sys.stderr, flush=True)


def parse_args():
    build = os.path.dirname(HERE)
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--deskfleet", default=os.environ.get("DESKFLEET"), help="the program (env DESKFLEET)")
    p.add_argument("--deskfleet-db", default=os.environ.get("DESKFLEET_DB"), help="its tool, makes the databases (env DESKFLEET_DB)")
    p.add_argument("--timer", default=os.environ.get("BENCH_STARTUP_TIMER"), help="startup_timer (env BENCH_STARTUP_TIMER)")
    p.add_argument("--krdc", default="krdc")
    p.add_argument("--work", default=os.environ.get("BENCH_STARTUP_WORK"),
                   help="work folder (databases are kept there between runs; default: a new temporary folder)")
    p.add_argument("--quick", action="store_true", help="one pass, no discarded pass, one shorter probe run")
    p.add_argument("--runs", type=int, help="measured passes (default 5; --quick: 1)")
    p.add_argument("--probe-runs", type=int, help="starts followed until steady (default 3; --quick: 1)")
    p.add_argument("--sizes", default="0,10000,100000", help="DeskFleet's sizes")
    p.add_argument("--krdc-sizes", default="0,10000",
                   help="KRDC's sizes (100000 takes it about 2 minutes a start)")
    p.add_argument("--quiet-ms", type=int, default=2000)
    p.add_argument("--timeout-s", type=int, default=180)
    p.add_argument("--icmp", choices=["dgram", "raw"], default="dgram",
                   help="dgram: unprivileged ICMP sockets allowed, as on desktop systems; raw: left as the host has it")
    a = p.parse_args()
    if a.runs is None:
        a.runs = 1 if a.quick else 5
    if a.probe_runs is None:
        a.probe_runs = 1 if a.quick else 3
    a.sizes = [int(x) for x in a.sizes.split(",") if x]
    a.krdc_sizes = [int(x) for x in a.krdc_sizes.split(",") if x]
    for name in ("deskfleet", "deskfleet_db", "timer"):
        v = getattr(a, name)
        if not v or not os.access(v, os.X_OK):
            p.error(f"--{name.replace('_', '-')}: not an executable: {v}")
        setattr(a, name, os.path.abspath(v))
    if a.krdc_sizes and not shutil.which(a.krdc):
        p.error(f"{a.krdc} is not installed (scripts/install-krdc.sh)")
    return a


# ---------------------------------------------------------------- the private session

def enter_netns():
    """Re-runs this program in a new network namespace of its own, where only loopback exists."""
    if os.environ.get(NETNS_MARK) == "1":
        return
    env = dict(os.environ, **{NETNS_MARK: "1"})
    os.execvpe("unshare", ["unshare", "-n", sys.executable, os.path.abspath(__file__)] + sys.argv[1:], env)


def setup_loopback(icmp):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    routes = subprocess.run(["ip", "-4", "route", "show", "table", "local"], check=True,
                            capture_output=True, text=True).stdout
    if "127.0.0.0/8 dev lo" not in routes:
        sys.exit("bench_startup: 127.0.0.0/8 is not on lo in the namespace")
    if icmp == "dgram":
        with open("/proc/sys/net/ipv4/ping_group_range", "w") as f:
            f.write("0 2147483647\n")


class Session:
    """Private Xvfb display and D-Bus session bus, stopped by their ids at the end."""

    def __init__(self, work):
        self.work = work
        self.pids = []

    def __enter__(self):
        r, w = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
                                 "-noreset"], pass_fds=(w,), stdout=subprocess.DEVNULL,
                                stderr=open(os.path.join(self.work, "xvfb.log"), "w"))
        os.close(w)
        self.pids.append(xvfb.pid)
        self.xvfb = xvfb
        with os.fdopen(r) as f:
            display = f.readline().strip()
        if not display:
            sys.exit("bench_startup: Xvfb did not start (xvfb.log)")
        self.display = ":" + display
        ddir = os.path.join(self.work, "dbus")
        os.makedirs(ddir, exist_ok=True)
        conf = os.path.join(ddir, "session.conf")
        with open(conf, "w") as f:
            f.write(DBUS_CONF.format(dir=ddir))
        out = subprocess.run(["dbus-daemon", f"--config-file={conf}", "--fork", "--print-address=1", "--print-pid=1",
                              "--nosyslog"], check=True, capture_output=True, text=True).stdout.split("\n")
        self.bus = out[0].strip()
        self.pids.append(int(out[1]))
        return self

    def __exit__(self, *exc):
        for pid in reversed(self.pids):
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        self.xvfb.wait(timeout=10)
        # Whatever a program left behind (helpers that outlived it) lives in this
        # namespace, which only this benchmark uses.
        mine = os.readlink("/proc/self/ns/net")
        for d in os.listdir("/proc"):
            if d.isdigit() and int(d) != os.getpid():
                try:
                    if os.readlink(f"/proc/{d}/ns/net") == mine:
                        os.kill(int(d), signal.SIGKILL)
                except OSError:
                    pass


# ---------------------------------------------------------------- one start

class Bench:
    def __init__(self, a, session):
        self.a = a
        self.s = session
        self.work = session.work
        self.data = os.path.join(self.work, "data")
        self.results = []  # dicts, one per measured start

    def gen_data(self):
        os.makedirs(self.data, exist_ok=True)
        env = dict(os.environ, DESKFLEET_DB=self.a.deskfleet_db)
        for n in sorted(set(self.a.sizes)):
            d = os.path.join(self.data, f"deskfleet-{n}")
            f = os.path.join(d, "SvrDB.json")
            if not os.path.exists(f) or os.path.getmtime(f) < os.path.getmtime(self.a.deskfleet_db):
                log(f"making a database of {n} servers")
                subprocess.run([sys.executable, os.path.join(HERE, "gendata.py"), "deskfleet", str(n), d], check=True,
                               env=env)
        for n in sorted(set(self.a.krdc_sizes)):
            f = os.path.join(self.data, f"krdc-{n}.xml")
            if n and not os.path.exists(f):
                gendata.gen_krdc(n, f)

    def env(self, r, series, datahome):
        e = {k: v for k, v in os.environ.items()
             if not k.startswith(("QT_", "XDG_", "DBUS_", "WAYLAND", "DESKFLEET", "BENCH_STARTUP", "KDE"))}
        e.update(HOME=f"{r}/home", XDG_CONFIG_HOME=f"{r}/config", XDG_CACHE_HOME=f"{r}/cache",
                 XDG_RUNTIME_DIR=f"{r}/runtime", XDG_DATA_HOME=datahome, DISPLAY=self.s.display,
                 DBUS_SESSION_BUS_ADDRESS=self.s.bus, NO_AT_BRIDGE="1", QT_QPA_PLATFORM="xcb")
        if series == "deskfleet":
            e["DESKFLEET_HOME"] = f"{r}/df"
        return e

    def start(self, series, n, label, extra=(), template=True):
        """One start; returns the timer's figures as a dict."""
        r = os.path.join(self.work, "runs", f"{series}-{n}-{label}")
        shutil.rmtree(r, ignore_errors=True)
        tpl = os.path.join(self.work, f"tpl-{series}")
        if template and os.path.isdir(tpl):
            shutil.copytree(tpl, r, symlinks=True)
        for d in ("home", "config", "cache", "data", "runtime"):
            os.makedirs(os.path.join(r, d), exist_ok=True)
        os.chmod(os.path.join(r, "runtime"), 0o700)
        if series == "deskfleet":
            os.makedirs(f"{r}/df", exist_ok=True)
            shutil.copy(os.path.join(self.data, f"deskfleet-{n}", "SvrDB.json"), f"{r}/df/")
            cmd, area = [self.a.deskfleet], ["-w", "-r", DF_AREA]  # its two roots are rows even when empty
        else:
            os.makedirs(f"{r}/data/krdc", exist_ok=True)
            bm = f"{r}/data/krdc/bookmarks.xml"
            if n:
                shutil.copy(os.path.join(self.data, f"krdc-{n}.xml"), bm)
            elif os.path.exists(bm):
                os.remove(bm)
            cmd, area = [self.a.krdc], ["-m", "1"] + (["-w"] if n else [])
        args = [self.a.timer, *area, "-q", str(self.a.quiet_ms), "-t", str(self.a.timeout_s * 1000),
                "-l", f"{r}/events.log", *extra]
        if label == "1":
            args += ["-s", f"{r}/shot.ppm"]
        load = open("/proc/loadavg").read().split()[0]
        with open(f"{r}/stderr.txt", "w") as err:
            out = subprocess.run(args + ["--"] + cmd, env=self.env(r, series, f"{r}/data"), stdout=subprocess.PIPE,
                                 stderr=err, text=True, timeout=self.a.timeout_s + 600).stdout
        res = dict(re.findall(r"(\w+)=(\S+)", out))
        res.update(series=series, n=n, run=label, load1=load, dir=r)
        with open(os.path.join(self.work, "results.txt"), "a") as f:
            f.write(" ".join(f"{k}={v}" for k, v in res.items() if k != "dir") + "\n")
        if label not in ("1", "tpl") and os.path.isdir(f"{r}/df"):
            shutil.rmtree(f"{r}/df")  # the 100k database is large
        bad = res.get("timeout") != "0" or res.get("exited_early") != "0"
        log(f"{series:9} n={n:<6} run={label:5} rows={res.get('t_rows_ms')} settled={res.get('t_last_damage_ms')} "
            f"rss={int(res.get('rss_kb', 0)) // 1024}/{int(res.get('rss_tree_kb', 0)) // 1024} MiB"
            f"{'  FAILED: ' + out.strip() if bad else ''}")
        return res

    def make_template(self, series):
        """A returning user: what one start with an empty list wrote (configuration, caches,
        the web engine's profile under XDG_DATA_HOME), without the database."""
        self.start(series, 0, "tpl", template=False)
        w = os.path.join(self.work, "runs", f"{series}-0-tpl")
        t = os.path.join(self.work, f"tpl-{series}")
        shutil.rmtree(t, ignore_errors=True)
        os.makedirs(t)
        for d in ("home", "config", "cache", "data"):
            shutil.copytree(os.path.join(w, d), os.path.join(t, d), symlinks=True)
        shutil.rmtree(os.path.join(t, "data", "krdc"), ignore_errors=True)

    def passes(self):
        plan = [("deskfleet", self.a.sizes), ("krdc", self.a.krdc_sizes)]
        for s, ns in plan:
            if ns:
                self.make_template(s)
        labels = ([] if self.a.quick else ["warm"]) + [str(i) for i in range(1, self.a.runs + 1)]
        for label in labels:
            for s, ns in plan:
                for n in ns:
                    res = self.start(s, n, label)
                    if label != "warm":
                        self.results.append(res)

    def probe_runs(self, n):
        half = 5000 if self.a.quick else 10000
        extra = ["-c", "250", "-z", str(half), "-Z", str(20000 if self.a.quick else 45000),
                 "-t", str(max(self.a.timeout_s, 300) * 1000)]  # after the usual -t: this one counts
        out = []
        for i in range(1, self.a.probe_runs + 1):
            res = self.start("deskfleet", n, f"probe{i}", extra)
            out.append(probe_figures(res, 2 * half))
        return out


def second_repaint(res):
    """An empty list has no rows: its first paint is the second repaint (the first is
    the X server clearing the newly mapped window)."""
    ts = [float(l.split()[0]) for l in open(os.path.join(res["dir"], "events.log")) if " damage " in l]
    return ts[1] if len(ts) > 1 else (ts[0] if ts else float("nan"))


def rows_ms(res):
    t = float(res.get("t_rows_ms", -1))
    return t if t >= 0 else second_repaint(res)


def probe_figures(res, steady_ms):
    """CPU seconds of the main process from the first rows to the end of the probe start,
    and its steady rate (the last steady_ms of the run, share of one core).
    The probe start is work of the GUI thread, the steady pings are not: it ends with the
    last 2 s window, before the steady stretch, in which the GUI thread's rate is above
    its own steady level. (The process's rate alone does not show it on a busy machine,
    where the start gets less than a core and the ping threads compete with it.)"""
    samples = [(float(m.group(1)), float(m.group(2)), float(m.group(3))) for m in
               re.finditer(r"^(\S+) sample cpu_ms=(\S+) gui_cpu_ms=(\S+)",
                           open(os.path.join(res["dir"], "events.log")).read(), re.M)]
    samples = [s for s in samples if s[1] >= 0 and s[2] >= 0]
    t_rows = float(res.get("t_rows_ms", -1))
    if len(samples) < 10 or t_rows < 0:
        return {"ok": False}
    t_end, c_end, g_end = samples[-1]
    t_s, c_s, g_s = next(s for s in samples if s[0] >= t_end - steady_ms)
    steady = (c_end - c_s) / (t_end - t_s)
    level = 1.25 * (g_end - g_s) / (t_end - t_s) + 0.05
    c_rows = max((c for t, c, g in samples if t <= t_rows), default=samples[0][1])
    probe_end = (t_rows, c_rows)
    for i, (t, c, g) in enumerate(samples):
        j = next((j for j in range(i, len(samples)) if samples[j][0] >= t + 2000), None)
        if j is None or samples[j][0] > t_s:
            break
        if t >= t_rows and (samples[j][2] - g) / (samples[j][0] - t) > level:
            probe_end = samples[j][:2]
    return {"ok": True, "steady": steady, "probe_cpu_s": (probe_end[1] - c_rows) / 1000.0,
            "t_rows_s": t_rows / 1000, "t_probe_end_s": probe_end[0] / 1000, "t_end_s": t_end / 1000}


# ---------------------------------------------------------------- report

med = statistics.median


def fmt(xs, nd=0):
    xs = [x for x in xs if x == x]
    return f"{med(xs):.{nd}f} ({min(xs):.{nd}f}-{max(xs):.{nd}f})" if xs else "-"


def report(a, results, probes, nmax):
    by = {}
    for r in results:
        by.setdefault((r["series"], r["n"]), []).append(r)
    print("| program | N | runs | first rows, ms | settled, ms | mapped, ms | RSS main, MiB | RSS tree, MiB (procs) "
          "| CPU at settle main/tree, ms | rows at end (min) | load1 |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for (s, n), rs in sorted(by.items()):
        bad = sum(r.get("timeout") != "0" or r.get("exited_early") != "0" for r in rs)
        print(f"| {s} | {n} | {len(rs)}{f' FAILED={bad}' if bad else ''} | {fmt([rows_ms(r) for r in rs])} "
              f"| {fmt([float(r['t_last_damage_ms']) for r in rs])} | {fmt([float(r['t_map_ms']) for r in rs])} "
              f"| {fmt([int(r['rss_kb']) / 1024 for r in rs], 1)} "
              f"| {fmt([int(r['rss_tree_kb']) / 1024 for r in rs], 1)} ({max(int(r['nproc']) for r in rs)}) "
              f"| {med([float(r['cpu_ms']) for r in rs]):.0f}/{med([float(r['cpu_tree_ms']) for r in rs]):.0f} "
              f"| {min(int(r['rows_end']) for r in rs)} | {med([float(r['load1']) for r in rs]):.1f} |")
    print()

    def ratio(get, sa, na, sb, nb):
        """ratio of the medians, and the range of the per-pass ratios"""
        ra, rb = by.get((sa, na)), by.get((sb, nb))
        if not ra or not rb:
            return None, ""
        va = {r["run"]: get(r) for r in ra}
        vb = {r["run"]: get(r) for r in rb}
        per = [va[k] / vb[k] for k in va if k in vb and vb[k] > 0]
        v = med(va.values()) / med(vb.values())
        return v, f"[per pass {min(per):.2f}-{max(per):.2f}]" if per else ""

    rows = rows_ms
    settled = lambda r: float(r["t_last_damage_ms"])  # noqa: E731
    rss = lambda r: int(r["rss_kb"])  # noqa: E731
    rss_tree = lambda r: int(r["rss_tree_kb"])  # noqa: E731
    figures = {"rows_10k/krdc": ratio(rows, "deskfleet", 10000, "krdc", 10000),
               "settled_10k/krdc": ratio(settled, "deskfleet", 10000, "krdc", 10000),
               "rss_10k/krdc": ratio(rss, "deskfleet", 10000, "krdc", 10000),
               "rss_tree_10k/krdc": ratio(rss_tree, "deskfleet", 10000, "krdc", 10000),
               "rows_100k/rows_10k": ratio(rows, "deskfleet", 100000, "deskfleet", 10000)}
    print("DeskFleet / KRDC at each size (ratio of the medians):")
    for n in sorted({n for s, n in by if s == "deskfleet"} & {n for s, n in by if s == "krdc"}):
        cells = []
        for name, get in (("rows", rows), ("settled", settled), ("rss", rss), ("rss_tree", rss_tree)):
            v, rng = ratio(get, "deskfleet", n, "krdc", n)
            cells.append(f"{name} {v:.2f} {rng}")
        print(f"  N={n}: " + ", ".join(cells))
    print()

    if probes:
        ok = [p for p in probes if p["ok"]]
        print(f"Probe start at N={nmax} (main process; {len(ok)} of {len(probes)} runs found the end of the probe start):")
        for p in probes:
            if p["ok"]:
                print(f"  rows at {p['t_rows_s']:.1f} s, probe start over at {p['t_probe_end_s']:.1f} s "
                      f"({p['probe_cpu_s']:.2f} CPU s), steady {p['steady']:.3f} of a core up to {p['t_end_s']:.0f} s")
            else:
                print(f"  no end of the probe start found (steady {p.get('steady', float('nan')):.3f})")
        if nmax == 100000:
            figures["probe_cpu_100k_s"] = (med([p["probe_cpu_s"] for p in ok]) if ok else None, "")
            figures["ping_core_100k"] = (med([p["steady"] for p in probes if "steady" in p]) if probes else None, "")
        print()

    print("Targets:")
    for name, target in TARGETS + PROBE_TARGETS:
        v, rng = figures.get(name, (None, ""))
        if v is None:
            print(f"  {name:20} -      (target <= {target:g}; not measured)")
        else:
            print(f"  {name:20} {v:6.2f} (target <= {target:g}) {'met' if v <= target else 'NOT MET'} {rng}")
    print()
    val = lambda name: "-" if figures.get(name, (None,))[0] is None else f"{figures[name][0]:.2f}"  # noqa: E731
    print("RESULT " + " ".join(f"{name}={val(name)}" for name, _ in TARGETS + PROBE_TARGETS))


def main():
    a = parse_args()
    enter_netns()
    setup_loopback(a.icmp)
    work = a.work or os.path.join("/tmp", f"bench_startup-{os.getpid()}")
    work = os.path.abspath(work)
    os.makedirs(work, exist_ok=True)
    shutil.rmtree(os.path.join(work, "runs"), ignore_errors=True)
    open(os.path.join(work, "results.txt"), "w").close()
    log(f"work folder: {work}")
    with open(os.path.join(work, "env.txt"), "w") as f:
        pk = subprocess.run(["dpkg-query", "-W", "-f=${Package} ${Version}\\n", "krdc", "libqt5widgets5",
                             "libqt6widgets6", "xvfb"], capture_output=True, text=True).stdout
        f.write(f"date: {time.strftime('%Y-%m-%dT%H:%M:%S')}\nkernel: {os.uname().release} cpus: {os.cpu_count()}\n"
                f"{pk}deskfleet: {a.deskfleet} {time.ctime(os.path.getmtime(a.deskfleet))}\n"
                f"runs={a.runs} probe_runs={a.probe_runs} quiet_ms={a.quiet_ms} icmp={a.icmp}\n"
                f"loadavg-start: {open('/proc/loadavg').read()}")
    with Session(work) as s:
        b = Bench(a, s)
        b.gen_data()
        b.passes()
        nmax = max(a.sizes) if a.sizes else 0
        probes = b.probe_runs(nmax) if a.probe_runs > 0 and nmax else []
    with open(os.path.join(work, "env.txt"), "a") as f:
        f.write(f"loadavg-end: {open('/proc/loadavg').read()}")
    print(open(os.path.join(work, "env.txt")).read())
    report(a, b.results, probes, nmax)


if __name__ == "__main__":
    main()
