"""Prints the directory, relative to the install prefix given, in which this interpreter finds the
packages installed under that prefix."""

import os
import sys
import sysconfig

prefix = os.path.normpath(sys.argv[1])
schemes = sysconfig.get_scheme_names()
# Debian's python3 reads /usr/lib/python3/dist-packages and /usr/local/lib/python3.X/dist-packages,
# not the site-packages of the generic layout, which stays the choice for any other prefix.
if prefix == "/usr" and "deb_system" in schemes:
    scheme, base = "deb_system", "/usr"
elif prefix == "/usr/local" and "posix_local" in schemes:
    scheme, base = "posix_local", "/usr"
else:
    scheme, base = "posix_prefix", prefix
print(os.path.relpath(sysconfig.get_path("platlib", scheme, vars={"base": base, "platbase": base}), prefix))
