"""The package as installed, and cases that could bring the interpreter
down, each run in a child process so that a crash fails the test rather than
the suite."""

import os
import subprocess
import sys
import textwrap

import pytest


def run_child(code, cwd=None, **env):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=120, env={**os.environ, **env}, cwd=cwd)


def test_cmake_install_puts_an_importable_package_under_the_prefix(tmp_path):
    build = os.environ.get("QUORLIN_BUILD_DIR")
    if not build:
        pytest.skip("QUORLIN_BUILD_DIR names no build (the tests run from ctest)")
    cmake = os.environ["QUORLIN_CMAKE"]
    for component in ("runtime", "python"):
        subprocess.run([cmake, "--install", build, "--component", component, "--prefix", str(tmp_path)],
                       check=True, capture_output=True)
    site = tmp_path / os.environ["QUORLIN_PYTHON_INSTALL_DIR"]
    files = sorted(p.name for p in (site / "quorlin").iterdir())
    assert files[:2] == ["__init__.py", "__init__.pyi"] and "py.typed" in files and "_version.py" in files
    assert any(name.startswith("_quorlin.") and name.endswith(".so") for name in files)
    child = run_child("""
        import quorlin
        print(quorlin.__file__)
        print(quorlin.Expression("2*x+1")(2, 0))
    """, cwd=str(tmp_path), PYTHONPATH=str(site), LD_LIBRARY_PATH=str(tmp_path / os.environ["QUORLIN_LIBDIR"]))
    assert child.returncode == 0, child.stderr
    where, value = child.stdout.split()
    assert where.startswith(str(site)) and value == "5.0"


def test_cmake_install_into_the_user_base_is_found_without_pythonpath(tmp_path):
    """`cmake --install --prefix "$HOME/.local"` puts the package into the user
    site of the interpreter it was built for, which imports it from there."""
    build = os.environ.get("QUORLIN_BUILD_DIR")
    if not build:
        pytest.skip("QUORLIN_BUILD_DIR names no build (the tests run from ctest)")
    if os.environ.get("QUORLIN_PYTHON_FIXED_DIR"):
        pytest.skip("this build installs the package into a fixed directory "
                    f"({os.environ['QUORLIN_PYTHON_FIXED_DIR']})")
    home = tmp_path / "home"
    home.mkdir()
    env = {key: value for key, value in os.environ.items()
           if key not in ("PYTHONPATH", "PYTHONUSERBASE", "PYTHONNOUSERSITE", "PYTHONHOME")}
    env["HOME"] = str(home)
    prefix = home / ".local"
    cmake = os.environ["QUORLIN_CMAKE"]
    for component in ("runtime", "python"):
        subprocess.run([cmake, "--install", build, "--component", component, "--prefix", str(prefix)],
                       check=True, capture_output=True, env=env)
    env["LD_LIBRARY_PATH"] = str(prefix / os.environ["QUORLIN_LIBDIR"])
    child = subprocess.run([sys.executable, "-c", textwrap.dedent("""
        import site, quorlin
        print(site.getusersitepackages())
        print(quorlin.__file__)
        print(quorlin.Expression("2*x+1")(2, 0))
    """)], capture_output=True, text=True, timeout=120, env=env, cwd=str(tmp_path))
    assert child.returncode == 0, child.stderr
    user_site, where, value = child.stdout.split()
    assert user_site.startswith(str(prefix)), user_site
    assert where == os.path.join(user_site, "quorlin", "__init__.py") and value == "5.0"


CRASH_PRONE = {
    # A result whose size in bytes overflows, and one whose count does.
    "huge broadcast": """
        import numpy as np, quorlin
        e = quorlin.Expression("x+y")
        try:
            e(np.broadcast_to(1.0, (2**31, 1)), np.broadcast_to(1.0, (1, 2**31)))
        except (MemoryError, ValueError) as err:
            print(type(err).__name__)
    """,
    "overflowing shape": """
        import numpy as np, quorlin
        e = quorlin.Expression("x+y")
        try:
            e(np.broadcast_to(1.0, (2**40, 1)), np.broadcast_to(1.0, (1, 2**40)))
        except (MemoryError, ValueError) as err:
            print(type(err).__name__)
    """,
    # Strides far apart, negative and unaligned, read and written.
    "odd strides": """
        import numpy as np, quorlin
        e = quorlin.Expression("x*2-y")
        raw = np.zeros(8 * 40001, dtype=np.uint8)
        x = np.frombuffer(raw.data, dtype=np.float64, count=4000, offset=3)[::-10]
        out = np.empty((400, 3))[:, 1]
        e(x, x[::-1], out=out, threads=0)
        print(np.array_equal(out, x * 2 - x[::-1]))
    """,
    # The last reference to an Expression and its arrays dropped by other
    # threads while one thread evaluates.
    "references dropped while evaluating": """
        import threading, numpy as np, quorlin
        box = {"e": quorlin.Expression("sin(x)+y"), "x": np.linspace(0, 1, 2_000_000)}
        def run(e, x):
            e(x, x, threads=1)
        t = threading.Thread(target=run, args=(box["e"], box["x"]))
        t.start()
        box.clear()
        t.join()
        print("done")
    """,
}


@pytest.mark.parametrize("code", list(CRASH_PRONE.values()), ids=list(CRASH_PRONE))
def test_crash_prone_cases_end_cleanly(code):
    child = run_child(code)
    assert child.returncode == 0, child.stderr
    assert child.stdout.split()[-1] in ("MemoryError", "ValueError", "True", "done"), child.stdout
