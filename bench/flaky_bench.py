#!/usr/bin/env python3
"""A mirror over a flaky network: the generated yum repository (gen.py)
served by the test upstream's nginx, reached through the fault proxy of the
end-to-end tests (tests/e2e/faultproxy.py) that resets about one transfer in
fifty and stalls about one in a hundred for three times the timeout.

    flaky_bench.py [tiny|quick|full] [--timeout SECONDS] [--seed N] [--reset-grace SECONDS]
                   [--only kavrel,dnf]

Faults are drawn per connection at random distances in bytes from the
server, 50 and 100 times the mean package size, so a run sees them at the
same rate whatever its connection reuse. Each tool starts from an empty
folder; the report gives its status, wall time, the faults it met and the
bytes the proxy passed from the server to the tool (TLS records, HTTP heads
and handshakes included, so a little more than the bodies) against the bytes
the repository holds. nginx's own count is shown too: it also counts what
sat in socket buffers when a connection was cut or stalled, which never
reached the tool.

KAVREL_BIN names the binary (default build-bench/kavrel); dnf reposync runs
when it is installed (bench/install-peers). The nginx started here is stopped
on every way out.
"""

import argparse
import os
import shutil
import subprocess
import sys
import time
import types

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, HERE)

import faultproxy  # noqa: E402
import gen  # noqa: E402
import mirror_bench as mb  # noqa: E402


def bytes_sent_since(server, offset):
    """(requests, body bytes nginx sent, answers that were not 200) after offset."""
    requests, sent, other = 0, 0, 0
    with open(server.access_log, "rb") as f:
        f.seek(offset)
        for line in f.read().decode(errors="replace").splitlines():
            tail = line.rsplit('"', 1)[-1].split()
            if len(tail) < 2:
                continue
            requests += 1
            sent += int(tail[1])
            if tail[0] != "200":
                other += 1
    return requests, sent, other


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("mode", nargs="?", default="quick", choices=sorted(mb.MODES))
    ap.add_argument("--timeout", type=int, default=5)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--reset-grace", type=float, default=0.1,
                    help="seconds between the last byte passed and a reset (the data in flight before it)")
    ap.add_argument("--only", default="kavrel,dnf")
    a = ap.parse_args(argv[1:])
    only = set(a.only.split(","))
    kavrel = os.environ.get("KAVREL_BIN") or os.path.join(ROOT, "build-bench", "kavrel")

    count, total = mb.MODES[a.mode]["yum"]
    yum_dir = gen.ensure("yum", count, total)
    apt_dir = gen.ensure("apt", *mb.MODES[a.mode]["apt"])  # the server serves both
    n_rpm = mb.count_files(os.path.join(yum_dir, "Packages"), ".rpm")
    repo_bytes = mb.dir_size(yum_dir)
    mean = repo_bytes / max(1, n_rpm)
    mb.log("yum %d RPMs, %.1f MiB, mean %.0f KiB" % (n_rpm, repo_bytes / 2**20, mean / 1024))

    work = os.path.join(mb.OUT, "flaky-work")
    mb.rmtree(work)
    os.makedirs(work)
    server = mb.Server(yum_dir, apt_dir)
    rows = []
    try:
        def proxied():
            # A fresh proxy per tool: the same seed gives each the same faults.
            p = faultproxy.FaultProxy(server.port, seed=a.seed, reset_every=int(50 * mean),
                                      stall_every=int(100 * mean), stall_seconds=3 * a.timeout,
                                      reset_grace=a.reset_grace)
            return p, types.SimpleNamespace(url="https://127.0.0.1:%d" % p.port, pki=server.pki)

        def measure(name, cmd, env, dest, proxy):
            offset = server.log_offset()
            t0 = time.monotonic()
            res = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            wall = time.monotonic() - t0
            time.sleep(0.3)
            requests, sent, other = bytes_sent_since(server, offset)
            got = mb.count_files(dest, ".rpm")
            passed = proxy.bytes_from_server
            rows.append((name, res.returncode, wall, proxy.resets, proxy.stalls, requests, other, passed, sent, got))
            mb.log("  %-16s status %d, %.1f s, %d resets, %d stalls, %d requests (%d not 200), "
                   "%.1f MiB passed, %.1f MiB sent by nginx, %d/%d RPMs" % (
                       name, res.returncode, wall, proxy.resets, proxy.stalls, requests, other, passed / 2**20,
                       sent / 2**20, got, n_rpm))
            if res.returncode != 0:
                mb.log(res.stderr.decode(errors="replace")[-2000:])
            proxy.close()

        if "kavrel" in only:
            proxy, via = proxied()
            t = mb.Tools(via, kavrel, os.path.join(work, "k"))
            mb.rmtree(t.kmirror)
            measure("kavrel", t.kavrel_mirror("yum") + ["--timeout", str(a.timeout)], t.env,
                    os.path.join(t.kmirror, mb.YUM_PATH), proxy)
        if "dnf" in only:
            if shutil.which("dnf"):
                proxy, via = proxied()
                t = mb.Tools(via, kavrel, os.path.join(work, "d"))
                with open(t.dnf_conf, "a") as f:
                    f.write("timeout=%d\n" % a.timeout)
                measure("dnf reposync", t.dnf_reposync(), t.env, t.dnf_dest, proxy)
            else:
                mb.log("dnf is not installed: its run is skipped")
    finally:
        server.stop()
        mb.rmtree(work)

    print("| tool | status | wall | resets | stalls | requests (not 200) | received / repository | nginx sent | RPMs |")
    print("|---|---|---|---|---|---|---|---|---|")
    ok = True
    for name, status, wall, resets, stalls, requests, other, passed, sent, got in rows:
        print("| %s | %d | %.1f s | %d | %d | %d (%d) | %.1f / %.1f MiB (%+.1f %%) | %.1f MiB | %d/%d |" % (
            name, status, wall, resets, stalls, requests, other, passed / 2**20, repo_bytes / 2**20,
            100.0 * (passed - repo_bytes) / repo_bytes, sent / 2**20, got, n_rpm))
        if name == "kavrel":
            ok = status == 0 and got == n_rpm and passed <= repo_bytes * 1.02
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
