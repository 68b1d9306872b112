"""The `brovatil` command of a pip-installed package: runs the executable installed inside it."""

import os
import sys


def main():
    executable = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bin", "brovatil")
    if not os.access(executable, os.X_OK):
        sys.exit(f"brovatil: this installation of the Python package has no command "
                 f"({executable} is missing); it is installed with the package by `pip install`, "
                 f"and as bin/brovatil by `cmake --install` and the Debian package")
    # The command hands its sweep, report and guided demo to Python: to this interpreter, which has
    # this package, unless the caller chose one with BROVATIL_PYTHON.
    if os.path.isabs(sys.executable) and not os.environ.get("BROVATIL_PYTHON"):
        os.environ["BROVATIL_PYTHON"] = sys.executable
    os.execv(executable, [executable, *sys.argv[1:]])
