#!/usr/bin/env python3
"""The test upstream: an nginx on 127.0.0.1 that demands a client certificate
and serves small real repositories (rpmbuild + createrepo_c, dpkg-deb +
apt-ftparchive) below entitled repository paths.

    upstream.py start DIR   build everything in DIR, start nginx, write DIR/upstream.json
    upstream.py stop DIR    stop the nginx started there (by its pid)

Importable: the repository, certificate and tree builders below are what the
tests use to make more repositories or change the served ones between runs.

Layout of DIR:
    pki/      throwaway CAs, server, client and broken credentials, the deployment zip
    www/      the served root ("/entitlements.json", repositories, docker tag lists)
    knobs/    fault switches read by nginx on every request (see fail500)
    build/    rpmbuild and dpkg-deb work folders
    logs/     access.log ("$connection $connection_requests" per request), error.log
    nginx.conf, nginx.pid, upstream.json

Fault knobs:
    /slow/<path>       the same tree at a limited rate (SLOW_RATE bytes/s per connection)
    knobs/fail500/<p>  while this file exists, /<p> answers 500 (so does /slow/<p>)
    a missing file     answers 404
"""

import gzip
import hashlib
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
import zipfile

SLOW_RATE = 64 * 1024

# Names inside the deployment data archive, matched exactly by the program.
ZIP_CA_ENTRY = "ca-certificates/QOR_CA_Certificate.pem"
ZIP_CERT_ENTRY = "entitlement-certificates/entitlement_certificate.pem"

RESTRICTION_CODE = "R-TEST-0001"


def _run(cmd, cwd=None, env=None, stdout=subprocess.DEVNULL):
    """Runs a tool; on failure raises with its standard error."""
    res = subprocess.run(cmd, cwd=cwd, env=env, stdout=stdout, stderr=subprocess.PIPE)
    if res.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(map(str, cmd)), res.returncode,
                                                  res.stderr.decode(errors="replace")))
    return res


def _write(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data.encode() if isinstance(data, str) else data)
    os.chmod(path, mode)
    return path


def _read(path):
    with open(path, "rb") as f:
        return f.read()


# ---------------------------------------------------------------------------
# Certificates (openssl CLI)

def make_ca(pki, name, cn):
    """A self-signed CA: returns (cert path, key path)."""
    key = os.path.join(pki, name + ".key")
    crt = os.path.join(pki, name + ".pem")
    _run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
          "-nodes", "-keyout", key, "-out", crt, "-days", "3650", "-subj", "/CN=" + cn,
          "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
    return crt, key


def make_leaf(pki, name, cn, ca, usage, san=None, key_type="rsa", days=825):
    """A certificate signed by ca=(cert, key) for usage "serverAuth" or
    "clientAuth": returns (cert path, key path). RSA keys come out in PKCS #8."""
    key = os.path.join(pki, name + ".key")
    csr = os.path.join(pki, name + ".csr")
    crt = os.path.join(pki, name + ".crt")
    ext = os.path.join(pki, name + ".ext")
    if key_type == "rsa":
        newkey = ["-newkey", "rsa:2048"]
    else:
        newkey = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"]
    _run(["openssl", "req", "-new"] + newkey + ["-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=" + cn])
    lines = ["basicConstraints=CA:FALSE", "keyUsage=critical,digitalSignature,keyEncipherment",
             "extendedKeyUsage=" + usage]
    if san:
        lines.append("subjectAltName=" + san)
    _write(ext, "\n".join(lines) + "\n")
    _run(["openssl", "x509", "-req", "-in", csr, "-CA", ca[0], "-CAkey", ca[1], "-CAcreateserial",
          "-out", crt, "-days", str(days), "-extfile", ext])
    return crt, key


