"""The inside half of bench/memory.sh, run by tools/e2e/world.sh: measures the real plugin's
start-up time to the handshake line and its resident memory after the handshake, after
Start and along ITERATIONS workflow iterations with SESSIONS active sessions listed.

    python3 bench/memory_inside.py ITERATIONS SESSIONS RUNS
"""

import os
import re
import subprocess
import sys
import time

REPO = os.environ["VZ_REPO"]
sys.path.insert(0, os.path.join(REPO, "tools", "e2e"))
import e2elib  # noqa: E402  (the path is set just above)

SAMPLE_EVERY = 100
# Resident memory may move by allocator noise; more than this between the sample after the
# first SAMPLE_EVERY iterations and the last one counts as growth.
GROWTH_ALLOWANCE_KIB = 1024
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def cpu_seconds(pid):
    """(own user+sys, waited-for children's user+sys) of a process, in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # Fields after the command: state is [0]; utime, stime, cutime, cstime are [11..14].
    utime, stime, cutime, cstime = (int(x) for x in fields[11:15])
    return (utime + stime) / CLOCK_TICKS, (cutime + cstime) / CLOCK_TICKS


def children_of(pid):
    out = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/children") as f:
                out += [int(p) for p in f.read().split()]
        except FileNotFoundError:
            pass
    return out


def rss_by_mapping(pid, top=14):
    """The largest resident parts of a process by what they map, as printable lines: all
    resident pages, and those no other process maps (private: the process's own cost; the
    rest are pages of shared files that other processes may map too)."""
    total = {}
    name = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            fields = line.split()
            if not fields[0].endswith(":"):
                name = fields[5] if len(fields) > 5 else "[anonymous]"
                total.setdefault(name, [0, 0])
            elif fields[0] == "Rss:":
                total[name][0] += int(fields[1])
            elif fields[0] in ("Private_Clean:", "Private_Dirty:"):
                total[name][1] += int(fields[1])
    ranked = sorted(total.items(), key=lambda kv: -kv[1][0])
    rest = [sum(v[i] for _, v in ranked[top:]) for i in (0, 1)]
    all_ = [sum(v[i] for _, v in ranked) for i in (0, 1)]
    lines = [f"   {'resident':>9s} {'private':>9s}"]
    lines += [f"   {v[0]:5d} KiB {v[1]:5d} KiB  {name}" for name, v in ranked[:top]]
    lines.append(f"   {rest[0]:5d} KiB {rest[1]:5d} KiB  ({len(ranked) - top} other mappings)")
    lines.append(f"   {all_[0]:5d} KiB {all_[1]:5d} KiB  all")
    return lines


def mib(kib):
    return f"{kib / 1024:.1f} MiB"


def main():
    iterations, sessions, runs = (int(a) for a in sys.argv[1:4])
    plugin = os.path.join(e2elib.BIN, "vezevodu")

    # The shortest job interval the plugin runs at (anything shorter counts as 1 s).
    with open(e2elib.CONFIG) as f:
        config_text = re.sub(r"^jobInterval: .*$", "jobInterval: 1s", f.read(), flags=re.M)
    config = os.path.join(e2elib.WS, "memory-config.yml")
    with open(config, "w") as f:
        f.write(config_text)

    print(f"== start-up of the real plugin ({plugin}) beside the floor, {runs} runs each")
    sys.stdout.flush()
    subprocess.run(["bash", os.path.join(REPO, "bench", "serving.sh"), str(runs),
                    "--no-namespace", "--plugin", plugin, "--config", config], check=True)

    ctl = e2elib.ctl()
    for i in range(sessions):
        ctl.add_session(f"xrid1.bastionsession.zc1.apt.bench{i:05d}", user="demo", port=22,
                        key=f"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI{i:040d} bench{i}")
    ctl.clear_requests()

    go_start = os.path.join(e2elib.WS, "memory-start")
    go = os.path.join(e2elib.WS, "memory-go")
    out_path = os.path.join(e2elib.WS, "memory-host.out")
    timeout = int(iterations * 1.5) + 300
    args = [os.path.join(e2elib.BIN, "vezevodu-host"), "--cookie", e2elib.COOKIE, "--timeout",
            str(timeout), "--plugin-stderr", os.path.join(e2elib.WS, "memory-plugin.stderr"),
            "status", "await-file", go_start, "start", "await-file", go, "stop", "shutdown",
            "wait", "--", plugin, "-agent-config", config]
    with open(out_path, "w") as out:
        host = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT)

    def line(prefix):
        with open(out_path) as f:
            return next((l.strip() for l in f if l.startswith(prefix)), None)

    def dataplane_calls():
        return ctl.counts().get("dataplane", {}).get("total", 0)

    try:
        e2elib.wait_until("the handshake and Status", lambda: line("status: "))
        pid = e2elib.wait_until("the plugin process", lambda: (children_of(host.pid) or [None])[0])
        time.sleep(0.2)
        rss_handshake = rss_kib(pid)
        breakdown_handshake = rss_by_mapping(pid)
        open(go_start, "w").close()  # Start only once the serving plugin is measured
        started = e2elib.wait_until("the Start answer", lambda: line("start: "))
        if started != "start: success=true":
            sys.exit(f"Start failed: {started}")
        e2elib.wait_until("the first iteration", lambda: dataplane_calls() >= 1)
        time.sleep(0.5)
        rss_start = rss_kib(pid)
        breakdown_start = rss_by_mapping(pid)
        cpu_start = cpu_seconds(pid)
        first = dataplane_calls()

        samples = []  # (iterations since the first, VmRSS KiB)
        began = time.monotonic()
        done = 0
        while done < iterations:
            time.sleep(0.5)
            if host.poll() is not None:
                sys.exit("the host driver ended early:\n" + open(out_path).read())
            done = dataplane_calls() - first
            if done >= (len(samples) + 1) * SAMPLE_EVERY or done >= iterations:
                samples.append((done, rss_kib(pid)))
                print(f"   after {done:5d} iterations: VmRSS {mib(samples[-1][1])}")
                sys.stdout.flush()
        elapsed = time.monotonic() - began
        cpu_end = cpu_seconds(pid)
        installed = sum(1 for i in range(sessions)
                        if any(f"I{i:040d} bench{i}" in l for l in e2elib.authorized_keys("demo")))
    finally:
        open(go, "w").close()
    status = host.wait(120)
    lines = open(out_path).read().splitlines()
    if status != 0 or "stop: success=true" not in lines or "exit: status=0" not in lines:
        sys.exit("the plugin did not stop cleanly:\n" + "\n".join(lines))

    reports = ctl.counts().get("controlplane", {}).get("total", 0)
    own = (cpu_end[0] - cpu_start[0]) / done * 1000
    children = (cpu_end[1] - cpu_start[1]) / done * 1000
    growth = samples[-1][1] - samples[0][1]
    print(f"== resident memory of the plugin with {sessions} active sessions "
          f"({installed}/{sessions} keys installed)")
    print(f"after the handshake:          {mib(rss_handshake)}")
    print(f"after Start (1 iteration):    {mib(rss_start)}")
    print(f"after {samples[0][0]:5d} iterations:       {mib(samples[0][1])}")
    print(f"after {done:5d} iterations:       {mib(samples[-1][1])}")
    print(f"growth from {samples[0][0]} to {done}:  {growth:+d} KiB "
          f"(allowance {GROWTH_ALLOWANCE_KIB} KiB): {'none' if growth <= GROWTH_ALLOWANCE_KIB else 'GROWS'}")
    print("where it is after the handshake:")
    print("\n".join(breakdown_handshake))
    print("where it is after Start:")
    print("\n".join(breakdown_start))
    print(f"iterations: {done} in {elapsed:.0f} s; {reports} control-plane reports")
    print(f"plugin CPU per iteration: own {own:.2f} ms, children (grep, cut, systemctl) "
          f"{children:.2f} ms")
    if installed != sessions:
        sys.exit("not every session key was installed")
    if growth > GROWTH_ALLOWANCE_KIB:
        sys.exit("resident memory grew")


if __name__ == "__main__":
    main()
