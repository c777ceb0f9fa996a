#!/usr/bin/env python3
# needs: upstream
"""The mirror as real clients meet it: served by nginx over plain HTTP,
read by Debian's apt-get (signed-by the upstream's key, no trusted=yes) and
by dnf (repo_gpgcheck=1), before and after an upstream update and while a
mirror run commits; --keyring refusing tampered metadata; a run against an
unchanged upstream touching nothing; superseded hash-named metadata pruned;
the entitlement documents private."""

import os
import shutil
import stat
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.request

import kavrel_e2e as k
import upstream as fixture

NGINX_CONF = """\
{user}worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/error.log;
daemon on;
events {{ worker_connections 64; }}
http {{
  access_log {dir}/access.log;
  client_body_temp_path {dir}/tmp;
  proxy_temp_path {dir}/tmp;
  fastcgi_temp_path {dir}/tmp;
  uwsgi_temp_path {dir}/tmp;
  scgi_temp_path {dir}/tmp;
  default_type application/octet-stream;
  server {{
    listen 127.0.0.1:{port};
    root {root};
    autoindex on;
    location ~ ^/(entitlements|location_group_declarations)\\.json$ {{ deny all; }}
  }}
}}
"""


class Served:
    """nginx serving root over plain HTTP, as the README shows."""

    def __init__(self, root, work):
        self.dir = os.path.join(work, "nginx")
        os.makedirs(os.path.join(self.dir, "tmp"))
        os.makedirs(root, exist_ok=True)
        self.port = fixture.free_port()
        conf = os.path.join(self.dir, "nginx.conf")
        fixture._write(conf, NGINX_CONF.format(user="user root root;\n" if os.geteuid() == 0 else "",
                                               dir=self.dir, port=self.port, root=root))
        fixture._run(["nginx", "-p", self.dir, "-c", conf, "-e", os.path.join(self.dir, "error.log")])
        for _ in range(100):
            if fixture._read_pid(self.dir):
                break
            time.sleep(0.05)
        if not fixture._wait_listening(self.port, fixture._read_pid(self.dir)):
            raise RuntimeError("the mirror's nginx did not start")
        self.url = "http://127.0.0.1:%d" % self.port

    def stop(self):
        fixture.stop(self.dir)

    def status(self, rel):
        try:
            with urllib.request.urlopen(self.url + "/" + rel) as r:
                return r.status
        except urllib.error.HTTPError as e:
            return e.code


class AptClient:
    """apt-get with a private root: its own sources, lists and state."""

    def __init__(self, work, url, repo, key):
        self.root = os.path.join(work, "apt")
        for d in ("etc/apt/apt.conf.d", "etc/apt/preferences.d", "etc/apt/sources.list.d", "var/lib/dpkg",
                  "var/lib/apt/lists/partial", "var/cache/apt/archives/partial", "dl"):
            os.makedirs(os.path.join(self.root, d), exist_ok=True)
        fixture._write(os.path.join(self.root, "var/lib/dpkg/status"), "")
        fixture._write(os.path.join(self.root, "etc/apt/sources.list"),
                       "deb [signed-by=%s arch=amd64] %s/%s stable main\n" % (key, url, repo))
        self.conf = fixture._write(os.path.join(self.root, "apt.conf"), "\n".join([
            'Dir "%s/";' % self.root, 'Dir::State::status "%s/var/lib/dpkg/status";' % self.root,
            'APT::Architecture "amd64";', 'APT::Architectures { "amd64"; };', 'APT::Sandbox::User "root";',
            'Debug::NoLocking "true";', 'Acquire::Languages "none";', 'Acquire::Retries "0";', ""]))

    def run(self, *args):
        env = dict(os.environ, APT_CONFIG=self.conf, LC_ALL="C")
        return subprocess.run(["apt-get", "-q", *args], cwd=os.path.join(self.root, "dl"), env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)

    def update(self):
        r = self.run("update")
        # apt-get update exits 0 on some fetch failures; its warnings tell.
        ok = r.returncode == 0 and b"\nW:" not in b"\n" + r.stdout and b"\nE:" not in b"\n" + r.stdout
        return ok, r.stdout.decode(errors="replace")

    def download(self, name):
        r = self.run("download", name)
        return r.returncode == 0, r.stdout.decode(errors="replace")

    def downloaded(self):
        return sorted(os.listdir(os.path.join(self.root, "dl")))


