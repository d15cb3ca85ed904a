"""Prints where the package quorlin goes under an install prefix, relative to
it, for the interpreter that runs this script (the one it is built for).

    python3 install_dir.py PREFIX [--not-user]

- PREFIX is this interpreter's user base (python3 -m site --user-base, as a
  rule ~/.local): its user site, site.getusersitepackages(), which it reads
  without PYTHONPATH (--not-user leaves this case out);
- PREFIX is /usr and the interpreter is Debian's: lib/python3/dist-packages;
- otherwise Debian's interpreter keeps packages in lib/python3.X/dist-packages
  (as under /usr/local), and any other takes its own sysconfig scheme.
"""

import os
import site
import sys
import sysconfig


def relative(path, prefix):
    return os.path.relpath(path, prefix)


def main():
    prefix = os.path.realpath(sys.argv[1])
    not_user = "--not-user" in sys.argv[2:]
    debian = "deb_system" in sysconfig.get_scheme_names()
    if not not_user and prefix == os.path.realpath(site.getuserbase()):
        print(relative(site.getusersitepackages(), site.getuserbase()))
    elif debian and prefix == "/usr":
        print("lib/python3/dist-packages")
    elif debian:
        print(f"lib/python{sys.version_info.major}.{sys.version_info.minor}/dist-packages")
    else:
        scheme = "posix_prefix" if os.name == "posix" else sysconfig.get_default_scheme()
        path = sysconfig.get_path("platlib", scheme, vars={"base": prefix, "platbase": prefix})
        print(relative(path, prefix))


if __name__ == "__main__":
    main()