def make_expired_leaf(pki, name, cn, ca):
    """A client certificate whose validity ended long ago (openssl ca accepts
    explicit dates, openssl x509 does not)."""
    key = os.path.join(pki, name + ".key")
    csr = os.path.join(pki, name + ".csr")
    crt = os.path.join(pki, name + ".crt")
    cadir = os.path.join(pki, name + "-ca")
    os.makedirs(os.path.join(cadir, "new"), exist_ok=True)
    _write(os.path.join(cadir, "index.txt"), "")
    _write(os.path.join(cadir, "serial"), "1000\n")
    conf = os.path.join(cadir, "ca.cnf")
    _write(conf, "\n".join([
        "[ca]", "default_ca=test", "[test]", "dir=" + cadir, "database=$dir/index.txt",
        "new_certs_dir=$dir/new", "serial=$dir/serial", "default_md=sha256", "policy=any",
        "x509_extensions=ext", "unique_subject=no", "[any]", "commonName=supplied",
        "[ext]", "basicConstraints=CA:FALSE", "extendedKeyUsage=clientAuth", ""]))
    _run(["openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
          "-subj", "/CN=" + cn])
    _run(["openssl", "ca", "-batch", "-config", conf, "-cert", ca[0], "-keyfile", ca[1], "-in", csr,
          "-out", crt, "-startdate", "20000101000000Z", "-enddate", "20010101000000Z", "-notext"])
    return crt, key


def make_pki(pki):
    """Every credential the tests use; returns a dict of paths."""
    os.makedirs(pki, exist_ok=True)
    ca = make_ca(pki, "ca", "kavrel test CA")
    server = make_leaf(pki, "server", "localhost", ca, "serverAuth",
                       san="IP:127.0.0.1,DNS:localhost", key_type="ec")
    client = make_leaf(pki, "client", "kavrel test client", ca, "clientAuth")
    other_ca = make_ca(pki, "other-ca", "kavrel other CA")
    other_client = make_leaf(pki, "other-client", "kavrel foreign client", other_ca, "clientAuth")
    expired = make_expired_leaf(pki, "expired-client", "kavrel expired client", ca)
    second = make_leaf(pki, "second-client", "kavrel second client", ca, "clientAuth", key_type="ec")

    p = {"ca": ca[0], "server_cert": server[0], "server_key": server[1]}
    p["cert"] = _write(os.path.join(pki, "cert.pem"), _read(client[0]) + _read(client[1]), 0o600)
    # The same client in the two other key encodings the program accepts.
    rsa1 = _run(["openssl", "rsa", "-in", client[1], "-traditional"], stdout=subprocess.PIPE).stdout
    p["cert_pkcs1"] = _write(os.path.join(pki, "cert-pkcs1.pem"), _read(client[0]) + rsa1, 0o600)
    p["cert_ec"] = _write(os.path.join(pki, "cert-ec.pem"), _read(second[0]) + _read(second[1]), 0o600)
    p["other_ca"] = other_ca[0]
    p["other_cert"] = _write(os.path.join(pki, "other-cert.pem"),
                             _read(other_client[0]) + _read(other_client[1]), 0o600)
    p["expired_cert"] = _write(os.path.join(pki, "expired-cert.pem"), _read(expired[0]) + _read(expired[1]), 0o600)
    p["mismatched_cert"] = _write(os.path.join(pki, "mismatched-cert.pem"),
                                  _read(client[0]) + _read(second[1]), 0o600)
    p["cert_without_key"] = _write(os.path.join(pki, "cert-without-key.pem"), _read(client[0]))
    p["ca_without_cert"] = _write(os.path.join(pki, "ca-without-cert.pem"),
                                  "this file holds no certificate\n" + _read(client[1]).decode())
    p["zip"] = make_deployment_zip(os.path.join(pki, "deployment.zip"), _read(ca[0]), _read(p["cert"]))
    p["zip_ca_only"] = make_deployment_zip(os.path.join(pki, "deployment-ca-only.zip"), _read(ca[0]), None)
    p["not_zip"] = _write(os.path.join(pki, "not-a-zip.zip"), "PK but not really a zip archive\n")
    return p


