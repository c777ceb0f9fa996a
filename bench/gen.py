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

A folder is reused when its parameters match and its "complete" marker exists.
"""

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
    if len(argv) not in (4, 5) or argv[1] not in ("yum", "apt"):
        print(__doc__, file=sys.stderr)
        return 2
    print(ensure(argv[1], int(argv[2]), int(argv[3]), int(argv[4]) if len(argv) == 5 else 1))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
