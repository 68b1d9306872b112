#!/usr/bin/env bash
# The three ways brovatil is installed, each tried once as a user would, offline:
#   pip    a fresh venv of Debian's python3 (--system-site-packages, for NumPy) gets
#          `pip install --no-build-isolation .` from a copy of this tree; then a filter from Python,
#          `python -m brovatil` and the `brovatil` command from the venv.
#   cmake  `cmake --install` of the release build into a prefix; the consumer project in
#          tests/install/consumer finds it with find_package(brovatil), is built and filters; the
#          command and the Python package filter from the prefix.
#   deb    the Debian package of the deb preset (`cpack --preset deb`), its dependencies checked
#          with apt, unpacked into a scratch root; the command and the Python package filter there.
# Every route must report the version of the CMake project. The .deb stays in build/deb/.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
ensure_packages "${test_packages[@]}" "${install_packages[@]}"
source_dir=$PWD
python=${KOV_PYTHON:-/usr/bin/python3}
version=$(sed -nE 's/^project\(brovatil VERSION ([0-9][0-9.]*).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "check-install: no project version in CMakeLists.txt" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/brovatil-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
unset BROVATIL_PLUGIN PYTHONPATH

# The small filter every route runs: y[n] = x[n] - x[n-2], exact in these formats.
printf '1\n0\n-1\n' >"$work/b.csv"
printf '1\n2\n4\n8\n' >"$work/x.csv"
expected_y='1 2 3 6'
quantizers=(--coefficient none --input none --multiplicand fixed:16:12 --product fixed:24:12 --sum fixed:20:12)

fail() { echo "check-install: $*" >&2; exit 1; }

# check_command ROUTE BROVATIL: its version, the small filter from files, and a subcommand it hands
# to the Python package (which it must find beside itself).
check_command() {
    local route=$1 command=$2
    local reported
    reported=$("$command" --version)
    [ "$reported" = "$version" ] || fail "$route: brovatil --version says '$reported', the project is $version"
    rm -f "$work/y.csv"
    (cd "$work" && "$command" filter b.csv x.csv -o y.csv "${quantizers[@]}" -q)
    [ "$(tr '\n' ' ' <"$work/y.csv" | sed 's/ $//')" = "$expected_y" ] ||
        fail "$route: brovatil filter wrote $(tr '\n' ' ' <"$work/y.csv"), expected $expected_y"
    (cd "$work" && "$command" sweep --help >/dev/null) || fail "$route: brovatil sweep --help failed"
    echo "check-install: $route: brovatil $reported, filter ok ($command)"
}

# check_python ROUTE PYTHON ROOT: the package's version, a filter, the plug-in it uses (under ROOT)
# and `python -m brovatil`; run outside the source tree.
check_python() {
    local route=$1 interpreter=$2 root=$3
    (cd "$work" && "$interpreter" - "$version" "$root" <<'PY'
import sys
import brovatil

version, root = sys.argv[1:]
assert brovatil.__version__ == version, f"brovatil.__version__ is {brovatil.__version__}, the project is {version}"
assert brovatil.plugin_path().startswith(root + "/"), f"the plug-in {brovatil.plugin_path()} is not under {root}"
y, _ = brovatil.filter([1, 0, -1], [1, 2, 4, 8],
                       multiplicand="fixed:16:12", product="fixed:24:12", sum="fixed:20:12")
assert y.tolist() == [1, 2, 3, 6], f"filter gave {y.tolist()}"
PY
    ) || fail "$route: the Python package failed"
    (cd "$work" && "$interpreter" -m brovatil >"$work/main.txt") || fail "$route: python -m brovatil failed"
    echo "check-install: $route: brovatil.__version__ $version, filter ok, $(grep '^plug-in' "$work/main.txt")"
}

# pip: from a copy of the tree as it stands (tracked and new files), so nothing is built in it.
mkdir "$work/src"
git ls-files -z --cached --others --exclude-standard | tar -c --null -T - | tar -x -C "$work/src"
"$python" -m venv --system-site-packages "$work/venv"
if ! "$work/venv/bin/python" -m pip install --no-build-isolation --no-index "$work/src" >"$work/pip.log" 2>&1; then
    cat "$work/pip.log" >&2
    fail "pip: pip install failed"
fi
installed=$("$work/venv/bin/python" -c 'import importlib.metadata as m; print(m.version("brovatil"))')
[ "$installed" = "$version" ] || fail "pip: the installed distribution is version $installed, the project is $version"
site=$("$work/venv/bin/python" -c 'import sysconfig; print(sysconfig.get_path("platlib"))')
check_python pip "$work/venv/bin/python" "$site/brovatil"
check_command pip "$work/venv/bin/brovatil"

# cmake: the release build installed into a prefix of its own, and a project built against it.
configure_and_build release
cmake --install build/release --prefix "$work/prefix" >/dev/null
cmake -S tests/install/consumer -B "$work/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/consumer" >/dev/null
consumer_output=$("$work/consumer/brovatil_consumer")
[ "$consumer_output" = "$(printf 'brovatil %s\ny = %s' "$version" "$expected_y")" ] ||
    fail "cmake: the consumer printed: $consumer_output"
echo "check-install: cmake: consumer built against $work/prefix: ${consumer_output//$'\n'/, }"
check_command cmake "$work/prefix/bin/brovatil"
sitedir=$(sed -n 's/^KOV_PYTHON_SITEDIR:[A-Z]*=//p' build/release/CMakeCache.txt)
PYTHONPATH="$work/prefix/$sitedir" check_python cmake "$python" "$work/prefix"

# deb: built, its dependencies declared and installable, unpacked and run in a scratch root.
configure_and_build deb
rm -f build/deb/brovatil_*.deb
cpack --preset deb >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log" >&2; fail "deb: cpack failed"; }
deb=$(ls build/deb/brovatil_*.deb)
depends=$(dpkg-deb -f "$deb" Depends)
for needed in libmpfr6 libgmp10 python3-numpy 'python3 ('; do
    [[ "$depends" == *"$needed"* ]] || fail "deb: Depends lacks $needed: $depends"
done
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "deb: package version $(dpkg-deb -f "$deb" Version)"
apt-get install --simulate --quiet=2 "$source_dir/$deb" >/dev/null ||
    fail "deb: apt cannot satisfy the dependencies: $depends"
dpkg-deb -x "$deb" "$work/root"
check_command deb "$work/root/usr/bin/brovatil"
PYTHONPATH="$work/root/usr/lib/python3/dist-packages" check_python deb "$python" "$work/root/usr"
echo "check-install: deb: $deb (Depends: $depends)"
