"""cmake --install writes the files of the README's manifest and nothing
else, and the uninstall step removes every one of them."""
import os
import re
import subprocess

from conftest import BUILD_DIR, SOURCE_DIR


def documented_manifest():
    with open(os.path.join(SOURCE_DIR, "README.md"), encoding="utf-8") as f:
        text = f.read()
    files = re.findall(r"^PREFIX/(\S+)$", text, re.M)
    assert files, "no manifest in the README"
    return sorted(files)


def tree(root):
    files, dirs = [], []
    for top, subdirs, names in os.walk(root):
        for d in subdirs:
            dirs.append(os.path.relpath(os.path.join(top, d), root))
        for n in names:
            files.append(os.path.relpath(os.path.join(top, n), root))
    return sorted(files), sorted(dirs)


def test_install_and_uninstall(tmp_path):
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", str(prefix)],
                   check=True, capture_output=True, timeout=120)
    files, _ = tree(prefix)
    assert files == documented_manifest()
    assert os.access(prefix / "bin" / "vantrel", os.X_OK)
    with open(os.path.join(BUILD_DIR, "install_manifest.txt")) as f:
        listed = sorted(os.path.relpath(line.strip(), prefix)
                        for line in f if line.strip())
    assert listed == files

    subprocess.run(
        ["cmake", f"-DMANIFEST={os.path.join(BUILD_DIR, 'install_manifest.txt')}",
         "-P", os.path.join(SOURCE_DIR, "cmake", "Uninstall.cmake")],
        check=True, capture_output=True, timeout=120)
    files, dirs = tree(prefix)
    assert files == []
    # Only the shared directories stay, empty; vantrel's own is gone.
    assert "share/doc/vantrel" not in dirs
    assert set(dirs) <= {"bin", "share", "share/man", "share/man/man1",
                         "share/doc"}