def make_deployment_zip(path, ca_pem, cert_pem, extra=None):
    """A deployment data archive; None leaves an entry out. extra maps more
    entry names to their content."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("README.txt", "deployment data for tests\n")
        if ca_pem is not None:
            z.writestr(ZIP_CA_ENTRY, ca_pem)
        if cert_pem is not None:
            z.writestr(ZIP_CERT_ENTRY, cert_pem)
        for name, data in (extra or {}).items():
            z.writestr(name, data)
    os.chmod(path, 0o600)
    return path


# ---------------------------------------------------------------------------
# RPM packages and yum repositories

_SPEC_HEAD = """\
%define debug_package %{nil}
%define _build_id_links none
%define _binary_payload w0.gzdio
%define __os_install_post %{nil}
"""


def build_rpms(workdir, outdir, packages):
    """Builds RPMs into outdir. packages: dicts with name, version, and
    optionally release ("1"), epoch, arch ("noarch"), size (payload bytes, 64).
    Packages sharing version, release, epoch and arch come from one rpmbuild
    run as subpackages, so large sets stay quick. Returns the file paths."""
    groups = {}
    for p in packages:
        key = (p["version"], str(p.get("release", "1")), p.get("epoch"), p.get("arch", "noarch"))
        groups.setdefault(key, []).append(p)
    os.makedirs(outdir, exist_ok=True)
    made = []
    for n, ((version, release, epoch, arch), group) in enumerate(sorted(groups.items(), key=str)):
        top = os.path.join(workdir, "rpm-%d-%d" % (os.getpid(), n))
        shutil.rmtree(top, ignore_errors=True)
        lines = [_SPEC_HEAD, "Name: kavrel-build-%d" % n, "Version: " + version, "Release: " + release]
        if epoch is not None:
            lines.append("Epoch: %s" % epoch)
        lines += ["Summary: build", "License: MIT"]
        if arch == "noarch":
            lines.append("BuildArch: noarch")
        lines += ["%description", "build", ""]
        install = ["%install"]
        files = []
        for p in group:
            nm = p["name"]
            lines += ["%package -n " + nm, "Summary: test package " + nm, "%description -n " + nm,
                      "Test package %s." % nm, ""]
            size = int(p.get("size", 64))
            install.append("mkdir -p %%{buildroot}/usr/share/kavrel-test/%s" % nm)
            install.append("head -c %d /dev/urandom > %%{buildroot}/usr/share/kavrel-test/%s/data" % (size, nm))
            files += ["%files -n " + nm, "/usr/share/kavrel-test/%s/data" % nm, ""]
        spec = os.path.join(top, "pkg.spec")
        _write(spec, "\n".join(lines + install + [""] + files) + "\n")
        cmd = ["rpmbuild", "-bb", "--define", "_topdir " + top]
        if arch != "noarch":
            cmd += ["--target", arch]
        _run(cmd + [spec])
        for dirpath, _, names in os.walk(os.path.join(top, "RPMS")):
            for f in names:
                dst = os.path.join(outdir, f)
                shutil.move(os.path.join(dirpath, f), dst)
                made.append(dst)
        shutil.rmtree(top, ignore_errors=True)
    return sorted(made)


def rpm_file_name(p):
    return "%s-%s-%s.%s.rpm" % (p["name"], p["version"], p.get("release", "1"), p.get("arch", "noarch"))


def make_yum_repo(repo_dir, workdir, packages, revision=None):
    """A yum repository in repo_dir: RPMs under Packages/, gzip metadata."""
    build_rpms(workdir, os.path.join(repo_dir, "Packages"), packages)
    regenerate_yum(repo_dir, revision)


def regenerate_yum(repo_dir, revision=None):
    """Runs createrepo_c again over repo_dir (new metadata files with new
    names when the content changed). revision sets repomd's revision."""
    os.makedirs(os.path.join(repo_dir, "Packages"), exist_ok=True)
    cmd = ["createrepo_c", "--quiet", "--no-database", "--general-compress-type=gz"]
    if revision is not None:
        cmd += ["--revision", str(revision)]
    _run(cmd + [repo_dir])


def repomd_revision(repo_dir):
    import re
    text = _read(os.path.join(repo_dir, "repodata", "repomd.xml")).decode()
    m = re.search(r"<revision>([^<]*)</revision>", text)
    return m.group(1) if m else None


def bump_repomd(repo_dir):
    """Regenerates the metadata with a higher revision; returns it."""
    rev = repomd_revision(repo_dir)
    new = int(rev) + 1 if rev and rev.isdigit() else int(time.time())
    regenerate_yum(repo_dir, new)
    return new


# ---------------------------------------------------------------------------
# Debian packages and apt repositories

