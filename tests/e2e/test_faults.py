#!/usr/bin/env python3
# needs: upstream
"""Faults during a mirror run, with nothing lost: connections cut inside a
package body, a full file system, the process killed during transfer and
during the journal commit, an upstream that changes between runs, hostile
metadata and wrong credentials. After each fault the command reports it with
its status, the previous metadata of every repository is intact, no
temporary file is left beside a final path, and a clean run completes."""

import gzip
import hashlib
import os
import random
import re
import signal
import subprocess
import tempfile
import time
import unittest
import zlib

import kavrel_e2e as k
from faultproxy import FaultProxy

INDEXES = ("repodata/repomd.xml", "dists/stable/Release")


def indexes(mirror):
    """Every repository index below the mirror folder: {path: bytes}."""
    out = {}
    for dp, _, fs in os.walk(mirror):
        for f in fs:
            p = os.path.join(dp, f)
            if any(p.endswith("/" + i) for i in INDEXES):
                out[os.path.relpath(p, mirror)] = k.read_bytes(p)
    return out


def rewrite_primary(repo_dir, data):
    """Replaces the yum package list of repo_dir by data (gzip bytes) and
    makes repomd.xml describe it truthfully."""
    md_path = os.path.join(repo_dir, "repodata", "repomd.xml")
    md = k.read_bytes(md_path).decode()
    href = re.search(r'<data type="primary">.*?<location href="([^"]+)"', md, re.S).group(1)
    with open(os.path.join(repo_dir, href), "wb") as f:
        f.write(data)

    def fix(m):
        block = m.group(0)
        block = re.sub(r'(<checksum type=")[^"]*(">)[0-9a-f]+(</checksum>)',
                       lambda x: x.group(1) + "sha256" + x.group(2) + hashlib.sha256(data).hexdigest() + x.group(3),
                       block, count=1)
        return re.sub(r"<size>\d+</size>", "<size>%d</size>" % len(data), block, count=1)

    md = re.sub(r'<data type="primary">.*?</data>', fix, md, count=1, flags=re.S)
    with open(md_path, "w") as f:
        f.write(md)


def gzip_xml(text):
    return gzip.compress(text.encode(), mtime=0)


