"""What the end-to-end tests share: the built binary run with a clean
environment, and the test upstream started by upstream.py.

    import kavrel_e2e as k

    class Remote(k.Suite):                # self.up: DIR/upstream.json as an object
        def test_repos(self):             # self.home: fresh HOME/XDG folders, removed after the test
            r = self.run_k("list", "remote", "repos", *self.up.args("-p", self.home.mirror))
            r.status, r.stdout, r.stderr

            with self.up.variant() as v:  # a private served root: its own entitlements
                v.entitle(["a/b/c-1-x64_redhat_linux_7-yum"])
                self.mirror(v.args())
"""

import contextlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

import upstream as _up  # noqa: E402  (the builders, re-exported below)

build_rpms = _up.build_rpms
build_debs = _up.build_debs
make_repo = _up.make_repo
make_yum_repo = _up.make_yum_repo
make_apt_repo = _up.make_apt_repo
regenerate = _up.regenerate
regenerate_yum = _up.regenerate_yum
regenerate_apt = _up.regenerate_apt
bump_repomd = _up.bump_repomd
repomd_revision = _up.repomd_revision
make_deployment_zip = _up.make_deployment_zip
rpm_file_name = _up.rpm_file_name
deb_file_name = _up.deb_file_name
sha256_file = _up.sha256_file
write_entitlements = _up.write_entitlements
write_location_groups = _up.write_location_groups
write_docker = _up.write_docker
LOCATION_GROUPS = _up.LOCATION_GROUPS
YUM7, YUM8, APT22, DOCKER7, UNSUPPORTED7 = _up.YUM7, _up.YUM8, _up.APT22, _up.DOCKER7, _up.UNSUPPORTED7

FAILURE = 255  # exit status of a failed command
LOCK_FILE = ".kavrel.lock"  # the lock file every run keeps in the mirror folder

# What kavrel leaves only while it runs: staged files and kept copies of
# replaced ones (hidden, with a fixed infix), and a repository's commit record.
LEFTOVER = re.compile(r"^\..+\.kavrel-(tmp|old)\.[0-9a-f]+$")
COMMIT_RECORD = ".kavrel-commit"


def is_leftover(name):
    return bool(LEFTOVER.match(name)) or name == COMMIT_RECORD


def leftovers(root):
    """Every leftover below root, sorted."""
    return sorted(os.path.join(dp, f) for dp, _, fs in os.walk(root) for f in fs if is_leftover(f))


def binary():
    b = os.environ.get("KAVREL_BIN")
    if not b:
        raise RuntimeError("KAVREL_BIN is not set (run through ctest)")
    return b


class Result:
    def __init__(self, args, status, stdout, stderr):
        self.args, self.status, self.stdout, self.stderr = args, status, stdout, stderr

    def __repr__(self):
        return "kavrel %s -> %d\n--- stdout\n%s--- stderr\n%s" % (
            " ".join(self.args), self.status, self.stdout, self.stderr)


class TempHome:
    """A fresh home for one test: HOME, XDG_CONFIG_HOME ($APPDATA) and
    XDG_STATE_HOME ($LOCALAPPDATA) inside one temporary folder, and a mirror
    folder path (not created). Removed when the test ends."""

    def __init__(self, test=None):
        self.root = tempfile.mkdtemp(prefix="kavrel-e2e-")
        self.home = os.path.join(self.root, "home")
        self.config = os.path.join(self.home, ".config")
        self.state = os.path.join(self.home, ".local", "state")
        self.appdata = os.path.join(self.config, "kavrel")  # default ca.pem / cert.pem folder
        self.mirror = os.path.join(self.root, "mirror")
        os.makedirs(self.config)
        os.makedirs(self.state)
        if test is not None:
            test.addCleanup(self.remove)

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def env(self):
        return {"HOME": self.home, "XDG_CONFIG_HOME": self.config, "XDG_STATE_HOME": self.state}

    def install_default_credentials(self, up, ca=True, cert=True):
        """Copies the upstream's CA and client PEM to $APPDATA/kavrel/{ca,cert}.pem."""
        os.makedirs(self.appdata, exist_ok=True)
        if ca:
            shutil.copy(up.pki["ca"], os.path.join(self.appdata, "ca.pem"))
        if cert:
            shutil.copy(up.pki["cert"], os.path.join(self.appdata, "cert.pem"))


_CLEARED = ("HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
            "USERPROFILE", "APPDATA", "LOCALAPPDATA",
            "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy",
            "ALL_PROXY", "all_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE")