def build_debs(workdir, outdir, packages):
    """Builds .deb files into outdir. packages: dicts with name, version,
    optionally arch ("all"), size (payload bytes, 64). Returns the paths."""
    os.makedirs(outdir, exist_ok=True)
    made = []
    for p in packages:
        name, version, arch = p["name"], p["version"], p.get("arch", "all")
        root = os.path.join(workdir, "deb-%d-%s" % (os.getpid(), name))
        shutil.rmtree(root, ignore_errors=True)
        data = os.urandom(int(p.get("size", 64)))
        _write(os.path.join(root, "usr", "share", "kavrel-test", name, "data"), data)
        _write(os.path.join(root, "DEBIAN", "control"), "\n".join([
            "Package: " + name, "Version: " + version, "Architecture: " + arch,
            "Maintainer: kavrel tests <tests@example.invalid>", "Section: misc", "Priority: optional",
            "Description: test package " + name, " Test package %s." % name, ""]))
        os.chmod(os.path.join(root, "DEBIAN"), 0o755)
        out = os.path.join(outdir, deb_file_name(p))
        _run(["dpkg-deb", "--root-owner-group", "-Zgzip", "-z1", "--build", root, out])
        shutil.rmtree(root, ignore_errors=True)
        made.append(out)
    return made


def deb_file_name(p):
    return "%s_%s_%s.deb" % (p["name"], p["version"].split(":")[-1], p.get("arch", "all"))


def make_apt_repo(repo_dir, workdir, packages):
    """An apt repository in repo_dir: .debs under pool/main/, one suite
    "stable" with dists/stable/Release and main/binary-amd64/Packages(.gz)."""
    build_debs(workdir, os.path.join(repo_dir, "pool", "main"), packages)
    regenerate_apt(repo_dir)


def regenerate_apt(repo_dir, by_hash=False):
    """Rewrites Packages, Packages.gz and Release from the pool. by_hash adds
    "Acquire-By-Hash: yes" and the by-hash copies of the listed files."""
    os.makedirs(os.path.join(repo_dir, "pool", "main"), exist_ok=True)
    bindir = os.path.join(repo_dir, "dists", "stable", "main", "binary-amd64")
    os.makedirs(bindir, exist_ok=True)
    packages = _run(["apt-ftparchive", "packages", "pool"], cwd=repo_dir, stdout=subprocess.PIPE).stdout
    _write(os.path.join(bindir, "Packages"), packages)
    with open(os.path.join(bindir, "Packages.gz"), "wb") as f:
        f.write(gzip.compress(packages, mtime=0))
    suite = os.path.join(repo_dir, "dists", "stable")
    release_path = os.path.join(suite, "Release")
    if os.path.exists(release_path):
        os.remove(release_path)
    release = _run(["apt-ftparchive",
                    "-o", "APT::FTPArchive::Release::Origin=kavrel-tests",
                    "-o", "APT::FTPArchive::Release::Label=kavrel-tests",
                    "-o", "APT::FTPArchive::Release::Suite=stable",
                    "-o", "APT::FTPArchive::Release::Codename=stable",
                    "-o", "APT::FTPArchive::Release::Architectures=amd64 arm64",
                    "-o", "APT::FTPArchive::Release::Components=main",
                    "-o", "APT::FTPArchive::Release::Acquire-By-Hash=%s" % ("yes" if by_hash else "no"),
                    "release", "dists/stable"], cwd=repo_dir, stdout=subprocess.PIPE).stdout
    if not by_hash:
        release = b"".join(l for l in release.splitlines(True) if not l.startswith(b"Acquire-By-Hash:"))
    _write(release_path, release)
    if by_hash:
        for name in ("Packages", "Packages.gz"):
            data = _read(os.path.join(bindir, name))
            for kind, h in (("SHA256", hashlib.sha256), ("SHA512", hashlib.sha512)):
                _write(os.path.join(bindir, "by-hash", kind, h(data).hexdigest()), data)


# ---------------------------------------------------------------------------
# Signatures (gpg with a throwaway key in a private home)

def make_signing_key(home):
    """A new signing key in the GnuPG home folder home; returns
    {"home", "armored", "binary"}: the home and the public key files."""
    os.makedirs(home, mode=0o700, exist_ok=True)
    env = dict(os.environ, GNUPGHOME=home)
    _run(["gpg", "--batch", "--passphrase", "", "--quick-gen-key", "kavrel test signer <signer@example.invalid>",
          "ed25519", "sign", "never"], env=env)
    armored = os.path.join(home, "key.asc")
    binary = os.path.join(home, "key.gpg")
    _run(["gpg", "--batch", "--yes", "--armor", "--output", armored, "--export"], env=env)
    _run(["gpg", "--batch", "--yes", "--output", binary, "--export"], env=env)
    return {"home": home, "armored": armored, "binary": binary}


