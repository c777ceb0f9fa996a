#!/usr/bin/env python3
# needs: upstream
"""Memory stays bounded whatever the size of what streams through: a yum and
an apt repository whose package lists inflate to hundreds of MiB (almost all
of it fields the mirror skips) and whose largest package is bigger than the
memory allowed are mirrored under a hard address-space limit, and the peak
resident size stays small. A change that holds a whole metadata document or
package body in memory fails here."""

import gzip
import hashlib
import os
import subprocess
import unittest

import kavrel_e2e as k

# The address space kavrel may reserve (its code, threads' stacks and
# allocator arenas take most of it; it runs in 128 MiB): a package list or
# package body held whole would need more than the whole limit on its own.
LIMIT_AS = 192 << 20
# Peak resident size allowed for these runs (a run of this test needs about
# 25 MiB).
MAX_RSS = 64 << 20
# Inflated size of each package list, and the size of the largest package.
LIST_BYTES = 256 << 20
BIG_BYTES = 256 << 20
# Small packages, each carrying LIST_BYTES / SMALL of skipped metadata.
SMALL = 64

YUM = "qor/shipped-main/memory-1.0-x64_redhat_linux_8-yum"
APT = "qor/release-main/memory-1.0-x64_ubuntu_linux_22-apt"


def filler(total, line):
    """Chunks of line repeated to about total bytes, for a compressor."""
    block = line * max(1, (1 << 20) // len(line))
    for _ in range(max(1, total // len(block))):
        yield block


def packages(folder, ext):
    """The big package and SMALL small ones in folder: [(file name, size, sha256)]."""
    os.makedirs(folder, exist_ok=True)
    made = []
    name = "big-1.0-1.noarch" + ext
    k.sparse(os.path.join(folder, name), BIG_BYTES)
    made.append((name, BIG_BYTES, k.sha256_file(os.path.join(folder, name))))
    for i in range(SMALL):
        name = "small%02d-1.0-1.noarch%s" % (i, ext)
        data = (b"%d" % i) * 100
        k._up._write(os.path.join(folder, name), data)
        made.append((name, len(data), hashlib.sha256(data).hexdigest()))
    return made


def make_yum(repo):
    """Packages/ and repodata/ with a primary list of about LIST_BYTES whose
    packages carry long file lists."""
    pkgs = packages(os.path.join(repo, "Packages"), ".rpm")
    os.makedirs(os.path.join(repo, "repodata"))
    primary = os.path.join(repo, "repodata", "primary.xml.gz")
    with open(primary, "wb") as raw, gzip.GzipFile(fileobj=raw, mode="wb", compresslevel=6, mtime=0) as f:
        f.write(b'<?xml version="1.0" encoding="UTF-8"?>\n<metadata xmlns="http://linux.duke.edu/metadata/common" '
                b'xmlns:rpm="http://linux.duke.edu/metadata/rpm" packages="%d">\n' % len(pkgs))
        for i, (name, size, digest) in enumerate(pkgs):
            f.write(('<package type="rpm"><name>%s</name><arch>noarch</arch>'
                     '<version epoch="0" ver="1.0" rel="1"/><checksum type="sha256" pkgid="YES">%s</checksum>'
                     '<size package="%d" installed="%d" archive="%d"/><location href="Packages/%s"/><format>\n'
                     % (name.split("-")[0], digest, size, size, size, name)).encode())
            if i > 0:
                for chunk in filler(LIST_BYTES // SMALL, b"<file>/usr/share/memory/a/long/path/of/a/file</file>\n"):
                    f.write(chunk)
            f.write(b"</format></package>\n")
        f.write(b"</metadata>\n")
    digest = k.sha256_file(primary)
    with gzip.open(primary, "rb") as f:
        opened = hashlib.sha256()
        open_size = 0
        for block in iter(lambda: f.read(1 << 20), b""):
            opened.update(block)
            open_size += len(block)
    rel = "repodata/%s-primary.xml.gz" % digest
    os.rename(primary, os.path.join(repo, rel))
    k._up._write(os.path.join(repo, "repodata", "repomd.xml"), (
        '<?xml version="1.0" encoding="UTF-8"?>\n<repomd xmlns="http://linux.duke.edu/metadata/repo">'
        '<revision>1</revision><data type="primary"><checksum type="sha256">%s</checksum>'
        '<open-checksum type="sha256">%s</open-checksum><location href="%s"/><timestamp>1</timestamp>'
        '<size>%d</size><open-size>%d</open-size></data></repomd>\n'
        % (digest, opened.hexdigest(), rel, os.path.getsize(os.path.join(repo, rel)), open_size)).encode())


def make_apt(repo):
    """pool/main/ and a Packages list (read uncompressed) of about LIST_BYTES
    whose records carry long descriptions (each within the size of one
    record)."""
    pkgs = packages(os.path.join(repo, "pool", "main"), ".deb")
    bindir = os.path.join(repo, "dists", "stable", "main", "binary-amd64")
    os.makedirs(bindir)
    with open(os.path.join(bindir, "Packages"), "wb") as f:
        for i, (name, size, digest) in enumerate(pkgs):
            f.write(("Package: %s\nVersion: 1.0-1\nArchitecture: all\nFilename: pool/main/%s\nSize: %d\n"
                     "SHA256: %s\nDescription: memory test\n" % (name.split("-")[0], name, size, digest)).encode())
            if i > 0:
                for chunk in filler(LIST_BYTES // SMALL, b" a long description line of a package of this test\n"):
                    f.write(chunk)
            f.write(b"\n")
    release = k._up._run(["apt-ftparchive", "-o", "APT::FTPArchive::Release::Suite=stable",
                          "-o", "APT::FTPArchive::Release::Codename=stable",
                          "-o", "APT::FTPArchive::Release::Architectures=amd64",
                          "-o", "APT::FTPArchive::Release::Components=main", "release", "dists/stable"],
                         cwd=repo, stdout=subprocess.PIPE).stdout
    k._up._write(os.path.join(repo, "dists", "stable", "Release"), release)


class Memory(k.Suite):
    def test_huge_lists_and_package_under_a_memory_limit(self):
        with self.up.variant() as v:
            make_yum(v.repo_dir(YUM))
            make_apt(v.repo_dir(APT))
            v.entitle([YUM, APT])
            status, out, err, peak, _ = k.run_measured(["mirror", *v.args(), "-p", self.home.mirror], self.home,
                                                       limit_as=LIMIT_AS)
            self.assertEqual(status, 0, out + err)
            for repo, sub in ((YUM, "Packages"), (APT, "pool/main")):
                folder = self.local(repo, sub)
                self.assertEqual(len(os.listdir(folder)), SMALL + 1, repo)
                self.assertEqual(os.path.getsize(os.path.join(folder, "big-1.0-1.noarch" + sub[-4:].replace(
                    "ages", ".rpm").replace("main", ".deb"))), BIG_BYTES)
            self.assertLess(peak, MAX_RSS, "peak resident size %.1f MiB" % (peak / 2**20))


if __name__ == "__main__":
    unittest.main()
