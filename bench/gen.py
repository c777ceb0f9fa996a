#!/usr/bin/env python3
"""Realistic benchmark repositories, made once and cached under bench/out/data.

A yum repository of COUNT real RPMs (rpmbuild, uncompressed payload so the
build is quick and the bytes stay incompressible) with gzip metadata from
createrepo_c, and an apt repository of real .debs (dpkg-deb -Znone) indexed by
apt-ftparchive. Package sizes follow a clipped log-normal law scaled to the
wanted total: many small packages, a few big ones, like a real repository.
Payloads are random bytes, so neither transfer nor disk compression helps.

    gen.py yum COUNT TOTAL_BYTES [SEED]   -> prints the repository folder
    gen.py apt COUNT TOTAL_BYTES [SEED]

Repositories too large to build from real packages (100,000 packages, one
package of several GiB) are synthetic: random bytes under package file names,
with metadata written here that lists their true sizes and digests, which is
all a mirror looks at:

    gen.py synth-yum COUNT MIN_BYTES MAX_BYTES [SEED]
    gen.py synth-apt COUNT MIN_BYTES MAX_BYTES [SEED]

A folder is reused when its parameters match and its "complete" marker exists.
"""

import gzip
import hashlib
import math
import multiprocessing
import os
import random
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import upstream as up  # noqa: E402

DATA = os.path.join(HERE, "out", "data")
MIN_SIZE = 4 << 10
MAX_SIZE = 20 << 20
SIGMA = 1.9


def sizes(count, total, seed):
    """count sizes between MIN_SIZE and MAX_SIZE adding up to about total:
    log-normal draws, clipped, with the scale searched so the sum fits."""
    rnd = random.Random(seed)
    draws = [rnd.gauss(0.0, SIGMA) for _ in range(count)]

    def scaled(mu):
        return [min(MAX_SIZE, max(MIN_SIZE, int(math.exp(mu + d)))) for d in draws]

    lo, hi = 0.0, 30.0
    for _ in range(60):
        mid = (lo + hi) / 2
        if sum(scaled(mid)) < total:
            lo = mid
        else:
            hi = mid
    out = scaled(lo)
    rnd.shuffle(out)
    return out


# ---------------------------------------------------------------------------
# yum

RPM_BATCH = 100


def _build_rpm_batch(args):
    workdir, outdir, batch = args
    os.makedirs(workdir, exist_ok=True)
    return up.build_rpms(workdir, outdir, batch)


def make_yum(count, total, seed, folder):
    work = folder + ".build"
    shutil.rmtree(work, ignore_errors=True)
    pkgdir = os.path.join(folder, "Packages")
    os.makedirs(pkgdir, exist_ok=True)
    rnd = random.Random(seed + 1)
    pkgs = []
    for i, size in enumerate(sizes(count, total, seed)):
        # A few architectures and releases, as a real repository has; every
        # package of one rpmbuild batch shares version, release and arch.
        pkgs.append({"name": "bench-%s-%04d" % (rnd.choice(["lib", "tool", "data", "doc", "devel"]), i),
                     "size": size})
    batches = []
    for b in range(0, count, RPM_BATCH):
        n = b // RPM_BATCH
        arch = "x86_64" if n % 3 else "noarch"
        version, release = "%d.%d.%d" % (1 + n % 4, n % 7, n), str(1 + n % 3)
        batch = [dict(p, version=version, release=release, arch=arch) for p in pkgs[b:b + RPM_BATCH]]
        batches.append((os.path.join(work, "b%d" % n), pkgdir, batch))
    with multiprocessing.Pool(os.cpu_count() or 2) as pool:
        made = sum(pool.map(_build_rpm_batch, batches), [])
    if len(made) != count:
        raise RuntimeError("built %d RPMs, wanted %d" % (len(made), count))
    up._run(["createrepo_c", "--quiet", "--no-database", "--general-compress-type=gz",
             "--workers", str(os.cpu_count() or 2), folder])
    shutil.rmtree(work, ignore_errors=True)


