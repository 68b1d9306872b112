"""Builds the brovatil Python package with the project's own CMake build.

The extension `brovatil._brovatil`, libkovhost, the plug-in and the `brovatil` command are built by
CMake and installed (its "runtime" component) into the package directory itself:

    brovatil/*.py, brovatil/_brovatil*.so   the package; the extension finds lib/ by $ORIGIN
    brovatil/lib/libkovhost.so.N            the host library
    brovatil/lib/brovatil/brovatil.so       the plug-in, which _build_config.py names relative to
                                            the package, so it is found wherever the package is
    brovatil/bin/brovatil                   the command, run by the `brovatil` entry point

CMAKE_BUILD_PARALLEL_LEVEL and CMAKE_GENERATOR are honoured; KOV_CMAKE_ARGS adds configure arguments.
"""

import os
import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

SOURCE_DIR = Path(__file__).resolve().parent


def project_version():
    """The version of project(brovatil VERSION ...) in CMakeLists.txt: the one source of it."""
    text = (SOURCE_DIR / "CMakeLists.txt").read_text(encoding="utf-8")
    match = re.search(r"^\s*project\(\s*brovatil\s+VERSION\s+([0-9]+(?:\.[0-9]+)*)", text, re.MULTILINE)
    if not match:
        raise RuntimeError("setup.py: CMakeLists.txt has no `project(brovatil VERSION X.Y.Z` line")
    return match.group(1)


def replace_symlinks(directory):
    """Wheels hold no symbolic links: each link becomes the file it names (libkovhost.so.0 in place
    of libkovhost.so.0 -> libkovhost.so.0.1.0), so the package carries one copy of each library."""
    moved = {}
    for link in sorted(path for path in directory.rglob("*") if path.is_symlink()):
        target = link.resolve()
        link.unlink()
        if target in moved:
            shutil.copy2(moved[target], link)
        else:
            os.replace(target, link)
            moved[target] = link


class CMakeExtension(Extension):
    """The extension module, built with everything else by CMake rather than by setuptools."""

    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        if self.inplace:
            raise SystemExit("brovatil: editable installs are not supported; install with "
                             "`pip install .`, or use a build tree (PYTHONPATH=build/release/python)")
        package_dir = Path(self.get_ext_fullpath(ext.name)).resolve().parent
        build_dir = Path(self.build_temp).resolve() / "cmake"
        configure = [
            "cmake", "-S", str(SOURCE_DIR), "-B", str(build_dir),
            "-DCMAKE_BUILD_TYPE=Release",
            f"-DKOV_PYTHON={sys.executable}",
            "-DKOV_BUILD_TESTS=OFF", "-DKOV_BUILD_BENCH=OFF", "-DKOV_BUILD_FUZZ=OFF",
            # The package directory is the install prefix, and the site directory its parent.
            f"-DCMAKE_INSTALL_PREFIX={package_dir}",
            "-DCMAKE_INSTALL_LIBDIR=lib", "-DCMAKE_INSTALL_BINDIR=bin", "-DKOV_PYTHON_SITEDIR=..",
        ]
        if not (build_dir / "CMakeCache.txt").exists() and "CMAKE_GENERATOR" not in os.environ \
                and shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        configure += shlex.split(os.environ.get("KOV_CMAKE_ARGS", ""))
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", str(build_dir)], check=True)
        subprocess.run(["cmake", "--install", str(build_dir), "--component", "runtime", "--strip"],
                       check=True)
        replace_symlinks(package_dir / "lib")


setup(
    version=project_version(),
    # The package's files are installed by CMake (every file of python/brovatil/), not listed here.
    packages=[],
    ext_modules=[CMakeExtension("brovatil._brovatil")],
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
)