def environment(home=None, env=None):
    """The environment a run gets: this one's PATH and locale without home,
    proxy and CA variables; then home's folders (a TempHome; without one,
    HOME is the temporary folder) and env (a dict)."""
    e = {k: v for k, v in os.environ.items() if k not in _CLEARED}
    e.update(home.env() if home is not None else {"HOME": tempfile.gettempdir()})
    e.update(env or {})
    return e


def run(args, home=None, env=None, timeout=300, stdin=None, cwd=None):
    """Runs the binary with args in environment(home, env) and returns a
    Result (text output)."""
    p = subprocess.run([binary()] + list(args), env=environment(home, env), cwd=cwd,
                       stdin=stdin or subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=timeout)
    return Result(list(args), p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace"))


def popen(args, home=None, env=None, cwd=None):
    """Starts the binary without waiting (for interrupt tests); pipes for output."""
    return subprocess.Popen([binary()] + list(args), env=environment(home, env), cwd=cwd, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def run_measured(args, home, env=None, limit_as=None):
    """Runs the binary, under an address space of limit_as bytes when given:
    (status, stdout, stderr, peak resident size in bytes, seconds)."""

    def limit():
        import resource  # POSIX only, like the limit itself

        resource.setrlimit(resource.RLIMIT_AS, (limit_as, limit_as))

    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        start = time.monotonic()
        p = subprocess.Popen([binary()] + list(args), env=environment(home, env), stdin=subprocess.DEVNULL,
                             stdout=out, stderr=err, preexec_fn=limit if limit_as else None)
        _, status, usage = os.wait4(p.pid, 0)
        took = time.monotonic() - start
        p.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        return (p.returncode, out.read().decode(errors="replace"), err.read().decode(errors="replace"),
                usage.ru_maxrss * 1024, took)


def stop(p, signo, timeout=60):
    """Sends signo to the process p (from popen) and waits for it to end,
    killing it if it does not; returns (status, standard error as text)."""
    try:
        p.send_signal(signo)
        _, err = p.communicate(timeout=timeout)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    return p.returncode, err.decode(errors="replace")


class Upstream:
    """DIR/upstream.json: url, slow_url, port, root (served folder), knobs,
    pki (paths of every credential), repos (path, type, platform, packages,
    dir, files), entitled, platforms, access_log, big_file."""

    def __init__(self, info):
        self.__dict__.update(info)

    # Option lists.
    def url_args(self):
        return ["--url", self.url]

    def pem_args(self):
        return ["--cacert", self.pki["ca"], "--cert", self.pki["cert"]]

    def zip_args(self):
        return ["--deployment-data", self.pki["zip"], "--cacert", self.pki["ca"]]

    def zip_only_args(self):
        """The archive alone: its CA entry is the trust anchor."""
        return ["--deployment-data", self.pki["zip"]]

    def args(self, *more):
        """--url and the PEM credentials, then more."""
        return self.url_args() + self.pem_args() + list(more)

    def repo(self, path):
        for r in self.repos:
            if r["path"] == path:
                return r
        raise KeyError(path)

    def repo_dir(self, path):
        return os.path.join(self.root, path)

    # Served-tree changes. Each returns what it changed; tests that change
    # the shared tree must put it back (use variant() to avoid that).
    def add_rpm(self, repo_path, name, version, release="1", arch="noarch", size=64, regenerate=True, root=None):
        repo_dir = os.path.join(root or self.root, repo_path)
        made = build_rpms(self.workdir, os.path.join(repo_dir, "Packages"),
                          [{"name": name, "version": version, "release": release, "arch": arch, "size": size}])
        if regenerate:
            regenerate_yum(repo_dir)
        return made

    def add_deb(self, repo_path, name, version, arch="all", size=64, regenerate=True, root=None):
        repo_dir = os.path.join(root or self.root, repo_path)
        made = build_debs(self.workdir, os.path.join(repo_dir, "pool", "main"),
                          [{"name": name, "version": version, "arch": arch, "size": size}])
        if regenerate:
            regenerate_apt(repo_dir)
        return made

    def remove_package(self, repo_path, file_name, repo_type, regenerate=True, root=None):
        """Deletes a package file (name relative to Packages/ or pool/main/)."""
        repo_dir = os.path.join(root or self.root, repo_path)
        sub = "pool/main" if repo_type == "apt" else "Packages"
        os.remove(os.path.join(repo_dir, sub, file_name))
        if regenerate:
            _up.regenerate(repo_dir, repo_type)

    @contextlib.contextmanager
    def fail500(self, rel_path):
        """While active, /rel_path (and /slow/rel_path) answers 500."""
        marker = os.path.join(self.knobs, "fail500", rel_path.lstrip("/"))
        os.makedirs(os.path.dirname(marker), exist_ok=True)
        with open(marker, "w"):
            pass
        try:
            yield
        finally:
            os.remove(marker)

    @contextlib.contextmanager
    def variant(self, name=None):
        """A private served root below the main one, removed afterwards. It
        starts with the main location groups and no entitlements; repositories
        are made in it with v.make_repo or linked from the main tree with
        v.link_repo."""
        v = Variant(self, name or uuid.uuid4().hex[:12])
        try:
            yield v
        finally:
            shutil.rmtree(v.root, ignore_errors=True)

    def access_log_lines(self):
        with open(self.access_log) as f:
            return f.read().splitlines()


class Variant:
    """A served root at <upstream url>/t/<name>."""

    def __init__(self, up, name):
        self.up = up
        self.name = name
        self.root = os.path.join(up.root, "t", name)
        self.url = up.url + "/t/" + name
        self.slow_url = up.slow_url + "/t/" + name
        os.makedirs(self.root)
        write_location_groups(self.root)

    def url_args(self):
        return ["--url", self.url]

    def args(self, *more):
        return self.url_args() + self.up.pem_args() + list(more)

    def entitle(self, paths, restriction_code=_up.RESTRICTION_CODE, extra=None):
        return write_entitlements(self.root, paths, restriction_code, extra)

    def write(self, rel_path, data):
        """Any file in the served root (bytes or text)."""
        return _up._write(os.path.join(self.root, rel_path), data)

    def remove(self, rel_path):
        os.remove(os.path.join(self.root, rel_path))

    def make_repo(self, path, repo_type, packages):
        return make_repo(self.root, self.up.workdir, path, repo_type, packages)

    def link_repo(self, path, main_path=None):
        """Serves the main tree's repository at path in this variant (a link:
        changes to one show in the other)."""
        dst = os.path.join(self.root, path)
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        os.symlink(os.path.join(self.up.root, main_path or path), dst)
        return dst

    def copy_repo(self, path, main_path=None):
        """A private copy of a main repository, safe to change."""
        dst = os.path.join(self.root, path)
        shutil.copytree(os.path.join(self.up.root, main_path or path), dst, symlinks=False)
        return dst

    def repo_dir(self, path):
        return os.path.join(self.root, path)


def upstream():
    """The running upstream of this ctest run (KAVREL_UPSTREAM_DIR)."""
    d = os.environ.get("KAVREL_UPSTREAM_DIR")
    if not d:
        raise RuntimeError("KAVREL_UPSTREAM_DIR is not set (run through ctest)")
    with open(os.path.join(d, "upstream.json")) as f:
        return Upstream(json.load(f))


class Suite(unittest.TestCase):
    """The base of the end-to-end suites: cls.up is the shared upstream
    (unless the suite sets shared_upstream = False), self.home a fresh
    TempHome for each test, and the helpers most suites use."""

    shared_upstream = True

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if cls.shared_upstream:
            cls.up = upstream()

    def setUp(self):
        super().setUp()
        self.home = TempHome(self)

    def run_k(self, *args, home=None, **kw):
        """The binary with args, in home (this test's unless given)."""
        return run(list(args), home or self.home, **kw)

    def mirror(self, args, *more, home=None, env=None):
        """mirror with args, then -p and the mirror folder of home (this
        test's unless given), then more."""
        home = home or self.home
        return run(["mirror", *args, "-p", home.mirror, *more], home, env=env)

    def mirrored_variant(self, v, paths, home=None):
        """Entitles the variant v to copies of the main repositories paths
        and mirrors them once into home (this test's unless given)."""
        v.entitle(list(paths))
        for p in paths:
            v.copy_repo(p)
        r = self.mirror(v.args(), home=home)
        self.assertEqual(r.status, 0, r)

    def local(self, repo, rel=""):
        """A path in this test's mirror folder."""
        return os.path.join(self.home.mirror, repo, rel)

    def assertNoLeftovers(self, mirror=None):
        """No staged file, kept copy or commit record below mirror (this test's mirror folder unless given)."""
        self.assertEqual(leftovers(mirror or self.home.mirror), [])


def sparse(path, size):
    """Makes path a file of size bytes without writing them."""
    with open(path, "r+b" if os.path.exists(path) else "wb") as f:
        f.truncate(size)


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def tree(root):
    """Every file below root as {relative path: bytes} (for "left unchanged"
    checks), without the mirror folder's lock file, which any run creates."""
    out = {}
    if not os.path.exists(root):
        return out
    for dp, _, fs in os.walk(root):
        for f in fs:
            p = os.path.join(dp, f)
            rel = os.path.relpath(p, root)
            if rel != LOCK_FILE:
                out[rel] = read_bytes(p)
    return out