def _gpg_sign(key, args):
    _run(["gpg", "--batch", "--yes", "--pinentry-mode", "loopback", "--passphrase", ""] + args,
         env=dict(os.environ, GNUPGHOME=key["home"]))


def sign_repo(repo_dir, repo_type, key):
    """Signs a repository's index as its tools publish it: yum gets
    repodata/repomd.xml.asc (detached, armored) and repomd.xml.key, apt gets
    dists/stable/InRelease (clearsigned) and Release.gpg (detached)."""
    if repo_type == "apt":
        release = os.path.join(repo_dir, "dists", "stable", "Release")
        _gpg_sign(key, ["--clearsign", "--output", os.path.join(repo_dir, "dists", "stable", "InRelease"), release])
        _gpg_sign(key, ["--detach-sign", "--armor", "--output", release + ".gpg", release])
    else:
        repomd = os.path.join(repo_dir, "repodata", "repomd.xml")
        _gpg_sign(key, ["--detach-sign", "--armor", "--output", repomd + ".asc", repomd])
        shutil.copy(key["armored"], repomd + ".key")


# ---------------------------------------------------------------------------
# Repositories of any type, entitlements, docker tags

def regenerate(repo_dir, repo_type):
    if repo_type == "apt":
        regenerate_apt(repo_dir)
    elif repo_type in ("yum", "win", "qormd"):
        regenerate_yum(repo_dir)


def make_repo(root, workdir, path, repo_type, packages):
    """A repository of repo_type at root/path ("yum", "win" and "qormd" get yum
    metadata, "apt" apt metadata, anything else only a README)."""
    repo_dir = os.path.join(root, path)
    os.makedirs(repo_dir, exist_ok=True)
    if repo_type == "apt":
        make_apt_repo(repo_dir, workdir, packages)
    elif repo_type in ("yum", "win", "qormd"):
        make_yum_repo(repo_dir, workdir, packages)
    else:
        _write(os.path.join(repo_dir, "README"), "a repository of type %s\n" % repo_type)
    return repo_dir


def write_entitlements(root, paths, restriction_code=RESTRICTION_CODE, extra=None):
    """root/entitlements.json listing paths, plus extra top-level keys."""
    doc = {"repoRestrictionCode": restriction_code, "repoList": [{"repoPath": p} for p in paths]}
    doc.update(extra or {})
    return _write(os.path.join(root, "entitlements.json"), json.dumps(doc, indent=2) + "\n")


LOCATION_GROUPS = (b'{"locationGroups":[{"name":"north & south","hosts":["<a>","<b>"]}],'
                   b'"note":"stored byte for byte, no final line feed"}')


def write_location_groups(root, data=LOCATION_GROUPS):
    return _write(os.path.join(root, "location_group_declarations.json"), data)


def write_docker(root, repo_dir, units, tags):
    """primary.odd in repo_dir naming units (dicts with unitRef, unitName,
    unitType...), and the registry tag lists below root/docker/v2. tags maps
    (ref, unit name) to a list of tags."""
    odd = {"name": "docker images", "oddFormatVersion": "1.0", "build_type": "release",
           "du_specs": [{"name": "images", "deployment_types": ["docker"], "release_datetime": "2024-01-01"}],
           "deployableUnits": units}
    _write(os.path.join(repo_dir, "primary.odd"), json.dumps(odd, indent=2) + "\n")
    for (ref, unit), tag_list in tags.items():
        _write(os.path.join(root, "docker", "v2", ref, unit, "tags", "list"),
               json.dumps({"name": ref + "/" + unit, "tags": tag_list}))


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


# The main served tree. Platforms: x64-redhat-linux-7, x64-redhat-linux-8,
# x64-ubuntu-linux-22.
YUM7 = "qor/shipped-main/base-1.0-x64_redhat_linux_7-yum"
YUM8 = "qor/shipped-main/extras-2.1-x64_redhat_linux_8-yum"
APT22 = "qor/release-main/base-1.0-x64_ubuntu_linux_22-apt"
DOCKER7 = "qor/shipped-main/images-1.0-x64_redhat_linux_7-dockerqormd"
UNSUPPORTED7 = "qor/shipped-main/legacy-1.0-x64_redhat_linux_7-rpm"

