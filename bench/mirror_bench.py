#!/usr/bin/env python3
"""Side-by-side mirror benchmark: kavrel against its peers and the raw limit.

    mirror_bench.py quick|full [--runs N] [--max-wait SECONDS] [--only NAME,...]

Serves a generated yum and apt repository (gen.py, cached in bench/out/data)
from the test upstream's nginx (client-certificate TLS on 127.0.0.1), then,
N rounds, each tool in turn (the order flips every round):

    kavrel mirror -t yum (empty folder)   dnf reposync (empty folder)    curl --parallel-max 4
    kavrel mirror -t yum (nothing new)    dnf reposync (nothing new)
    kavrel verify -t yum                  sha256sum, 2 processes
    kavrel mirror -t apt (empty folder)   apt-mirror, 8 threads
    kavrel mirror -t apt (nothing new)    apt-mirror (nothing new)

Wall time is measured here, peak memory by GNU time -v, and the requests per
kept-alive connection from nginx's access log. Results: a markdown table on
standard output and in bench/out/results-<mode>.md (and .json).

KAVREL_BIN names the binary (default build-bench/kavrel). The nginx started
here is stopped on every way out.
"""

import argparse
import json
import os
import platform
import shutil
import signal
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, HERE)

import gen  # noqa: E402
import upstream as up  # noqa: E402

OUT = os.path.join(HERE, "out")
YUM_PATH = "bench/shipped-main/big-1.0-x64_redhat_linux_8-yum"
APT_PATH = "bench/release-main/big-1.0-x64_ubuntu_linux_22-apt"

SCALE_YUM = "bench/shipped-main/scale-1.0-x64_redhat_linux_8-yum"
SCALE_APT = "bench/release-main/scale-1.0-x64_ubuntu_linux_22-apt"
HUGE_YUM = "bench/shipped-main/huge-1.0-x64_redhat_linux_8-yum"
SMALL_YUM = "bench/shipped-main/small-1.0-x64_redhat_linux_8-yum"
MANY_YUM = "bench/shipped-main/many%02d-1.0-x64_redhat_linux_8-yum"
ONE_YUM = "bench/shipped-main/one-1.0-x64_redhat_linux_8-yum"

# scale: packages of 1-8 KiB in one yum and one apt repository; huge: the
# size of the one package; many: (repositories, packages each, total bytes)
# against one repository of all those packages.
MODES = {
    "tiny": {"yum": (20, 2 << 20), "apt": (10, 1 << 20), "runs": 1, "max_wait": 0,
             "scale": 500, "huge": 16 << 20, "many": (5, 4, 2 << 20), "parse": 10000},
    "quick": {"yum": (200, 100 << 20), "apt": (100, 50 << 20), "runs": 1, "max_wait": 0,
              "scale": 5000, "huge": 256 << 20, "many": (10, 20, 20 << 20), "parse": 20000},
    "full": {"yum": (2000, 1 << 30), "apt": (1000, 500 << 20), "runs": 5, "max_wait": 900,
             "scale": 100000, "huge": 4 << 30, "many": (50, 40, 256 << 20), "parse": 100000},
}


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def load1():
    return os.getloadavg()[0]


def wait_quiet(max_wait, threshold=1.0):
    """Waits until the one-minute load average drops below threshold, at
    most max_wait seconds; returns the load seen at the end."""
    deadline = time.time() + max_wait
    while load1() >= threshold and time.time() < deadline:
        time.sleep(5)
    return load1()


def rmtree(p):
    shutil.rmtree(p, ignore_errors=True)


# ---------------------------------------------------------------------------
# The served tree

class Server:
    """nginx serving repos, a list of (upstream path, folder), all entitled."""

    def __init__(self, repos):
        self.dir = os.path.join(OUT, "serve")
        up.stop(self.dir)
        pki_dir = os.path.join(OUT, "pki")
        marker = os.path.join(pki_dir, ".complete")
        if not os.path.exists(marker):
            rmtree(pki_dir)
            up.make_pki(pki_dir)
            open(marker, "w").close()
        self.pki = {"ca": os.path.join(pki_dir, "ca.pem"),
                    "cert": os.path.join(pki_dir, "cert.pem"),
                    "client_crt": os.path.join(pki_dir, "client.crt"),
                    "client_key": os.path.join(pki_dir, "client.key"),
                    "server_cert": os.path.join(pki_dir, "server.crt"),
                    "server_key": os.path.join(pki_dir, "server.key")}
        www = os.path.join(self.dir, "www")
        rmtree(www)
        os.makedirs(www)
        self.www = www
        for path, target in repos:
            link = os.path.join(www, path)
            os.makedirs(os.path.dirname(link), exist_ok=True)
            os.symlink(target, link)
        self.entitle([path for path, _ in repos])
        up.write_location_groups(www)
        for f in ("access.log", "error.log"):
            p = os.path.join(self.dir, "logs", f)
            if os.path.exists(p):
                os.remove(p)
        # apt-mirror drops the port from a URL when it looks for what wget
        # saved (which keeps "host:port" in the folder name), so it only works
        # against the default port: serve on 443.
        up.free_port = lambda: 443
        self.port = up.start_nginx(self.dir, {"pki": self.pki})
        self.url = "https://127.0.0.1"
        self.access_log = os.path.join(self.dir, "logs", "access.log")

    def stop(self):
        up.stop(self.dir)

    def entitle(self, paths):
        """Entitles exactly these served repositories (nginx serves the
        document as a static file, so the next run sees it)."""
        up.write_entitlements(self.www, paths)

    def log_offset(self):
        try:
            return os.path.getsize(self.access_log)
        except OSError:
            return 0

    def connections_since(self, offset):
        """(requests, connections, most requests on one connection, non-200
        answers) in the access log written after offset."""
        conns, requests, most, bad = set(), 0, 0, 0
        with open(self.access_log, "rb") as f:
            f.seek(offset)
            for line in f.read().decode(errors="replace").splitlines():
                parts = line.split()
                if len(parts) < 4:
                    continue
                requests += 1
                conns.add(parts[1])
                most = max(most, int(parts[2]))
                status = line.rsplit('"', 1)[-1].split()
                if status and status[0] != "200":
                    bad += 1
        return requests, len(conns), most, bad


