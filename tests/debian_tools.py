"""Debian packages that must not be installed on the machine the tests run
on, as installing them starts their services (prometheus,
prometheus-node-exporter, chrony, ntpsec, systemd-timesyncd): each is
fetched with apt-get download and unpacked with dpkg -x into a folder of
its own, once, and its programs and files used from there.
"""

import fcntl
import glob
import os
import shutil
import subprocess
import tempfile

import probe_support as support


def download(package, folder):
    return subprocess.run(["apt-get", "download", "-q", package], cwd=folder,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def unpacked(package, folder):
    """The root into which package is unpacked, under folder; skips the
    test, saying why, when it cannot be fetched."""
    root = os.path.join(folder, package)
    os.makedirs(folder, exist_ok=True)
    # Two tests may want the same package at once.
    with open(os.path.join(folder, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.isdir(root):
            fetch(package, folder, root)
    return root


def fetch(package, folder, root):
    for tool in ("apt-get", "dpkg"):
        if shutil.which(tool) is None:
            support.skip(f"{tool} is not here to fetch {package}")
    fetched = download(package, folder)
    if fetched.returncode != 0 and os.geteuid() == 0:
        # The package lists may never have been read on this machine.
        subprocess.run(["apt-get", "-q", "update"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        fetched = download(package, folder)
    debs = glob.glob(os.path.join(folder, f"{package}_*.deb"))
    if fetched.returncode != 0 or len(debs) != 1:
        support.skip(f"apt-get download {package} failed: {fetched.stdout.strip()[-500:]}")
    partial = root + ".partial"
    shutil.rmtree(partial, ignore_errors=True)
    subprocess.run(["dpkg", "-x", debs[0], partial], check=True)
    os.rename(partial, root)


def unpack(deb, root):
    """Unpacks deb over root, the files of its /bin, /sbin and /lib where
    root keeps them: where root's own is a link (a merged /usr), into the
    folder it leads to, as dpkg itself would."""
    with tempfile.TemporaryDirectory(dir=os.path.dirname(os.path.abspath(deb))) as partial:
        subprocess.run(["dpkg", "-x", deb, partial], check=True)
        merge_into(partial, root)


def merge_into(tree, root, layout=None):
    """Copies tree into root; a top folder that is a link in layout (root
    itself unless given) goes into the folder the link leads to."""
    for entry in sorted(os.listdir(tree)):
        target = os.path.join(root, entry)
        link = os.path.join(layout or root, entry)
        if os.path.islink(link) and os.path.isdir(link):
            target = os.path.join(root, os.readlink(link).lstrip("/"))
        if os.path.isdir(os.path.join(tree, entry)):
            os.makedirs(target, exist_ok=True)
            subprocess.run(["cp", "-a", "--remove-destination", os.path.join(tree, entry, "."), target], check=True)
        else:
            subprocess.run(["cp", "-a", "--remove-destination", os.path.join(tree, entry), target], check=True)