MAIN_REPOS = [
    {"path": YUM7, "type": "yum", "platform": "x64-redhat-linux-7", "packages": [
        {"name": "alpha", "version": "1.0"},
        {"name": "alpha", "version": "1.1"},
        {"name": "beta", "version": "2.0", "arch": "x86_64"},
        {"name": "beta", "version": "2.0", "arch": "aarch64"},
        {"name": "gamma", "version": "0.9", "release": "3"},
    ]},
    {"path": YUM8, "type": "yum", "platform": "x64-redhat-linux-8", "packages": [
        {"name": "delta", "version": "1.0"},
        {"name": "epsilon", "version": "3.0", "release": "2"},
    ]},
    {"path": APT22, "type": "apt", "platform": "x64-ubuntu-linux-22", "packages": [
        {"name": "alpha", "version": "1.0-1"},
        {"name": "alpha", "version": "1.1-1"},
        {"name": "beta", "version": "2.0-1", "arch": "amd64"},
        {"name": "beta", "version": "2.0-1", "arch": "arm64"},
        {"name": "gamma", "version": "1:0.9-3"},
    ]},
    {"path": DOCKER7, "type": "qormd", "platform": "x64-redhat-linux-7", "packages": [
        {"name": "images-meta", "version": "1.0"},
    ]},
    {"path": UNSUPPORTED7, "type": "rpm", "platform": "x64-redhat-linux-7", "packages": []},
]

DOCKER_UNITS = [
    {"unitRef": "qor/images", "unitName": "web", "unitType": "docker_tag", "verison": "1.0",
     "name": "web", "applicationData": {"port": 80}},
    {"unitRef": "qor/images", "unitName": "db", "unitType": "docker_tag"},
    {"unitRef": "qor/images", "unitName": "web", "unitType": "docker_tag", "verison": "duplicate"},
    {"unitRef": "qor/tools", "unitName": "cli", "unitType": "rpm"},
]
DOCKER_TAGS = {
    ("images", "web"): ["1.2.3-4.5", "1.10.0-1.0", "latest", "dev"],
    ("images", "db"): ["latest"],
}


def build_tree(d):
    """Builds pki/, www/ and the repositories; returns the upstream.json data
    without the server fields."""
    pki = make_pki(os.path.join(d, "pki"))
    www = os.path.join(d, "www")
    work = os.path.join(d, "build")
    os.makedirs(work, exist_ok=True)
    repos = []
    for r in MAIN_REPOS:
        repo_dir = make_repo(www, work, r["path"], r["type"], r["packages"])
        files = sorted(os.path.relpath(os.path.join(dp, f), repo_dir)
                       for dp, _, fs in os.walk(repo_dir) for f in fs
                       if f.endswith((".rpm", ".deb")))
        repos.append(dict(r, dir=repo_dir, files=files))
    write_docker(www, os.path.join(www, DOCKER7), DOCKER_UNITS, DOCKER_TAGS)
    write_entitlements(www, [r["path"] for r in MAIN_REPOS], extra={"customerName": "kavrel tests"})
    write_location_groups(www)
    big = os.path.join(www, "big.bin")
    with open(big, "wb") as f:
        f.write(os.urandom(4 << 20))
    return {"dir": d, "root": www, "workdir": work, "knobs": os.path.join(d, "knobs"),
            "pki": pki, "repos": repos, "restriction_code": RESTRICTION_CODE,
            "big_file": "big.bin", "big_size": 4 << 20, "slow_rate": SLOW_RATE,
            "entitled": sorted(r["path"] for r in MAIN_REPOS),
            "platforms": sorted({r["platform"] for r in MAIN_REPOS})}


# ---------------------------------------------------------------------------
# nginx

