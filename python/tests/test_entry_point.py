"""The `brovatil` entry point that pip installs: it runs the command bundled in the package, and a
tree without one (this build tree, `cmake --install`, the Debian package) says so."""

import os
import subprocess
import sys

import brovatil


def test_entry_point_without_a_bundled_command_names_what_is_missing():
    result = subprocess.run([sys.executable, "-c", "from brovatil._entry_point import main; main()", "--version"],
                            capture_output=True, text=True, check=False)
    executable = os.path.join(os.path.dirname(brovatil.__file__), "bin", "brovatil")
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == (
        f"brovatil: this installation of the Python package has no command ({executable} is missing); "
        "it is installed with the package by `pip install`, and as bin/brovatil by `cmake --install` "
        "and the Debian package\n")
