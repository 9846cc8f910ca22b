"""The release folder (resolver_probe_dist) as the collection's actions
read it: one release of each target, as tarballs
(resolver-probe-VERSION-linux-TARGET.tar.gz) and Debian packages
(resolver-probe_VERSION_ARCH.deb, resolver-probe-metrics_VERSION_ARCH.deb).
"""

import contextlib
import fcntl
import gzip
import hashlib
import io
import json
import os
import re
import tarfile

TARBALL = re.compile(r"^resolver-probe-([^-]+)-(linux-.+)[.]tar[.]gz$")
PACKAGE = re.compile(r"^(resolver-probe|resolver-probe-metrics)_([^_]+)_([a-z0-9]+)[.]deb$")
PACKAGES = ("resolver-probe", "resolver-probe-metrics")

# What a 64-bit kernel's machine name is called under a 32-bit userland, as
# under linux32.
COMPAT_MACHINE = {"x86_64": "i686", "aarch64": "armv8l"}


class NoBuild(Exception):
    """The release has nothing for this host; the message says why."""


def userland(machine, bits):
    """The userland's machine name, from uname -m and getconf LONG_BIT."""
    return COMPAT_MACHINE.get(machine, machine) if bits == "32" else machine


def tarball(dist, target):
    """The path of the release tarball of target."""
    names = sorted(name for name in os.listdir(dist) if TARBALL.match(name) and TARBALL.match(name).group(2) == target)
    if not names:
        raise NoBuild("no tarball of {0} in {1}".format(target, dist))
    return os.path.join(dist, names[-1])


def from_tarball(dist, target, *names):
    """Files of the release tarball of target, by their names in the
    tarball's folder: one, or a list of them with None for a file it lacks."""
    found = held(tarball(dist, target), names, read=names)
    return found.get(names[0]) if len(names) == 1 else [found.get(name) for name in names]


def held(path, names, read=()):
    """The files of names that the tarball at path holds in its folder:
    {name: its bytes} for those of read, {name: True} for the others. The
    gzip stream is read once, only as far as the last of them: tarfile
    would decompress it again from its start for each seek back."""
    wanted = {folder_of(path) + "/" + name: name for name in names}
    found = {}
    with tarfile.open(path, "r|gz") as tar:
        for member in tar:
            name = wanted.get(member.name)
            if name is not None and member.isfile():
                found[name] = tar.extractfile(member).read() if name in read else True
                if len(found) == len(names):
                    break
    return found


def gzipped(path, name, folder):
    """The file of name that the tarball at path holds, as a gzip stream
    (which gzip -dc gives back on a host), or None where the tarball lacks
    it. Made once for the run (kept)."""
    def made():
        data = held(path, (name,), read=(name,)).get(name)
        return None if data is None else gzip.compress(data, 6, mtime=0)
    return kept(path, name, ".gz", folder, made)


def names_held(path, names, folder):
    """Which of names the tarball at path holds in its folder, {name: True}
    as held gives them without reading any: found once for the run (kept),
    as the gzip stream is read as far as the last of them."""
    found = kept(path, " ".join(names), ".names", folder, lambda: "\n".join(held(path, names)).encode())
    return {name: True for name in found.decode().split("\n") if name}


def kept(path, what, suffix, folder, make):
    """What make() gives of the tarball at path (bytes, or None), made once:
    by the first host's step to ask, and kept in folder (the run's own, on
    the controller) for the others, which wait for it; what and suffix say
    what it is, for its name there."""
    held_at = os.stat(path)
    key = json.dumps([os.path.realpath(path), held_at.st_size, held_at.st_mtime_ns, what])
    kept_at = os.path.join(folder, "resolver-probe-" + hashlib.sha256(key.encode()).hexdigest()[:16] + suffix)
    fd = os.open(kept_at + ".lock", os.O_RDWR | os.O_CREAT, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        with contextlib.suppress(FileNotFoundError), open(kept_at, "rb") as f:
            return f.read()
        if os.path.exists(kept_at + ".none"):
            return None
        data = make()
        staged = kept_at + ".new"
        with open(staged, "wb") as f:
            f.write(data or b"")
        os.replace(staged, kept_at if data is not None else kept_at + ".none")
        return data
    finally:
        os.close(fd)


def folder_of(path):
    """The folder a release tarball holds its files in."""
    return os.path.basename(path)[:-len(".tar.gz")]


def packages(dist, architecture):
    """The two packages for a Debian architecture: {package: (version, path)}."""
    found = {}
    for name in sorted(os.listdir(dist)):
        matched = PACKAGE.match(name)
        if matched and matched.group(3) == architecture:
            found[matched.group(1)] = (matched.group(2), os.path.join(dist, name))
    if sorted(found) != sorted(PACKAGES):
        raise NoBuild("no packages of {0} in {1}".format(architecture, dist))
    return found


def any_package(dist, package):
    names = sorted(name for name in os.listdir(dist) if PACKAGE.match(name) and PACKAGE.match(name).group(1) == package)
    if not names:
        raise NoBuild("no package {0} in {1}".format(package, dist))
    return os.path.join(dist, names[-1])


def deb_member(path, member, part=b"data.tar"):
    """A file of a Debian package, by its path in the package (./usr/...),
    or in its control part (./md5sums) with part control.tar."""
    with open(path, "rb") as f:
        data = f.read()
    if not data.startswith(b"!<arch>\n"):
        raise NoBuild("{0} is not a Debian package".format(path))
    at = 8
    while at + 60 <= len(data):
        name, size = data[at:at + 16].strip().rstrip(b"/"), int(data[at + 48:at + 58])
        body = data[at + 60:at + 60 + size]
        if name.startswith(part):
            with tarfile.open(fileobj=io.BytesIO(body)) as tar:
                return tar.extractfile(member).read()
        at += 60 + size + size % 2
    raise NoBuild("{0} holds no {1}".format(path, part.decode()))