class Faults(k.Suite):
    def assertIntact(self, before, mirror=None):
        """The indexes are those of before, byte for byte, and no temporary file is left."""
        mirror = mirror or self.home.mirror
        self.assertEqual(indexes(mirror), before)
        self.assertNoLeftovers(mirror)

    def assertCleanRunCompletes(self, args, repo_dir, repo_path):
        r = self.mirror(args)
        self.assertEqual(r.status, 0, r)
        for i in INDEXES:
            src = os.path.join(repo_dir, i)
            if os.path.exists(src):
                self.assertEqual(k.read_bytes(self.local(repo_path, i)), k.read_bytes(src), i)
        self.assertNoLeftovers()

    def mirrored_variant(self, v, paths):
        """Suite.mirrored_variant, returning the indexes the run left."""
        super().mirrored_variant(v, paths)
        return indexes(self.home.mirror)

    def test_connection_cut_inside_a_package_body(self):
        proxy = FaultProxy(self.up.port)
        self.addCleanup(proxy.close)
        with self.up.variant() as v:
            before = self.mirrored_variant(v, [k.YUM7, k.APT22])
            self.up.add_rpm(k.YUM7, "huge", "1.0", size=2 << 20, root=v.root)
            self.up.add_deb(k.APT22, "huge", "1.0-1", size=2 << 20, root=v.root)
            # Without retries: a retry would go on past the cut and complete.
            args = ["--url", proxy.url(v.url), *self.up.pem_args(), "--retries", "0"]
            proxy.cut_after = 1 << 20  # metadata is a few kilobytes: the cut falls inside a package
            r = self.mirror(args)
            self.assertGreater(proxy.resets, 0)
            self.assertEqual(r.status, k.FAILURE, r)
            self.assertRegex(r.stderr, r"Download of (Packages/huge-1\.0-1\.noarch\.rpm|pool/main/huge_1\.0-1_all\.deb)"
                                       r" failed: ")
            self.assertIntact(before)
            self.assertFalse(os.path.exists(self.local(k.YUM7, "Packages/huge-1.0-1.noarch.rpm")))

            proxy.cut_after = None
            self.assertCleanRunCompletes(args, v.repo_dir(k.YUM7), k.YUM7)
            self.assertCleanRunCompletes(args, v.repo_dir(k.APT22), k.APT22)
            self.assertTrue(os.path.exists(self.local(k.APT22, "pool/main/huge_1.0-1_all.deb")))

    def test_mirror_file_system_full(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a small tmpfs needs root")
        mnt = tempfile.mkdtemp(prefix="kavrel-full-")
        self.addCleanup(os.rmdir, mnt)
        res = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", mnt],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if res.returncode != 0:
            self.skipTest("cannot mount a tmpfs here: %s" % res.stdout.decode(errors="replace").strip())
        self.addCleanup(subprocess.run, ["umount", "-l", mnt])
        self.home.mirror = os.path.join(mnt, "mirror")
        with self.up.variant() as v:
            before = self.mirrored_variant(v, [k.YUM7])
            self.up.add_rpm(k.YUM7, "huge", "1.0", size=3 << 20, regenerate=False, root=v.root)
            # Queued after huge: none of them may be started once the disk is full.
            k.build_rpms(self.up.workdir, os.path.join(v.repo_dir(k.YUM7), "Packages"),
                         [{"name": "later%d" % i, "version": "1.0"} for i in range(6)])
            k.regenerate_yum(v.repo_dir(k.YUM7))
            log_start = len(self.up.access_log_lines())
            r = self.mirror(v.args("--workers", "1"))
            self.assertEqual(r.status, k.FAILURE, r)
            self.assertIn("no space left on device", (r.stdout + r.stderr).lower())
            self.assertIntact(before)
            started = [l for l in self.up.access_log_lines()[log_start:] if "/t/%s/" % v.name in l and ".rpm " in l]
            self.assertEqual(len(started), 1, started)
            self.assertIn("/Packages/huge-1.0-1.noarch.rpm", started[0])

            subprocess.run(["mount", "-o", "remount,size=16m", mnt], check=True)
            self.assertCleanRunCompletes(v.args(), v.repo_dir(k.YUM7), k.YUM7)

    def test_mirror_folder_that_cannot_be_written(self):
        # A file where a folder must be, and, where a tmpfs can be mounted, a read-only file system
        # (as a service under ProtectSystem=strict meets it): the error, then what to do.
        blocker = os.path.join(self.home.root, "a-file")
        with open(blocker, "w") as f:
            f.write("x")
        targets = [os.path.join(blocker, "mirror")]
        if os.geteuid() == 0:
            mnt = tempfile.mkdtemp(prefix="kavrel-ro-")
            self.addCleanup(os.rmdir, mnt)
            if subprocess.run(["mount", "-t", "tmpfs", "-o", "ro,size=1m", "tmpfs", mnt],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
                self.addCleanup(subprocess.run, ["umount", "-l", mnt])
                targets.append(os.path.join(mnt, "mirror"))
        for target in targets:
            with self.subTest(target=target):
                r = self.run_k("mirror", *self.up.args(), "-p", target)
                self.assertEqual(r.status, k.FAILURE, r)
                self.assertEqual(r.stderr.splitlines()[-1], "Hint: make %s a folder the user running kavrel can "
                                 "write to, or choose another with -p/--path" % target)

    def test_killed_during_package_transfer(self):
        with self.up.variant() as v:
            before = self.mirrored_variant(v, [k.YUM7])
            self.up.add_rpm(k.YUM7, "huge", "1.0", size=2 << 20, root=v.root)
            p = k.popen(["mirror", "--url", v.slow_url, *self.up.pem_args(), "-p", self.home.mirror], self.home)
            try:
                staged = self.local(k.YUM7, "Packages")
                deadline = time.time() + 60
                while time.time() < deadline and not any(k.is_leftover(f) and f.startswith(".huge-")
                                                         for f in os.listdir(staged)):
                    time.sleep(0.05)
                time.sleep(0.3)
                p.kill()
                p.communicate(timeout=60)
            finally:
                if p.poll() is None:
                    p.kill()
                    p.wait()
            self.assertEqual(p.returncode, -signal.SIGKILL)
            self.assertEqual(indexes(self.home.mirror), before)
            self.assertFalse(os.path.exists(self.local(k.YUM7, "Packages/huge-1.0-1.noarch.rpm")))

            self.assertCleanRunCompletes(v.args(), v.repo_dir(k.YUM7), k.YUM7)
            self.assertTrue(os.path.exists(self.local(k.YUM7, "Packages/huge-1.0-1.noarch.rpm")))

    def assertIndexesNameFilesInPlace(self, repo_path, repo_type):
        """The local index of repo_path, if any, names only files that are in place."""
        root = self.local(repo_path)
        if repo_type == "yum":
            index = os.path.join(root, "repodata", "repomd.xml")
            if not os.path.exists(index):
                return
            for href in re.findall(r'<location href="([^"]+)"', k.read_bytes(index).decode()):
                self.assertTrue(os.path.exists(os.path.join(root, href)), href)
        else:
            index = os.path.join(root, "dists", "stable", "Release")
            if not os.path.exists(index):
                return
            text = k.read_bytes(index).decode()
            sha = text.split("SHA256:\n", 1)[1]
            for line in sha.splitlines():
                if not line.startswith(" "):
                    break
                digest, size, name = line.split()
                # Only presence: apt package lists have fixed names, so a kill
                # between the move of a new list and the move of the new
                # Release (which goes last) leaves the old Release beside the
                # new list. Nothing is missing, and the next run repairs it.
                p = os.path.join(root, "dists", "stable", name)
                self.assertTrue(os.path.exists(p), name)

    def test_killed_at_random_points_including_the_journal_commit(self):
        rnd = random.Random(7)
        with self.up.variant() as v:
            self.mirrored_variant(v, [k.YUM7, k.APT22])
            for i in range(12):
                # Every round has new metadata to commit in both repositories.
                self.up.add_rpm(k.YUM7, "round%d" % i, "1.0", root=v.root)
                self.up.add_deb(k.APT22, "round%d" % i, "1.0-1", root=v.root)
                p = k.popen(["mirror", *v.args(), "-p", self.home.mirror], self.home)
                time.sleep(rnd.uniform(0.0, 0.6))
                p.kill()
                p.communicate(timeout=60)
                self.assertIndexesNameFilesInPlace(k.YUM7, "yum")
                self.assertIndexesNameFilesInPlace(k.APT22, "apt")
            self.assertCleanRunCompletes(v.args(), v.repo_dir(k.YUM7), k.YUM7)
            self.assertCleanRunCompletes(v.args(), v.repo_dir(k.APT22), k.APT22)
            self.assertTrue(os.path.exists(self.local(k.APT22, "pool/main/round11_1.0-1_all.deb")))

    def test_upstream_changes_between_runs(self):
        with self.up.variant() as v:
            self.mirrored_variant(v, [k.YUM7, k.APT22])
            self.up.remove_package(k.YUM7, "gamma-0.9-3.noarch.rpm", "yum", regenerate=False, root=v.root)
            self.up.add_rpm(k.YUM7, "alpha", "1.2", regenerate=False, root=v.root)
            old_rev = k.repomd_revision(v.repo_dir(k.YUM7))
            new_rev = k.bump_repomd(v.repo_dir(k.YUM7))
            self.assertNotEqual(str(new_rev), old_rev)
            self.up.remove_package(k.APT22, "gamma_0.9-3_all.deb", "apt", regenerate=False, root=v.root)
            self.up.add_deb(k.APT22, "alpha", "1.2-1", root=v.root)

            self.assertCleanRunCompletes(v.args(), v.repo_dir(k.YUM7), k.YUM7)
            self.assertCleanRunCompletes(v.args(), v.repo_dir(k.APT22), k.APT22)
            self.assertIn("<revision>%s</revision>" % new_rev,
                          k.read_bytes(self.local(k.YUM7, "repodata/repomd.xml")).decode())
            self.assertTrue(os.path.exists(self.local(k.YUM7, "Packages/alpha-1.2-1.noarch.rpm")))
            self.assertTrue(os.path.exists(self.local(k.APT22, "pool/main/alpha_1.2-1_all.deb")))
            r = self.run_k("verify", "-p", self.home.mirror)
            self.assertEqual(r.status, 0, r)

    def test_package_paths_outside_the_repository_are_refused(self):
        outside = os.path.join(self.home.root, "escaped.rpm")
        hrefs = ["../../../escaped.rpm", "/" + outside.lstrip("/"), "Packages/../../../../escaped.rpm"]
        for href in hrefs:
            with self.subTest(href=href), self.up.variant() as v:
                home = k.TempHome(self)
                self.home = home
                before = self.mirrored_variant(v, [k.YUM7])
                d = v.repo_dir(k.YUM7)
                primary = gzip_xml(
                    '<?xml version="1.0"?><metadata xmlns="http://linux.duke.edu/metadata/common" packages="1">'
                    '<package type="rpm"><name>evil</name><arch>noarch</arch><version epoch="0" ver="1" rel="1"/>'
                    '<checksum type="sha256" pkgid="YES">%s</checksum><size package="4"/>'
                    '<location href="%s"/></package></metadata>' % (hashlib.sha256(b"evil").hexdigest(), href))
                rewrite_primary(d, primary)
                r = self.mirror(v.args(), home=home)
                self.assertEqual(r.status, k.FAILURE, r)
                self.assertIn("escaped.rpm", r.stdout + r.stderr)
                self.assertFalse(os.path.exists(outside))
                self.assertEqual([f for f in os.listdir(home.root) if "escaped" in f], [])
                self.assertIntact(before, home.mirror)

        with self.up.variant() as v:
            home = k.TempHome(self)
            self.home = home
            before = self.mirrored_variant(v, [k.APT22])
            d = v.repo_dir(k.APT22)
            packages = os.path.join(d, "dists", "stable", "main", "binary-amd64", "Packages")
            text = k.read_bytes(packages).decode()
            text = re.sub(r"Filename: \S+", "Filename: ../../escaped.deb", text, count=1)
            with open(packages, "w") as f:
                f.write(text)
            with open(packages + ".gz", "wb") as f:
                f.write(gzip.compress(text.encode(), mtime=0))
            self._rewrite_release(d)
            r = self.mirror(v.args(), home=home)
            self.assertEqual(r.status, k.FAILURE, r)
            self.assertIn("../../escaped.deb", r.stdout + r.stderr)
            self.assertIntact(before, home.mirror)

    def _rewrite_release(self, repo_dir):
        """Makes dists/stable/Release list the current bytes of every file it names."""
        rel = os.path.join(repo_dir, "dists", "stable", "Release")
        lines = k.read_bytes(rel).decode().splitlines()
        out, algo = [], None
        funcs = {"MD5Sum:": hashlib.md5, "SHA1:": hashlib.sha1, "SHA256:": hashlib.sha256, "SHA512:": hashlib.sha512}
        for line in lines:
            if not line.startswith(" "):
                algo = funcs.get(line.strip())
                out.append(line)
                continue
            if algo is None:
                out.append(line)
                continue
            _, _, name = line.split()
            data = k.read_bytes(os.path.join(repo_dir, "dists", "stable", name))
            out.append(" %s %16d %s" % (algo(data).hexdigest(), len(data), name))
        with open(rel, "w") as f:
            f.write("\n".join(out) + "\n")

    def test_a_package_list_gzip_bomb_fails_with_bounded_memory(self):
        with self.up.variant() as v:
            before = self.mirrored_variant(v, [k.YUM7])
            # About 2 MB of gzip that inflates to about 2 GB of tiny package records.
            c = zlib.compressobj(9, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
            block = b"<package/>" * 100000
            parts = [c.compress(b'<?xml version="1.0"?><metadata packages="1">')]
            for _ in range(2000):
                parts.append(c.compress(block))
            parts.append(c.compress(b"</metadata>"))
            parts.append(c.flush())
            bomb = b"".join(parts)
            self.assertLess(len(bomb), 4 << 20)
            rewrite_primary(v.repo_dir(k.YUM7), bomb)
            status, out, err, peak, _ = k.run_measured(["mirror", *v.args(), "-p", self.home.mirror], self.home)
            self.assertEqual(status, k.FAILURE, out + err)
            self.assertIn("more than 1048576 packages", out + err)
            self.assertLess(peak, 768 << 20, "peak RSS %d MiB" % (peak >> 20))
            self.assertIntact(before)

    def test_release_lying_about_sizes(self):
        with self.up.variant() as v:
            before = self.mirrored_variant(v, [k.APT22])
            d = v.repo_dir(k.APT22)
            self.up.add_deb(k.APT22, "omega", "1.0-1", root=v.root)
            rel = os.path.join(d, "dists", "stable", "Release")
            text = k.read_bytes(rel).decode()
            # Every listed size one byte larger than the file, digests left true.
            text = re.sub(r"^( [0-9a-f]{32,128}) +(\d+) ",
                          lambda m: "%s %16d " % (m.group(1), int(m.group(2)) + 1), text, flags=re.M)
            with open(rel, "w") as f:
                f.write(text)
            r = self.mirror(v.args())
            self.assertEqual(r.status, k.FAILURE, r)
            self.assertIn("size", r.stdout + r.stderr)
            self.assertIntact(before)
            self._rewrite_release(d)
            self.assertCleanRunCompletes(v.args(), d, k.APT22)

    def test_wrong_credentials_of_every_kind(self):
        with self.up.variant() as v:
            before = self.mirrored_variant(v, [k.YUM7])
            pki = self.up.pki
            cases = {
                "server certificate from an unknown CA": (["--cacert", pki["other_ca"], "--cert", pki["cert"]],
                                                          "certificate",
                                                          "Hint: the server's certificate is not signed by the "
                                                          "authorities in --cacert"),
                "expired client certificate": (["--cacert", pki["ca"], "--cert", pki["expired_cert"]],
                                               "Recieved a non 200 status from request: 400",
                                               "Hint: the server refused the client certificate: check that --cert"),
                "key of another certificate": (["--cacert", pki["ca"], "--cert", pki["mismatched_cert"]],
                                               "private key does not match public key", None),
            }
            for what, (creds, message, hint) in cases.items():
                with self.subTest(what):
                    r = self.mirror([*v.url_args(), *creds])
                    self.assertEqual(r.status, k.FAILURE, r)
                    self.assertIn(message, r.stdout)
                    self.assertNotIn("Hint:", r.stdout)
                    if hint:
                        self.assertTrue(r.stderr.splitlines()[-1].startswith(hint), r.stderr)
                    else:
                        self.assertNotIn("Hint:", r.stderr)
                    self.assertIntact(before)
            self.assertCleanRunCompletes(v.args(), v.repo_dir(k.YUM7), k.YUM7)


if __name__ == "__main__":
    unittest.main()
