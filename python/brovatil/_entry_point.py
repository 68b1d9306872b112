"""The `brovatil` command of a pip-installed package: runs the executable installed inside it."""

import os
import sys


def main():
    executable = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bin", "brovatil")
    if not os.access(executable, os.X_OK):
        sys.exit(f"brovatil: this installation of the Python package has no command "
                 f"({executable} is missing); it is installed with the package by `pip install`, "
                 f"and as bin/brovatil by `cmake --install` and the Debian package")
    os.execv(executable, [executable, *sys.argv[1:]])
