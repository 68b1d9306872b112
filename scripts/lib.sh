# Shared by the set-up commands: installing what is missing, configuring and building.

# ensure_packages PKG...: installs the Debian packages that are not installed yet. As root this
# runs apt-get; otherwise it prints the exact command to run and stops.
ensure_packages() {
    local missing=()
    local package
    for package in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$package")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -eq 0 ]; then
        echo "Installing: ${missing[*]}"
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -qq
        apt-get install -y -qq --no-install-recommends "${missing[@]}"
    else
        echo "These Debian packages are missing. Install them, then run this command again:" >&2
        echo "  sudo apt-get install -y ${missing[*]}" >&2
        exit 1
    fi
}

# The packages to build the host, the plug-in and the command.
build_packages=(g++ cmake ninja-build pkg-config libmpfr-dev libgmp-dev libcli11-dev libhwy-dev)
# And the Python package, which the command runs for its sweep, report and the demo's guided part.
python_packages=(pybind11-dev python3-dev python3-numpy python3-scipy python3-matplotlib)
# And to build and run every test and the benchmarks; chromium loads the report in the browser test.
test_packages=("${build_packages[@]}" "${python_packages[@]}" googletest libgtest-dev libbenchmark-dev
               python3-pytest valgrind binutils chromium python3-dask python3-distributed)
# And to install it the three ways scripts/check-install.sh tries: pip into a venv, the wheel, the
# Debian package (dpkg-shlibdeps and file find the libraries it depends on).
install_packages=(python3-venv python3-pip python3-setuptools python3-wheel python3-build dpkg-dev file)

# configure_and_build PRESET [TARGET...]
configure_and_build() {
    local preset=$1
    shift
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" ${1:+--target "$@"}
}