class DnfClient:
    """dnf with a private configuration, cache and install root."""

    def __init__(self, work, url, repo, key):
        self.root = os.path.join(work, "dnf")
        repos = os.path.join(self.root, "repos")
        os.makedirs(repos)
        os.makedirs(os.path.join(self.root, "dl"))
        self.conf = fixture._write(os.path.join(self.root, "dnf.conf"), "\n".join([
            "[main]", "gpgcheck=0", "repo_gpgcheck=1", "reposdir=" + repos,
            "cachedir=" + os.path.join(self.root, "cache"), "logdir=" + os.path.join(self.root, "log"),
            "persistdir=" + os.path.join(self.root, "persist"), "metadata_expire=0", "install_weak_deps=0",
            "retries=1", ""]))
        fixture._write(os.path.join(repos, "kavrel.repo"), "\n".join([
            "[kavrel]", "name=kavrel mirror", "baseurl=%s/%s" % (url, repo), "gpgkey=file://" + key,
            "repo_gpgcheck=1", "gpgcheck=0", "enabled=1", "skip_if_unavailable=0", ""]))

    def run(self, *args):
        cmd = ["dnf", "-c", self.conf, "--installroot", os.path.join(self.root, "root"),
               "--setopt=reposdir=" + os.path.join(self.root, "repos"), "--releasever=7", "-y", *args]
        r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120,
                           env=dict(os.environ, LC_ALL="C.UTF-8"))
        return r.returncode == 0, r.stdout.decode(errors="replace")

    def update(self):
        return self.run("makecache")

    def names(self):
        ok, out = self.run("-q", "repoquery", "--qf", "%{name}-%{version}")
        return ok, sorted(set(l for l in out.splitlines() if l and not l.startswith(("Ignoring", "Last"))))

    def download(self, name):
        return self.run("download", "--destdir", os.path.join(self.root, "dl"), name)

    def downloaded(self):
        return sorted(os.listdir(os.path.join(self.root, "dl")))

    def stop_agents(self):
        """Stops the gpg-agent dnf's key checks started in its cache."""
        for dp, ds, _ in os.walk(self.root):
            for d in ds:
                if d == "pubring":
                    stop_agent(os.path.join(dp, d))