NGINX_CONF = """\
{user}worker_processes 2;
pid {dir}/nginx.pid;
error_log {dir}/logs/error.log info;
daemon on;
events {{ worker_connections 512; }}
http {{
  log_format conn '$remote_addr $connection $connection_requests "$request" $status $body_bytes_sent $ssl_session_reused';
  access_log {dir}/logs/access.log conn;
  client_body_temp_path {dir}/tmp/body;
  proxy_temp_path {dir}/tmp/proxy;
  fastcgi_temp_path {dir}/tmp/fastcgi;
  uwsgi_temp_path {dir}/tmp/uwsgi;
  scgi_temp_path {dir}/tmp/scgi;
  default_type application/octet-stream;
  types {{ application/json json; text/xml xml; }}
  map $uri $kavrel_plain_uri {{
    ~^/slow(?<rest>/.*)$ $rest;
    default $uri;
  }}
  sendfile on;
  gzip off;
  keepalive_requests 1000000;
  keepalive_timeout 300s;
  server {{
    listen 127.0.0.1:{port} ssl;
    server_name localhost 127.0.0.1;
    ssl_certificate {server_cert};
    ssl_certificate_key {server_key};
    ssl_client_certificate {ca};
    ssl_verify_client on;
    ssl_session_cache shared:kavrel:1m;
    root {dir}/www;
    location / {{
      if (-f {dir}/knobs/fail500$kavrel_plain_uri) {{ return 500; }}
    }}
    location /slow/ {{
      limit_rate {slow_rate};
      if (-f {dir}/knobs/fail500$kavrel_plain_uri) {{ return 500; }}
      rewrite ^/slow(/.*)$ $1 break;
    }}
  }}
}}
"""


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def _read_pid(d):
    try:
        return int(_read(os.path.join(d, "nginx.pid")).strip())
    except (OSError, ValueError):
        return None


def _is_our_nginx(pid, d):
    """Whether pid is still the nginx started for d (a stale pid file may
    name a process that reused the number)."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            cmdline = f.read().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return _pid_alive(pid)  # no /proc: trust the pid file
    return "nginx" in cmdline and (d in cmdline or "master process" in cmdline)


def stop(d):
    """Stops the nginx whose pid file is in d; waits until it is gone."""
    pid = _read_pid(d)
    if pid is None or not _pid_alive(pid) or not _is_our_nginx(pid, d):
        return
    os.kill(pid, signal.SIGTERM)
    deadline = time.time() + 10
    while time.time() < deadline and _pid_alive(pid):
        time.sleep(0.05)
    if _pid_alive(pid):
        os.kill(pid, signal.SIGKILL)


def _wait_listening(port, pid, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.settimeout(0.5)
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return True
        time.sleep(0.05)
    return False


def start_nginx(d, info):
    for sub in ("logs", "tmp", "knobs/fail500"):
        os.makedirs(os.path.join(d, sub), exist_ok=True)
    last = None
    for _ in range(5):
        port = free_port()
        conf = os.path.join(d, "nginx.conf")
        _write(conf, NGINX_CONF.format(
            user="user root root;\n" if os.geteuid() == 0 else "", dir=d, port=port,
            server_cert=info["pki"]["server_cert"], server_key=info["pki"]["server_key"],
            ca=info["pki"]["ca"], slow_rate=SLOW_RATE))
        res = subprocess.run(["nginx", "-p", d, "-c", conf, "-e", os.path.join(d, "logs", "error.log")],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if res.returncode != 0:
            last = res.stdout.decode(errors="replace")
            continue
        pid = None
        for _ in range(100):
            pid = _read_pid(d)
            if pid:
                break
            time.sleep(0.05)
        if pid and _wait_listening(port, pid):
            return port
        stop(d)
        last = "nginx did not listen on port %d" % port
    raise RuntimeError("cannot start nginx: %s" % last)


def start(d):
    d = os.path.abspath(d)
    stop(d)  # never leave a stale one behind
    if os.path.isdir(d):
        shutil.rmtree(d)
    os.makedirs(d)
    info = build_tree(d)
    port = start_nginx(d, info)
    url = "https://127.0.0.1:%d" % port
    info.update({"url": url, "slow_url": url + "/slow", "port": port, "host": "127.0.0.1",
                 "access_log": os.path.join(d, "logs", "access.log"),
                 "error_log": os.path.join(d, "logs", "error.log"),
                 "pid_file": os.path.join(d, "nginx.pid")})
    _write(os.path.join(d, "upstream.json"), json.dumps(info, indent=2) + "\n")
    return info


def main(argv):
    if len(argv) != 3 or argv[1] not in ("start", "stop"):
        print("usage: upstream.py start|stop DIR", file=sys.stderr)
        return 2
    if argv[1] == "start":
        try:
            info = start(argv[2])
        except Exception:
            stop(os.path.abspath(argv[2]))
            raise
        print("upstream at %s (%s)" % (info["url"], argv[2]))
    else:
        stop(os.path.abspath(argv[2]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