# ---------------------------------------------------------------------------
# One measured command

class Measure:
    def __init__(self, server, kavrel):
        self.server = server
        self.kavrel = kavrel
        self.samples = {}  # name -> list of dicts
        self.extra = {}  # single figures: the parse benchmark's
        self.memory_aims = []  # (what, sample name, limit in KiB)
        self.timed_out = set()

    def run(self, name, cmd, env=None, cwd=None, check=True, timeout=None):
        """Runs cmd and records a sample under name. A run cut off after
        timeout seconds records timeout as its time (a lower bound) and is
        noted in self.timed_out."""
        subprocess.run(["sync"], check=True)  # no write-back of the previous run during this one
        tfile = os.path.join(OUT, "time.txt")
        offset = self.server.log_offset()
        load = load1()
        t0 = time.monotonic()
        try:
            res = subprocess.run(["/usr/bin/time", "-v", "-o", tfile] + cmd, env=env, cwd=cwd,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
        except subprocess.TimeoutExpired:
            self.timed_out.add(name)
            self.samples.setdefault(name, []).append(
                {"wall": float(timeout), "rss_kib": 0, "requests": 0, "connections": 0,
                 "max_per_connection": 0, "non200": 0, "load": load})
            log("  %-22s cut off after %d s" % (name, timeout))
            return None
        wall = time.monotonic() - t0
        if check and res.returncode != 0:
            raise RuntimeError("%s failed (%d):\n%s\n%s" % (" ".join(cmd), res.returncode,
                                                            res.stdout.decode(errors="replace")[-3000:],
                                                            res.stderr.decode(errors="replace")[-3000:]))
        rss = 0
        with open(tfile) as f:
            for line in f:
                if "Maximum resident set size" in line:
                    rss = int(line.rsplit(":", 1)[1])
        time.sleep(0.2)  # nginx writes its log lines after the answer
        reqs, conns, most, bad = self.server.connections_since(offset)
        s = {"wall": wall, "rss_kib": rss, "requests": reqs, "connections": conns,
             "max_per_connection": most, "non200": bad, "load": load}
        self.samples.setdefault(name, []).append(s)
        log("  %-22s %7.2f s  %7.1f MiB  %5d requests on %3d connections (load %.2f)" % (
            name, wall, rss / 1024, reqs, conns, load))
        return res


# ---------------------------------------------------------------------------
# The tools

def clean_env(home):
    e = {k: v for k, v in os.environ.items()
         if not k.lower().endswith("_proxy") and k not in ("SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE")}
    e.update({"HOME": home, "XDG_CONFIG_HOME": os.path.join(home, ".config"),
              "XDG_STATE_HOME": os.path.join(home, ".local", "state")})
    return e


class Tools:
    def __init__(self, server, kavrel, work):
        self.s = server
        self.kavrel = kavrel
        self.work = work
        self.home = os.path.join(work, "home")
        os.makedirs(self.home, exist_ok=True)
        self.env = clean_env(self.home)
        self.kmirror = os.path.join(work, "kavrel")
        self.dnf_dest = os.path.join(work, "dnf")
        self.curl_dest = os.path.join(work, "curl")
        self.aptm_base = os.path.join(work, "apt-mirror")
        self._write_dnf_conf()
        self._write_apt_mirror_conf()

    # kavrel
    def kavrel_mirror(self, repo_type):
        return [self.kavrel, "mirror", "-t", repo_type, "--url", self.s.url, "--cacert", self.s.pki["ca"],
                "--cert", self.s.pki["cert"], "-p", self.kmirror]

    def kavrel_verify(self, repo_type):
        return [self.kavrel, "verify", "-t", repo_type, "-p", self.kmirror]

    # dnf reposync
    def _write_dnf_conf(self, repo_path=YUM_PATH):
        d = os.path.join(self.work, "dnf-conf")
        self.dnf_cache = os.path.join(d, "cache")
        os.makedirs(os.path.join(d, "repos.d"), exist_ok=True)
        self.dnf_conf = os.path.join(d, "dnf.conf")
        with open(self.dnf_conf, "w") as f:
            f.write("\n".join([
                "[main]", "cachedir=" + self.dnf_cache, "logdir=" + os.path.join(d, "log"),
                "persistdir=" + os.path.join(d, "persist"), "reposdir=" + os.path.join(d, "repos.d"),
                "gpgcheck=0", "",
                "[bench]", "name=bench", "baseurl=%s/%s" % (self.s.url, repo_path),
                "sslclientcert=" + self.s.pki["client_crt"], "sslclientkey=" + self.s.pki["client_key"],
                "sslcacert=" + self.s.pki["ca"], "sslverify=1", "gpgcheck=0", "enabled=1", ""]))

    def dnf_reposync(self):
        return ["dnf", "-c", self.dnf_conf, "--releasever=8", "-q", "reposync", "--repoid=bench",
                "-p", self.dnf_dest]

    # curl, the raw limit: the same files kavrel fetches, 4 at a time
    def write_curl_list(self, name, repo_path, repo_dir):
        """A curl config fetching every file of the served repository
        (packages and metadata) into self.curl_dest; returns its path."""
        lst = os.path.join(self.work, "curl-list-%s.txt" % name)
        with open(lst, "w") as f:
            for dp, _, names in os.walk(repo_dir):
                for n in sorted(names):
                    if n.startswith("."):
                        continue
                    rel = os.path.relpath(os.path.join(dp, n), repo_dir)
                    f.write('url = "%s/%s/%s"\noutput = "%s"\n' % (
                        self.s.url, repo_path, rel, os.path.join(self.curl_dest, rel)))
        return lst

    def curl_parallel(self, lst):
        return ["curl", "--parallel", "--parallel-max", "4", "--http1.1", "-sS", "--no-progress-meter", "--fail", "--create-dirs",
                "--cert", self.s.pki["cert"], "--cacert", self.s.pki["ca"], "-K", lst]

    def curl_one(self, repo_path, rel):
        """One plain transfer of one file, the single-stream limit."""
        return ["curl", "--http1.1", "-sS", "--no-progress-meter", "--fail", "--create-dirs",
                "--cert", self.s.pki["cert"], "--cacert", self.s.pki["ca"],
                "-o", os.path.join(self.curl_dest, rel), "%s/%s/%s" % (self.s.url, repo_path, rel)]

    # sha256sum in two processes over the files kavrel verifies
    def sha256sum(self):
        pkgs = os.path.join(self.kmirror, YUM_PATH, "Packages")
        return ["sh", "-c", "find '%s' -type f -name '*.rpm' -print0 | xargs -0 -P2 -n 16 sha256sum >/dev/null" % pkgs]

    # apt-mirror, 8 threads, wget with the client certificate from WGETRC
    def _write_apt_mirror_conf(self, repo_path=APT_PATH):
        d = os.path.join(self.work, "apt-mirror-conf")
        os.makedirs(d, exist_ok=True)
        self.apt_mirror_list = os.path.join(d, "mirror.list")
        with open(self.apt_mirror_list, "w") as f:
            f.write("\n".join([
                "set base_path " + self.aptm_base, "set nthreads 8", "set _tilde 0", "set run_postmirror 0",
                "set defaultarch amd64", "deb-amd64 %s/%s stable main" % (self.s.url, repo_path), ""]))
        self.wgetrc = os.path.join(d, "wgetrc")
        with open(self.wgetrc, "w") as f:
            f.write("certificate = %s\nprivate_key = %s\nca_certificate = %s\n" % (
                self.s.pki["client_crt"], self.s.pki["client_key"], self.s.pki["ca"]))
        self.apt_env = dict(self.env, WGETRC=self.wgetrc)

    def apt_mirror(self):
        return ["apt-mirror", self.apt_mirror_list]


NOFSYNC_C = """int fsync(int fd) { (void)fd; return 0; }
int fdatasync(int fd) { (void)fd; return 0; }
int syncfs(int fd) { (void)fd; return 0; }
"""


def build_nofsync():
    """A preload library that turns fsync and syncfs into no-ops, for the diagnostic run."""
    src = os.path.join(OUT, "nofsync.c")
    lib = os.path.join(OUT, "nofsync.so")
    with open(src, "w") as f:
        f.write(NOFSYNC_C)
    subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", lib, src], check=True)
    return lib


def count_files(top, suffix):
    n = 0
    for _, _, names in os.walk(top):
        n += sum(1 for x in names if x.endswith(suffix))
    return n


# ---------------------------------------------------------------------------
# Rounds

def round_steps(t, m, server, yum_dir, apt_dir, n_rpm, n_deb, flip, only, diagnose):
    def want(group):
        return not only or group in only

    def expect(top, suffix, n, who):
        got = count_files(top, suffix)
        if got != n:
            raise RuntimeError("%s left %d %s files, wanted %d" % (who, got, suffix, n))

    if want("yum"):
        order = ["kavrel", "dnf", "curl"] + (["nofsync", "w4"] if diagnose else [])
        if flip:
            order.reverse()
        for who in order:
            if who in ("kavrel", "nofsync", "w4"):
                # The two diagnostics are not compared: what the flush of each
                # file to storage costs, and what more connections would bring.
                # Each leaves the same complete mirror for the runs below.
                rmtree(t.kmirror)
                if who == "kavrel":
                    m.run("kavrel yum full", t.kavrel_mirror("yum"), env=t.env)
                elif who == "nofsync":
                    m.run("kavrel yum full, fsync off (diagnostic)", t.kavrel_mirror("yum"),
                          env=dict(t.env, LD_PRELOAD=diagnose))
                else:
                    m.run("kavrel yum full, --workers 4 (diagnostic)",
                          t.kavrel_mirror("yum") + ["--workers", "4"], env=t.env)
                expect(os.path.join(t.kmirror, YUM_PATH), ".rpm", n_rpm, "kavrel")
            elif who == "dnf":
                rmtree(t.dnf_dest)
                rmtree(t.dnf_cache)
                m.run("dnf yum full", t.dnf_reposync(), env=t.env)
                expect(t.dnf_dest, ".rpm", n_rpm, "dnf reposync")
            else:
                rmtree(t.curl_dest)
                m.run("curl yum full", t.curl_parallel(t.curl_yum), env=t.env)
                expect(t.curl_dest, ".rpm", n_rpm, "curl")
        for who in (["dnf", "kavrel"] if flip else ["kavrel", "dnf"]):
            if who == "kavrel":
                m.run("kavrel yum noop", t.kavrel_mirror("yum"), env=t.env)
            else:
                m.run("dnf yum noop", t.dnf_reposync(), env=t.env)
        for who in (["sha", "kavrel"] if flip else ["kavrel", "sha"]):
            if who == "kavrel":
                r = m.run("kavrel verify", t.kavrel_verify("yum"), env=t.env)
                if b"failed" in r.stdout:
                    raise RuntimeError("kavrel verify reported failures:\n" + r.stdout.decode()[-2000:])
            else:
                m.run("sha256sum -P2", t.sha256sum(), env=t.env)
        rmtree(t.dnf_dest)
        rmtree(t.curl_dest)
    if want("apt"):
        for who in (["curl", "aptm", "kavrel"] if flip else ["kavrel", "aptm", "curl"]):
            if who == "kavrel":
                rmtree(os.path.join(t.kmirror, APT_PATH))
                m.run("kavrel apt full", t.kavrel_mirror("apt"), env=t.env)
                expect(os.path.join(t.kmirror, APT_PATH), ".deb", n_deb, "kavrel")
            elif who == "curl":
                rmtree(t.curl_dest)
                m.run("curl apt full", t.curl_parallel(t.curl_apt), env=t.env)
                expect(t.curl_dest, ".deb", n_deb, "curl")
                rmtree(t.curl_dest)
            else:
                rmtree(t.aptm_base)
                m.run("apt-mirror full", t.apt_mirror(), env=t.apt_env)
                expect(t.aptm_base, ".deb", n_deb, "apt-mirror")
        for who in (["aptm", "kavrel"] if flip else ["kavrel", "aptm"]):
            if who == "kavrel":
                m.run("kavrel apt noop", t.kavrel_mirror("apt"), env=t.env)
            else:
                m.run("apt-mirror noop", t.apt_mirror(), env=t.apt_env)
        rmtree(t.aptm_base)


# How long a peer may take over one run of the small-package repositories.
PEER_TIMEOUT = 600


def scale_steps(t, m, server, count, yum_dir, apt_dir, first, flip, only):
    """A repository of count small packages: full mirror against curl over
    the same files, nothing-to-fetch against dnf reposync and apt-mirror
    (whose full runs, which their no-op runs need, happen in the first
    round only)."""
    def want(group):
        return not only or group in only

    def expect(top, suffix, who):
        got = count_files(top, suffix)
        if got != count:
            raise RuntimeError("%s left %d %s files, wanted %d" % (who, got, suffix, count))

    def full_against_curl(kind, repo, suffix, curl_list, kavrel_clear):
        """kavrel's full mirror of repo and curl over the same files, in the
        round's order; kavrel_clear is the folder emptied before its run."""
        for who in (["curl", "kavrel"] if flip else ["kavrel", "curl"]):
            if who == "kavrel":
                rmtree(kavrel_clear)
                m.run("scale kavrel %s full" % kind, t.kavrel_mirror(kind), env=t.env)
                expect(os.path.join(t.kmirror, repo), suffix, "kavrel")
            else:
                rmtree(t.curl_dest)
                m.run("scale curl %s full" % kind, t.curl_parallel(curl_list), env=t.env)
                expect(t.curl_dest, suffix, "curl")
                rmtree(t.curl_dest)

    if want("scale-yum"):
        server.entitle([SCALE_YUM])
        full_against_curl("yum", SCALE_YUM, ".rpm", t.curl_scale_yum, t.kmirror)
        if first:
            # dnf reposync does not finish a full run of this size in any
            # reasonable time (no package fetched after 11 minutes): its
            # folder gets kavrel's files, and one untimed run loads its
            # metadata cache, so that the timed runs are its no-op.
            t._write_dnf_conf(SCALE_YUM)
            rmtree(t.dnf_dest)
            rmtree(t.dnf_cache)
            os.makedirs(os.path.join(t.dnf_dest, "bench"))
            subprocess.run(["cp", "-al", os.path.join(t.kmirror, SCALE_YUM, "Packages"),
                            os.path.join(t.dnf_dest, "bench", "Packages")], check=True)
            m.run("scale dnf yum warm-up (untimed)", t.dnf_reposync(), env=t.env, timeout=PEER_TIMEOUT)
        for who in (["dnf", "kavrel"] if flip else ["kavrel", "dnf"]):
            if who == "kavrel":
                m.run("scale kavrel yum noop", t.kavrel_mirror("yum"), env=t.env)
            elif "scale dnf yum warm-up (untimed)" not in m.timed_out:
                m.run("scale dnf yum noop", t.dnf_reposync(), env=t.env, timeout=PEER_TIMEOUT)
    if want("scale-apt"):
        server.entitle([SCALE_APT])
        full_against_curl("apt", SCALE_APT, ".deb", t.curl_scale_apt, os.path.join(t.kmirror, SCALE_APT))
        if first:
            t._write_apt_mirror_conf(SCALE_APT)
            rmtree(t.aptm_base)
            m.run("scale apt-mirror full", t.apt_mirror(), env=t.apt_env, timeout=PEER_TIMEOUT)
            if "scale apt-mirror full" in m.timed_out:
                # Its no-op then starts from kavrel's files in its layout.
                rmtree(t.aptm_base)
                dst = os.path.join(t.aptm_base, "mirror", "127.0.0.1", SCALE_APT)
                os.makedirs(dst)
                subprocess.run(["cp", "-al", os.path.join(t.kmirror, SCALE_APT, "pool"), os.path.join(dst, "pool")],
                               check=True)
                m.run("scale apt-mirror warm-up (untimed)", t.apt_mirror(), env=t.apt_env, timeout=PEER_TIMEOUT)
            else:
                expect(t.aptm_base, ".deb", "apt-mirror")
        for who in (["aptm", "kavrel"] if flip else ["kavrel", "aptm"]):
            if who == "kavrel":
                m.run("scale kavrel apt noop", t.kavrel_mirror("apt"), env=t.env)
            else:
                m.run("scale apt-mirror noop", t.apt_mirror(), env=t.apt_env, timeout=PEER_TIMEOUT)


def huge_steps(t, m, server, huge_file, flip):
    """One very large package: kavrel against one curl transfer of it, and
    kavrel's peak memory against a run over one small package."""
    for who in (["curl", "kavrel"] if flip else ["kavrel", "curl"]):
        rmtree(t.kmirror)
        rmtree(t.curl_dest)
        if who == "kavrel":
            server.entitle([HUGE_YUM])
            m.run("huge kavrel yum full", t.kavrel_mirror("yum"), env=t.env)
            if count_files(os.path.join(t.kmirror, HUGE_YUM), ".rpm") != 1:
                raise RuntimeError("kavrel did not fetch the huge package")
        else:
            m.run("huge curl one file", t.curl_one(HUGE_YUM, huge_file), env=t.env)
    rmtree(t.kmirror)
    rmtree(t.curl_dest)
    server.entitle([SMALL_YUM])
    m.run("huge kavrel small run", t.kavrel_mirror("yum"), env=t.env)
    rmtree(t.kmirror)


def huge_resume(t, m, server, size):
    """Cuts kavrel's connection (nginx's workers killed) when about half of
    the huge package is on disk and records what the server sent for it
    afterwards (the cut request itself is never logged): a resumed transfer
    asks for the rest with a Range request (a 206 answer), a restarted one
    fetches the whole package again (a 200)."""
    rmtree(t.kmirror)
    server.entitle([HUGE_YUM])
    offset = server.log_offset()
    t0 = time.monotonic()
    p = subprocess.Popen(t.kavrel_mirror("yum"), env=t.env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    folder = os.path.join(t.kmirror, HUGE_YUM, "Packages")
    cut, at_cut = False, 0
    while p.poll() is None and not cut:
        time.sleep(0.05)
        try:
            got = max((os.path.getsize(os.path.join(folder, n)) for n in os.listdir(folder)), default=0)
        except OSError:
            continue
        if got >= size // 2:
            master = int(open(os.path.join(server.dir, "nginx.pid")).read())
            workers = subprocess.run(["pgrep", "-P", str(master)], stdout=subprocess.PIPE).stdout.split()
            for w in workers:
                os.kill(int(w), signal.SIGKILL)
            cut, at_cut = True, got
    err = p.communicate()[1].decode(errors="replace")
    wall = time.monotonic() - t0
    time.sleep(0.5)
    sent, statuses = 0, []
    with open(server.access_log, "rb") as f:
        f.seek(offset)
        for line in f.read().decode(errors="replace").splitlines():
            if ".rpm " in line:
                parts = line.rsplit('"', 1)[-1].split()
                statuses.append(parts[0])
                sent += int(parts[1])
    ok = p.returncode == 0 and cut and "206" in statuses
    m.extra["huge resume"] = {"status": p.returncode, "cut": cut, "at_cut": at_cut, "wall": wall,
                              "answers": statuses, "sent": sent, "size": size, "resumed": ok}
    log("  huge resume: status %d, cut at %.2f GiB, then answers %s with %.2f GiB for a %.2f GiB package, %.1f s%s" % (
        p.returncode, at_cut / 2**30, " ".join(statuses), sent / 2**30, size / 2**30, wall,
        "" if ok else "\n" + err[-2000:]))
    rmtree(t.kmirror)


def many_steps(t, m, server, repos, per, flip):
    """repos repositories of per packages each in one run, against one
    repository of all those packages."""
    many = [MANY_YUM % i for i in range(repos)]
    for who in (["one", "many"] if flip else ["many", "one"]):
        rmtree(t.kmirror)
        if who == "many":
            server.entitle(many)
            m.run("many kavrel %d repositories" % repos, t.kavrel_mirror("yum"), env=t.env)
            got = sum(count_files(os.path.join(t.kmirror, p), ".rpm") for p in many)
        else:
            server.entitle([ONE_YUM])
            m.run("many kavrel one repository", t.kavrel_mirror("yum"), env=t.env)
            got = count_files(os.path.join(t.kmirror, ONE_YUM), ".rpm")
        if got != repos * per:
            raise RuntimeError("kavrel left %d packages, wanted %d" % (got, repos * per))
    rmtree(t.kmirror)


def parse_steps(m, count, rounds):
    """primary_bench: the yum package list parsed against gzip -dc of it,
    alternating, in the same run."""
    exe = os.environ.get("KAVREL_PRIMARY_BENCH") or os.path.join(os.path.dirname(m.kavrel), "bench", "primary_bench")
    res = subprocess.run([exe, str(count), os.path.join(OUT, "primary-%d.xml.gz" % count), str(rounds)],
                         stdout=subprocess.PIPE, check=True)
    out = res.stdout.decode()
    log(out)
    for line in out.splitlines():
        if line.startswith("gzip -dc"):
            m.extra["parse floor"] = float(line.split()[3])
        elif line.startswith("ParsePrimary"):
            m.extra["parse"] = float(line.split()[1])
        elif line.startswith("peak memory delta"):
            m.extra["parse memory"] = line.split(None, 3)[3]
    os.remove(os.path.join(OUT, "primary-%d.xml.gz" % count))


COMPARISONS = [
    # (what, kavrel sample, peer sample, aim for the ratio kavrel/peer, and
    # for the kavrel median in seconds)
    ("full yum mirror, empty folder", "kavrel yum full", "dnf yum full", 0.5, None),
    ("full yum mirror, the raw limit", "kavrel yum full", "curl yum full", 1.18, None),
    ("yum mirror, nothing to fetch", "kavrel yum noop", "dnf yum noop", 0.15, 0.25),
    ("verify the yum mirror", "kavrel verify", "sha256sum -P2", 1.0, None),
    ("full apt mirror, empty folder", "kavrel apt full", "apt-mirror full", 1.0, None),
    ("full apt mirror, the raw limit", "kavrel apt full", "curl apt full", 1.18, None),
    ("apt mirror, nothing to fetch", "kavrel apt noop", "apt-mirror noop", 0.5, None),
    ("small-package yum mirror, the raw limit", "scale kavrel yum full", "scale curl yum full", 1.25, None),
    ("small-package yum mirror, nothing to fetch", "scale kavrel yum noop", "scale dnf yum noop", 0.15, 1.0),
    ("small-package apt mirror, the raw limit", "scale kavrel apt full", "scale curl apt full", 1.25, None),
    ("small-package apt mirror, nothing to fetch", "scale kavrel apt noop", "scale apt-mirror noop", 0.5, 1.0),
    ("one huge package (throughput >= 0.9 of curl)", "huge kavrel yum full", "huge curl one file", 1 / 0.9, None),
    ("many repositories in one run", "many kavrel %d repositories", "many kavrel one repository", 1.3, None),
]


def med(samples, key):
    return statistics.median(s[key] for s in samples)


def report(m, mode, meta):
    lines = ["| kavrel run | peer | kavrel times (s) | peer times (s) | kavrel median | peer median | ratio | aim | met |",
             "|---|---|---|---|---|---|---|---|---|"]
    verdicts = []
    for what, k, p, aim, limit in COMPARISONS:
        if "%d" in k:
            k = k % meta["many"][0]
        if k not in m.samples or p not in m.samples:
            continue
        km, pm = med(m.samples[k], "wall"), med(m.samples[p], "wall")
        ratio = km / pm if pm > 0 else float("inf")
        ok = ratio <= aim and (limit is None or km < limit)
        verdicts.append(ok)
        lines.append("| %s (`%s`) | `%s` | %s | %s | %.2f | %.2f | %.3f | <= %.2f%s | %s |" % (
            what, k, p, " ".join("%.2f" % s["wall"] for s in m.samples[k]),
            " ".join("%.2f" % s["wall"] for s in m.samples[p]), km, pm, ratio, aim,
            "" if limit is None else " and < %g s" % limit, "yes" if ok else "NO"))
    if "huge resume" in m.extra:
        h = m.extra["huge resume"]
        verdicts.append(h["resumed"])
        lines.append("| one huge package, connection cut (`huge resume`) | | %.2f | | | | cut at %.2f of %.2f GiB, then %s with %.2f GiB | resumed, not restarted | %s |" % (
            h["wall"], h["at_cut"] / 2**30, h["size"] / 2**30, " ".join(h["answers"]), h["sent"] / 2**30,
            "yes" if h["resumed"] else "NO"))
    if "parse" in m.extra:
        ratio = m.extra["parse"] / m.extra["parse floor"]
        ok = ratio <= 2.0
        verdicts.append(ok)
        lines.append("| parse the yum package list (`primary_bench %d`, memory %s) | `gzip -dc` | | | %.2f | %.2f | %.3f | <= 2.00 | %s |" % (
            meta["parse"], m.extra["parse memory"], m.extra["parse"], m.extra["parse floor"], ratio,
            "yes" if ok else "NO"))
    lines += ["", "| run | median wall (s) | peak RSS median (MiB) | peak RSS max (MiB) | requests | connections | most requests on one connection |",
              "|---|---|---|---|---|---|---|"]
    for name, samples in m.samples.items():
        lines.append("| %s | %.2f | %.1f | %.1f | %d | %d | %d |" % (
            name, med(samples, "wall"), med(samples, "rss_kib") / 1024, max(s["rss_kib"] for s in samples) / 1024,
            samples[-1]["requests"], samples[-1]["connections"], samples[-1]["max_per_connection"]))
    for name in sorted(m.timed_out):
        lines.append("")
        lines.append("`%s` was cut off after %d s: its time is a lower bound." % (name, PEER_TIMEOUT))
    kpeak = max((s["rss_kib"] for n, ss in m.samples.items() if n.startswith("kavrel") for s in ss), default=0)
    lines += ["", "kavrel peak memory over the base runs: %.1f MiB (aim <= 64 MiB: %s)" % (
        kpeak / 1024, "yes" if kpeak <= 64 * 1024 else "NO")]
    for what, name, limit in m.memory_aims:
        if name not in m.samples:
            continue
        peak = max(s["rss_kib"] for s in m.samples[name])
        ok = peak <= limit
        verdicts.append(ok)
        lines.append("%s: %.1f MiB (aim <= %.1f MiB: %s)" % (what, peak / 1024, limit / 1024, "yes" if ok else "NO"))
    lines += ["", "Machine: %s" % meta["machine"], "Data: %s" % meta["data"],
              "Runs per tool: %d; one-minute load average at the runs' starts: %.2f to %.2f" % (
                  meta["runs"], meta["load_min"], meta["load_max"])]
    text = "\n".join(lines) + "\n"
    with open(os.path.join(OUT, "results-%s.md" % mode), "w") as f:
        f.write(text)
    with open(os.path.join(OUT, "results-%s.json" % mode), "w") as f:
        json.dump({"meta": meta, "samples": m.samples, "extra": m.extra}, f, indent=1)
    print(text)
    return all(verdicts)


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def dir_size(top):
    total = 0
    for dp, _, names in os.walk(top):
        for n in names:
            total += os.path.getsize(os.path.join(dp, n))
    return total


def main(argv):
    global PEER_TIMEOUT
    ap = argparse.ArgumentParser()
    ap.add_argument("mode", choices=sorted(MODES))
    ap.add_argument("--runs", type=int)
    ap.add_argument("--max-wait", type=int, help="seconds to wait for a quiet machine before each round")
    ap.add_argument("--only", default="", help="any of yum,apt,scale (scale-yum,scale-apt),huge,many,parse")
    ap.add_argument("--peer-timeout", type=int, default=PEER_TIMEOUT,
                    help="seconds a peer may take over one run of the small-package repositories")
    ap.add_argument("--no-diagnostics", action="store_true",
                    help="skip the kavrel runs with fsync off and with 4 workers")
    a = ap.parse_args(argv[1:])
    mode = MODES[a.mode]
    runs = a.runs or mode["runs"]
    max_wait = mode["max_wait"] if a.max_wait is None else a.max_wait
    only = set(x for x in a.only.split(",") if x)
    PEER_TIMEOUT = a.peer_timeout
    if "scale" in only:
        only |= {"scale-yum", "scale-apt"}

    kavrel = os.environ.get("KAVREL_BIN") or os.path.join(ROOT, "build-bench", "kavrel")
    for tool in ("dnf", "apt-mirror", "curl", "nginx", "/usr/bin/time"):
        if not shutil.which(tool):
            log("missing %s: run bench/install-peers" % tool)
            return 2

    def want(group):
        if group == "scale":
            return want("scale-yum") or want("scale-apt")
        return not only or group in only

    log("generating (cached) repositories ...")
    yum_dir = gen.ensure("yum", *mode["yum"])
    apt_dir = gen.ensure("apt", *mode["apt"])
    n_rpm = count_files(os.path.join(yum_dir, "Packages"), ".rpm")
    n_deb = count_files(os.path.join(apt_dir, "pool"), ".deb")
    data = "yum %d RPMs, %.0f MiB; apt %d debs, %.0f MiB" % (
        n_rpm, dir_size(yum_dir) / 2**20, n_deb, dir_size(apt_dir) / 2**20)
    repos = [(YUM_PATH, yum_dir), (APT_PATH, apt_dir)]
    scale = mode["scale"]
    if want("scale"):
        scale_yum = gen.ensure_synth("yum", scale, 1 << 10, 8 << 10)
        scale_apt = gen.ensure_synth("apt", scale, 1 << 10, 8 << 10)
        repos += [(SCALE_YUM, scale_yum), (SCALE_APT, scale_apt)]
        data += "; small-package repositories: %d packages of 1-8 KiB each (yum %.0f MiB, apt %.0f MiB)" % (
            scale, dir_size(scale_yum) / 2**20, dir_size(scale_apt) / 2**20)
    huge = mode["huge"]
    if want("huge"):
        huge_dir = gen.ensure_synth("yum", 1, huge, huge)
        small_dir = gen.ensure_synth("yum", 1, 1 << 20, 1 << 20)
        huge_file = os.path.relpath(next(os.path.join(dp, n) for dp, _, ns in os.walk(os.path.join(huge_dir, "Packages"))
                                         for n in ns), huge_dir)
        repos += [(HUGE_YUM, huge_dir), (SMALL_YUM, small_dir)]
        data += "; one package of %.2f GiB" % (huge / 2**30)
    n_many, per_many, total_many = mode["many"]
    if want("many"):
        sizes = gen.sizes(n_many * per_many, total_many, 7)
        one_dir = gen.ensure_synth("yum", n_many * per_many, 0, 0, 7, sizes, "one-%d" % total_many)
        for i in range(n_many):
            d = gen.ensure_synth("yum", per_many, 0, 0, 100 + i, sizes[i * per_many:(i + 1) * per_many],
                                 "many-%d" % total_many)
            repos.append((MANY_YUM % i, d))
        repos.append((ONE_YUM, one_dir))
        data += "; %d repositories of %d packages against one of %d (%.0f MiB in all)" % (
            n_many, per_many, n_many * per_many, total_many / 2**20)
    log(data)

    work = os.path.join(OUT, "work")
    rmtree(work)
    os.makedirs(work)
    server = Server(repos)

    def on_signal(signum, _frame):
        raise SystemExit(128 + signum)

    signal.signal(signal.SIGTERM, on_signal)
    try:
        log("upstream at %s" % server.url)
        t = Tools(server, kavrel, work)
        t.curl_yum = t.write_curl_list("yum", YUM_PATH, yum_dir)
        t.curl_apt = t.write_curl_list("apt", APT_PATH, apt_dir)
        if want("scale"):
            t.curl_scale_yum = t.write_curl_list("scale-yum", SCALE_YUM, scale_yum)
            t.curl_scale_apt = t.write_curl_list("scale-apt", SCALE_APT, scale_apt)
        m = Measure(server, kavrel)
        m.memory_aims.append(("kavrel peak memory, %d small packages (64 MiB + 400 bytes a package)" % scale,
                              "scale kavrel yum full", 64 * 1024 + scale * 400 // 1024))
        m.memory_aims.append(("kavrel peak memory, %d small apt packages" % scale,
                              "scale kavrel apt full", 64 * 1024 + scale * 400 // 1024))
        diagnose = None if a.no_diagnostics else build_nofsync()
        loads = []
        for r in range(runs):
            load = wait_quiet(max_wait)
            loads.append(load)
            log("round %d/%d (load %.2f)" % (r + 1, runs, load))
            flip = r % 2 == 1
            if want("yum") or want("apt"):
                server.entitle([YUM_PATH, APT_PATH])
                t._write_dnf_conf(YUM_PATH)
                t._write_apt_mirror_conf(APT_PATH)
                round_steps(t, m, server, yum_dir, apt_dir, n_rpm, n_deb, flip,
                            [x for x in ("yum", "apt") if want(x)], diagnose)
            if want("scale"):
                scale_steps(t, m, server, scale, scale_yum, scale_apt, r == 0, flip,
                            [x for x in ("scale-yum", "scale-apt") if want(x)])
            if want("huge"):
                huge_steps(t, m, server, huge_file, flip)
                if r == 0 and huge >= 64 << 20:  # a smaller one may be complete before the cut
                    huge_resume(t, m, server, huge)
            if want("many"):
                many_steps(t, m, server, n_many, per_many, flip)
        if want("huge") and "huge kavrel small run" in m.samples:
            small = max(s["rss_kib"] for s in m.samples["huge kavrel small run"])
            m.memory_aims.append(("kavrel peak memory, one %.2f GiB package (aim: the small run's %.1f MiB + 2 MiB)"
                                  % (huge / 2**30, small / 1024), "huge kavrel yum full", small + 2048))
        if want("parse"):
            parse_steps(m, mode["parse"], 3 if runs < 5 else 5)
        meta = {"machine": "%d processors, %s, %s" % (os.cpu_count(), cpu_model(), platform.platform()),
                "data": data, "runs": runs, "load_min": min(loads), "load_max": max(loads),
                "url": server.url, "kavrel": kavrel, "many": mode["many"], "parse": mode["parse"]}
        ok = report(m, a.mode, meta)
    finally:
        server.stop()
        rmtree(work)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