# ---------------------------------------------------------------------------
# apt

def _build_deb(args):
    workdir, outdir, p = args
    root = os.path.join(workdir, p["name"])
    shutil.rmtree(root, ignore_errors=True)
    data = os.path.join(root, "usr", "share", "bench", p["name"], "data")
    os.makedirs(os.path.dirname(data))
    with open(data, "wb") as f:
        left = p["size"]
        while left > 0:
            n = min(left, 1 << 20)
            f.write(os.urandom(n))
            left -= n
    os.makedirs(os.path.join(root, "DEBIAN"), mode=0o755)
    with open(os.path.join(root, "DEBIAN", "control"), "w") as f:
        f.write("\n".join([
            "Package: " + p["name"], "Version: " + p["version"], "Architecture: " + p["arch"],
            "Maintainer: kavrel bench <bench@example.invalid>", "Section: misc", "Priority: optional",
            "Installed-Size: %d" % ((p["size"] + 1023) // 1024),
            "Description: benchmark package " + p["name"],
            " Random payload of %d bytes." % p["size"], ""]))
    out = os.path.join(outdir, up.deb_file_name(p))
    up._run(["dpkg-deb", "--root-owner-group", "-Znone", "--build", root, out])
    shutil.rmtree(root, ignore_errors=True)
    return out


def make_apt(count, total, seed, folder):
    work = folder + ".build"
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    pool_dir = os.path.join(folder, "pool", "main")
    os.makedirs(pool_dir, exist_ok=True)
    rnd = random.Random(seed + 1)
    jobs = []
    for i, size in enumerate(sizes(count, total, seed)):
        p = {"name": "bench-%s-%04d" % (rnd.choice(["lib", "tool", "data", "doc", "dev"]), i),
             "version": "%d.%d-%d" % (1 + i % 5, i % 11, 1 + i % 3),
             "arch": "amd64" if i % 4 else "all", "size": size}
        jobs.append((work, pool_dir, p))
    with multiprocessing.Pool(os.cpu_count() or 2) as pool:
        made = pool.map(_build_deb, jobs, chunksize=16)
    if len(made) != count:
        raise RuntimeError("built %d debs, wanted %d" % (len(made), count))
    up.regenerate_apt(folder)
    shutil.rmtree(work, ignore_errors=True)


# ---------------------------------------------------------------------------
# synthetic repositories

BLOCK = os.urandom(1 << 20)


def _write_payload(path, size, seed):
    """size bytes that differ from file to file (a random start, then a
    shared random block at a random offset), so no file is cheap to
    compress or deduplicate; returns (sha256, md5)."""
    rnd = random.Random(seed)
    sha, md5 = hashlib.sha256(), hashlib.md5()
    with open(path, "wb") as f:
        head = rnd.randbytes(min(size, 4096))
        f.write(head)
        sha.update(head)
        md5.update(head)
        left = size - len(head)
        while left > 0:
            off = rnd.randrange(len(BLOCK))
            piece = BLOCK[off:off + left]
            f.write(piece)
            sha.update(piece)
            md5.update(piece)
            left -= len(piece)
    return sha.hexdigest(), md5.hexdigest()


def synth_sizes(count, lo, hi, seed):
    rnd = random.Random(seed)
    return [lo if lo == hi else rnd.randint(lo, hi) for _ in range(count)]


def _xml_gz(path, text_parts):
    with open(path, "wb") as raw, gzip.GzipFile(fileobj=raw, mode="wb", compresslevel=6, mtime=0) as f:
        for t in text_parts:
            f.write(t.encode())


def _repomd_data(kind, folder, rel):
    full = os.path.join(folder, rel)
    with open(full, "rb") as f:
        raw = f.read()
    opened = gzip.decompress(raw)
    return ('<data type="%s"><checksum type="sha256">%s</checksum>'
            '<open-checksum type="sha256">%s</open-checksum><location href="%s"/>'
            '<timestamp>1700000000</timestamp><size>%d</size><open-size>%d</open-size></data>\n') % (
        kind, hashlib.sha256(raw).hexdigest(), hashlib.sha256(opened).hexdigest(), rel, len(raw), len(opened))


def make_synth_yum(count, sizes_, seed, folder):
    """A yum repository of count synthetic packages of the given sizes:
    primary, filelists and other lists (gzip) and repomd.xml."""
    pkgdir = os.path.join(folder, "Packages")
    os.makedirs(pkgdir, exist_ok=True)
    os.makedirs(os.path.join(folder, "repodata"), exist_ok=True)
    primary, files, other = [], [], []
    for i, size in enumerate(sizes_):
        name = "synth-%06d" % i
        ver, rel, arch = "%d.%d" % (1 + i % 7, i % 13), str(1 + i % 3), "x86_64" if i % 4 else "noarch"
        fname = "%s-%s-%s.%s.rpm" % (name, ver, rel, arch)
        sha, _ = _write_payload(os.path.join(pkgdir, fname), size, seed * 1000003 + i)
        primary.append(
            '<package type="rpm"><name>%s</name><arch>%s</arch><version epoch="0" ver="%s" rel="%s"/>'
            '<checksum type="sha256" pkgid="YES">%s</checksum><summary>synthetic %s</summary>'
            '<description>Random bytes.</description><packager/><url/>'
            '<time file="1700000000" build="1700000000"/><size package="%d" installed="%d" archive="%d"/>'
            '<location href="Packages/%s"/><format><rpm:license>MIT</rpm:license>'
            '<rpm:provides><rpm:entry name="%s" flags="EQ" epoch="0" ver="%s" rel="%s"/></rpm:provides>'
            '</format></package>\n' % (name, arch, ver, rel, sha, name, size, size, size, fname, name, ver, rel))
        files.append('<package pkgid="%s" name="%s" arch="%s"><version epoch="0" ver="%s" rel="%s"/></package>\n'
                     % (sha, name, arch, ver, rel))
        other.append('<package pkgid="%s" name="%s" arch="%s"><version epoch="0" ver="%s" rel="%s"/></package>\n'
                     % (sha, name, arch, ver, rel))
    n = len(sizes_)
    docs = {
        "primary": ['<?xml version="1.0" encoding="UTF-8"?>\n<metadata xmlns="http://linux.duke.edu/metadata/common"'
                    ' xmlns:rpm="http://linux.duke.edu/metadata/rpm" packages="%d">\n' % n] + primary + ["</metadata>\n"],
        "filelists": ['<?xml version="1.0" encoding="UTF-8"?>\n<filelists xmlns="http://linux.duke.edu/metadata/filelists"'
                      ' packages="%d">\n' % n] + files + ["</filelists>\n"],
        "other": ['<?xml version="1.0" encoding="UTF-8"?>\n<otherdata xmlns="http://linux.duke.edu/metadata/other"'
                  ' packages="%d">\n' % n] + other + ["</otherdata>\n"],
    }
    datas = []
    for kind, parts in docs.items():
        tmp = os.path.join(folder, "repodata", kind + ".xml.gz")
        _xml_gz(tmp, parts)
        with open(tmp, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        rel = "repodata/%s-%s.xml.gz" % (digest, kind)
        os.rename(tmp, os.path.join(folder, rel))
        datas.append(_repomd_data(kind, folder, rel))
    with open(os.path.join(folder, "repodata", "repomd.xml"), "w") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>\n<repomd xmlns="http://linux.duke.edu/metadata/repo"'
                ' xmlns:rpm="http://linux.duke.edu/metadata/rpm">\n<revision>1700000000</revision>\n')
        f.write("".join(datas))
        f.write("</repomd>\n")


def make_synth_apt(count, sizes_, seed, folder):
    """An apt repository of count synthetic debs of the given sizes: a
    Packages list (plain and gzip) and a Release file from apt-ftparchive."""
    pool_dir = os.path.join(folder, "pool", "main")
    os.makedirs(pool_dir, exist_ok=True)
    bindir = os.path.join(folder, "dists", "stable", "main", "binary-amd64")
    os.makedirs(bindir, exist_ok=True)
    records = []
    for i, size in enumerate(sizes_):
        name = "synth-%06d" % i
        ver, arch = "%d.%d-%d" % (1 + i % 5, i % 11, 1 + i % 3), "amd64" if i % 4 else "all"
        fname = "%s_%s_%s.deb" % (name, ver, arch)
        sha, md5 = _write_payload(os.path.join(pool_dir, fname), size, seed * 1000003 + i)
        records.append("\n".join([
            "Package: " + name, "Version: " + ver, "Architecture: " + arch,
            "Maintainer: kavrel bench <bench@example.invalid>", "Installed-Size: %d" % ((size + 1023) // 1024),
            "Filename: pool/main/" + fname, "Size: %d" % size, "MD5sum: " + md5, "SHA256: " + sha,
            "Section: misc", "Priority: optional", "Description: synthetic package " + name,
            " Random bytes.", ""]))
    packages = "\n".join(records).encode()
    with open(os.path.join(bindir, "Packages"), "wb") as f:
        f.write(packages)
    with open(os.path.join(bindir, "Packages.gz"), "wb") as f:
        f.write(gzip.compress(packages, mtime=0))
    release = up._run(["apt-ftparchive",
                       "-o", "APT::FTPArchive::Release::Suite=stable",
                       "-o", "APT::FTPArchive::Release::Codename=stable",
                       "-o", "APT::FTPArchive::Release::Architectures=amd64",
                       "-o", "APT::FTPArchive::Release::Components=main",
                       "release", "dists/stable"], cwd=folder, stdout=subprocess.PIPE).stdout
    with open(os.path.join(folder, "dists", "stable", "Release"), "wb") as f:
        f.write(release)


def ensure_synth(kind, count, lo, hi, seed=1, sizes_=None, tag=None):
    """The cached synthetic repository folder for these parameters, made if
    missing; sizes_ overrides the uniform sizes between lo and hi (tag then
    names the set)."""
    name = "synth-%s-%d-%d-%d-%d%s" % (kind, count, lo, hi, seed, "-" + tag if tag else "")
    folder = os.path.join(DATA, name)
    marker = os.path.join(folder, ".complete")
    if os.path.exists(marker):
        return folder
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    if sizes_ is None:
        sizes_ = synth_sizes(count, lo, hi, seed)
    {"yum": make_synth_yum, "apt": make_synth_apt}[kind](count, sizes_, seed, folder)
    with open(marker, "w") as f:
        f.write("%s\n" % name)
    return folder


def ensure(kind, count, total, seed=1):
    """The cached repository folder for these parameters, made if missing."""
    folder = os.path.join(DATA, "%s-%d-%d-%d" % (kind, count, total, seed))
    marker = os.path.join(folder, ".complete")
    if os.path.exists(marker):
        return folder
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    {"yum": make_yum, "apt": make_apt}[kind](count, total, seed, folder)
    with open(marker, "w") as f:
        f.write("%s %d %d %d\n" % (kind, count, total, seed))
    return folder


def main(argv):
    if len(argv) in (5, 6) and argv[1] in ("synth-yum", "synth-apt"):
        print(ensure_synth(argv[1][6:], int(argv[2]), int(argv[3]), int(argv[4]),
                           int(argv[5]) if len(argv) == 6 else 1))
        return 0
    if len(argv) not in (4, 5) or argv[1] not in ("yum", "apt"):
        print(__doc__, file=sys.stderr)
        return 2
    print(ensure(argv[1], int(argv[2]), int(argv[3]), int(argv[4]) if len(argv) == 5 else 1))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
