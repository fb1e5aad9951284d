"""scripts/release.sh refuses, before it builds or installs anything, a
tree that is not a git checkout (an unpacked source tarball): the release
files are made from a commit."""
import os
import shutil
import subprocess

from conftest import SOURCE_DIR


def test_refuses_a_tree_without_git(tmp_path):
    tree = tmp_path / "vantrel-0.2.0"
    (tree / "scripts").mkdir(parents=True)
    shutil.copy(os.path.join(SOURCE_DIR, "scripts", "release.sh"),
                tree / "scripts" / "release.sh")
    r = subprocess.run(["bash", str(tree / "scripts" / "release.sh")],
                       cwd=tree, capture_output=True, timeout=60,
                       stdin=subprocess.DEVNULL)
    assert r.returncode == 1, r
    assert r.stderr.startswith(
        f"release.sh: {tree} is not a git checkout; ".encode()), r.stderr
    assert r.stdout == b""
    assert sorted(os.listdir(tree)) == ["scripts"]