def stop_agent(home):
    subprocess.run(["gpgconf", "--homedir", home, "--kill", "gpg-agent"], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def files_with_times(root):
    """{relative path: (mtime_ns, inode)} of every file below root."""
    out = {}
    for dp, _, fs in os.walk(root):
        for f in fs:
            st = os.stat(os.path.join(dp, f))
            out[os.path.relpath(os.path.join(dp, f), root)] = (st.st_mtime_ns, st.st_ino)
    return out


class Clients(k.Suite):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.keys = tempfile.mkdtemp(prefix="kavrel-e2e-keys-")
        cls.key = fixture.make_signing_key(os.path.join(cls.keys, "signer"))
        cls.other_key = fixture.make_signing_key(os.path.join(cls.keys, "other"))

    @classmethod
    def tearDownClass(cls):
        for key in (cls.key, cls.other_key):
            stop_agent(key["home"])
        shutil.rmtree(cls.keys, ignore_errors=True)
        super().tearDownClass()

    def signed_variant(self, v, repos=(k.YUM7, k.APT22)):
        """Signed copies of the main repositories in v, apt with by-hash."""
        v.entitle(list(repos))
        for repo in repos:
            v.copy_repo(repo)
            self.publish(v, repo)

    def publish(self, v, repo):
        if repo == k.APT22:
            fixture.regenerate_apt(v.repo_dir(repo), by_hash=True)
            fixture.sign_repo(v.repo_dir(repo), "apt", self.key)
        else:
            fixture.regenerate_yum(v.repo_dir(repo))
            fixture.sign_repo(v.repo_dir(repo), "yum", self.key)

    def add_packages(self, v, name, publish=True):
        self.up.add_rpm(k.YUM7, name, "1.0", root=v.root, regenerate=False)
        self.up.add_deb(k.APT22, name, "1.0-1", root=v.root, regenerate=False)
        if publish:
            self.publish(v, k.YUM7)
            self.publish(v, k.APT22)

    def serve(self):
        served = Served(self.home.mirror, self.home.root)
        self.addCleanup(served.stop)
        return served

    def test_apt_get_and_dnf_use_the_served_mirror_before_and_after_an_update(self):
        with self.up.variant() as v:
            self.signed_variant(v)
            r = self.mirror(v.args("--keyring", self.key["armored"]))
            self.assertEqual(r.status, 0, r)
            for rel in ("dists/stable/InRelease", "dists/stable/Release.gpg"):
                self.assertEqual(k.read_bytes(self.local(k.APT22, rel)),
                                 k.read_bytes(os.path.join(v.repo_dir(k.APT22), rel)), rel)
            served = self.serve()
            apt = AptClient(self.home.root, served.url, k.APT22, self.key["armored"])
            dnf = DnfClient(self.home.root, served.url, k.YUM7, self.key["armored"])
            self.addCleanup(dnf.stop_agents)
            ok, out = apt.update()
            self.assertTrue(ok, out)
            self.assertNotIn("not signed", out)
            ok, out = apt.download("alpha")
            self.assertTrue(ok, out)
            ok, out = dnf.update()
            self.assertTrue(ok, out)
            ok, names = dnf.names()
            self.assertTrue(ok, names)
            self.assertIn("alpha-1.1", names)
            ok, out = dnf.download("alpha")
            self.assertTrue(ok, out)

            self.add_packages(v, "zeta")
            r = self.mirror(v.args("--keyring", self.key["binary"]))
            self.assertEqual(r.status, 0, r)
            ok, out = apt.update()
            self.assertTrue(ok, out)
            ok, out = apt.download("zeta")
            self.assertTrue(ok, out)
            self.assertEqual(apt.downloaded(), ["alpha_1.1-1_all.deb", "zeta_1.0-1_all.deb"])
            ok, out = dnf.update()
            self.assertTrue(ok, out)
            ok, out = dnf.download("zeta")
            self.assertTrue(ok, out)
            self.assertEqual(dnf.downloaded(), ["alpha-1.1-1.noarch.rpm", "zeta-1.0-1.noarch.rpm"])

    def test_keyring_refuses_tampered_or_unsigned_metadata_and_publishes_nothing(self):
        yum_index = "repodata/repomd.xml"
        with self.up.variant() as v:
            self.signed_variant(v)
            self.assertEqual(self.mirror(v.args("--keyring", self.key["armored"])).status, 0)
            before = k.tree(self.home.mirror)
            yum_dir, apt_dir = v.repo_dir(k.YUM7), v.repo_dir(k.APT22)
            inrelease = os.path.join(apt_dir, "dists/stable/InRelease")
            release = os.path.join(apt_dir, "dists/stable/Release")

            def tamper(path, old, new):
                data = k.read_bytes(path)
                self.assertIn(old, data)
                fixture._write(path, data.replace(old, new, 1))

            def refused(repo, message, key=None):
                r = self.mirror(v.args("-t", "yum" if repo == k.YUM7 else "apt", "-r", repo,
                                       "--keyring", key or self.key["armored"]))
                self.assertEqual(r.status, k.FAILURE, r)
                self.assertIn(message, r.stdout, r)
                self.assertEqual(k.tree(self.home.mirror), before)

            # A repomd.xml changed after signing.
            good = k.read_bytes(os.path.join(yum_dir, yum_index))
            tamper(os.path.join(yum_dir, yum_index), b"<revision>", b"<revision>1")
            refused(k.YUM7, "%s: %s: bad signature" % (k.YUM7, yum_index))
            fixture._write(os.path.join(yum_dir, yum_index), good)
            # Signed by a key that is not in the keyring.
            refused(k.YUM7, "%s: %s: bad signature" % (k.YUM7, yum_index), key=self.other_key["armored"])
            # Not signed at all.
            os.rename(os.path.join(yum_dir, yum_index + ".asc"), os.path.join(self.home.root, "asc"))
            refused(k.YUM7, "%s: %s: no signature" % (k.YUM7, yum_index))
            os.rename(os.path.join(self.home.root, "asc"), os.path.join(yum_dir, yum_index + ".asc"))

            # An InRelease whose text was changed with the Release beside it.
            good_in, good_rel = k.read_bytes(inrelease), k.read_bytes(release)
            tamper(inrelease, b"Label: kavrel-tests", b"Label: kavrel-evil")
            tamper(release, b"Label: kavrel-tests", b"Label: kavrel-evil")
            refused(k.APT22, "%s: dists/stable/Release: bad signature" % k.APT22)
            # An InRelease that signs another Release is refused with or
            # without a keyring.
            fixture._write(release, good_rel)
            refused(k.APT22, "%s: dists/stable/InRelease: signed text differs from dists/stable/Release" % k.APT22)
            r = self.mirror(v.args("-t", "apt", "-r", k.APT22))
            self.assertEqual(r.status, k.FAILURE, r)
            fixture._write(inrelease, good_in)

            # Without --keyring a tampered index is mirrored as before.
            tamper(os.path.join(yum_dir, yum_index), b"<revision>", b"<revision>1")
            r = self.mirror(v.args("-t", "yum", "-r", k.YUM7))
            self.assertEqual(r.status, 0, r)
            fixture._write(os.path.join(yum_dir, yum_index), good)
            r = self.mirror(v.args("--keyring", self.key["armored"]))
            self.assertEqual(r.status, 0, r)

    def test_unchanged_upstream_leaves_every_file_as_it_was(self):
        with self.up.variant() as v:
            self.signed_variant(v)
            r = self.mirror(v.args())
            self.assertEqual(r.status, 0, r)
            # Mirrored files carry their upstream's modification time.
            for repo, rel in ((k.YUM7, "repodata/repomd.xml"), (k.APT22, "dists/stable/InRelease"),
                              (k.APT22, "pool/main/" + k.deb_file_name({"name": "alpha", "version": "1.0-1"})),
                              (k.YUM7, "Packages/alpha-1.0-1.noarch.rpm")):
                self.assertEqual(int(os.stat(self.local(repo, rel)).st_mtime),
                                 int(os.stat(os.path.join(v.repo_dir(repo), rel)).st_mtime), rel)
            before = files_with_times(self.home.mirror)
            time.sleep(1.1)
            r = self.mirror(v.args())
            self.assertEqual(r.status, 0, r)
            after = files_with_times(self.home.mirror)
            self.assertEqual(sorted(p for p in set(before) | set(after) if before.get(p) != after.get(p)), [])
            # The entitlement documents are their owner's alone, and the
            # README's server example does not serve them.
            for doc in ("entitlements.json", "location_group_declarations.json"):
                self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.home.mirror, doc)).st_mode), 0o600, doc)
            served = self.serve()
            self.assertEqual(served.status("entitlements.json"), 403)
            self.assertEqual(served.status("location_group_declarations.json"), 403)
            self.assertEqual(served.status(k.YUM7 + "/repodata/repomd.xml"), 200)

    def test_hash_named_metadata_is_kept_one_run_then_pruned(self):
        def hash_named(repo):
            if repo == k.YUM7:
                d = self.local(repo, "repodata")
                return {f for f in os.listdir(d) if "-" in f and f.split("-")[0].isalnum() and len(f.split("-")[0]) == 64}
            out = set()
            base = self.local(repo, "dists/stable/main/binary-amd64/by-hash")
            for kind in os.listdir(base):
                out |= {kind + "/" + f for f in os.listdir(os.path.join(base, kind)) if f != "README"}
            return out

        with self.up.variant() as v:
            self.signed_variant(v)
            others = {self.local(k.YUM7, "repodata/notes.txt"), self.local(k.APT22, "dists/stable/main/binary-amd64/by-hash/SHA256/README")}
            generations = []
            for n, name in enumerate(["", "zeta", "eta"]):
                if name:
                    self.add_packages(v, name)
                r = self.mirror(v.args())
                self.assertEqual(r.status, 0, r)
                if n == 0:
                    for p in others:
                        fixture._write(p, "an administrator's file\n")
                generations.append({repo: hash_named(repo) for repo in (k.YUM7, k.APT22)})
            for repo in (k.YUM7, k.APT22):
                first, second, third = (g[repo] for g in generations)
                self.assertTrue(second > first, repo)  # the previous index's files stay one run
                self.assertEqual(third, (second - first) | (third - second), repo)
                self.assertFalse(third & (first - second), repo)
            for p in others:
                self.assertTrue(os.path.exists(p), p)
            self.assertEqual(self.run_k("verify", "-p", self.home.mirror).status, 0)

    def test_clients_refresh_while_a_mirror_run_commits(self):
        names = ["load%03d" % i for i in range(120)]
        with self.up.variant() as v:
            self.signed_variant(v)
            self.assertEqual(self.mirror(v.args()).status, 0)
            served = self.serve()
            apt = AptClient(self.home.root, served.url, k.APT22, self.key["armored"])
            dnf = DnfClient(self.home.root, served.url, k.YUM7, self.key["armored"])
            self.addCleanup(dnf.stop_agents)
            self.assertTrue(apt.update()[0])
            self.assertTrue(dnf.update()[0])
            fixture.build_rpms(self.up.workdir, os.path.join(v.repo_dir(k.YUM7), "Packages"),
                               [{"name": n, "version": "1.0", "size": 32 << 10} for n in names])
            fixture.build_debs(self.up.workdir, os.path.join(v.repo_dir(k.APT22), "pool", "main"),
                               [{"name": n, "version": "1.0-1", "size": 32 << 10} for n in names[:40]])
            self.publish(v, k.YUM7)
            self.publish(v, k.APT22)
            # Through the rate-limited path the run takes a few seconds.
            p = k.popen(["mirror", "--url", v.slow_url, *self.up.pem_args(), "--workers", "2",
                         "--keyring", self.key["armored"], "-p", self.home.mirror], self.home)
            failures = {"apt": [], "dnf": []}
            refreshes = 0
            while True:
                done = p.poll() is not None
                for client, name in ((apt, "apt"), (dnf, "dnf")):
                    ok, out = client.update()
                    if not ok:
                        failures[name].append(out)
                refreshes += 1
                if done:
                    break
            out, err = p.communicate()
            self.assertEqual(p.returncode, 0, err.decode(errors="replace"))
            print("\n%d refreshes per client during the run; failures: apt %d, dnf %d" %
                  (refreshes, len(failures["apt"]), len(failures["dnf"])))
            self.assertEqual(failures, {"apt": [], "dnf": []})
            ok, names_seen = dnf.names()
            self.assertIn("load119-1.0", names_seen)
            self.assertTrue(apt.download("load039")[0])


if __name__ == "__main__":
    unittest.main()
