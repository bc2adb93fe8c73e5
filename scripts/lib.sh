# shellcheck shell=bash
# Shared steps of scripts/test, scripts/run and scripts/sanitize. Source it;
# it only defines variables and functions and moves to the repository root.

RAVO_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$RAVO_ROOT" || exit 1

# Debian packages the build, the tests and the programs need.
RAVO_PACKAGES=(
  cmake ninja-build make g++ clang pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libcurl4-openssl-dev libcpp-httplib-dev uuid-dev
  libsqlite3-dev doxygen
  libhiredis-dev redis-server libpq-dev postgresql libzstd-dev
  ca-certificates
)

# RAVO_JOBS in the environment caps the parallel jobs (a memory-bound machine).
RAVO_JOBS="${RAVO_JOBS:-$(nproc)}"

ravo_log() { printf '==> %s\n' "$*"; }
ravo_die() { printf '==> FAILED: %s\n' "$*" >&2; exit 1; }

ravo_pkg_installed() {
  dpkg -s "$1" 2>/dev/null | grep -q '^Status: install ok installed'
}

# Installs the package list when at least one of them is missing.
ravo_install_deps() {
  local missing=() p
  for p in "${RAVO_PACKAGES[@]}"; do
    ravo_pkg_installed "$p" || missing+=("$p")
  done
  if [ ${#missing[@]} -eq 0 ]; then
    ravo_log "packages: all present"
    return 0
  fi
  ravo_log "packages: missing ${missing[*]}; installing"
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || ravo_die "not root and sudo is not available"
    sudo=(sudo)
  fi
  if ! "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update \
    || ! "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y "${RAVO_PACKAGES[@]}"; then
    ravo_die "package installation"
  fi
}

# ravo_configure DIR COMPILER [CMAKE_ARGS...]: configures DIR with Ninja. A
# folder configured earlier with another generator or compiler is reset.
ravo_configure() {
  local dir="$1" cxx
  cxx="$(command -v "$2")" || ravo_die "compiler $2 not found"
  shift 2
  local cache="$dir/CMakeCache.txt"
  if [ -f "$cache" ]; then
    if ! grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$cache" \
      || ! grep -qx "CMAKE_CXX_COMPILER:[A-Z]*=$cxx" "$cache"; then
      ravo_log "configure: resetting $dir (generator or compiler changed)"
      rm -rf "$cache" "$dir/CMakeFiles"
    fi
  fi
  ravo_log "configure: $dir ($(basename "$cxx") $*)"
  mkdir -p "$dir"
  cmake -S "$RAVO_ROOT" -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" "$@" >"$dir/configure.log" 2>&1 \
    || { cat "$dir/configure.log" >&2; ravo_die "configure $dir"; }
}

# ravo_build DIR [WRAPPER...]: builds every target of DIR. The wrapper (for
# instance setarch) also covers the test listing CMake runs after linking.
ravo_build() {
  local dir="$1"
  shift
  ravo_log "build: $dir ($RAVO_JOBS jobs)"
  "$@" cmake --build "$dir" --parallel "$RAVO_JOBS" || ravo_die "build $dir"
}

# ravo_ctest DIR [WRAPPER...]: runs the whole test suite of DIR.
ravo_ctest() {
  local dir="$1"
  shift
  ravo_log "test: $dir ($RAVO_JOBS jobs)"
  "$@" ctest --test-dir "$dir" --output-on-failure -j"$RAVO_JOBS" --timeout 120 || ravo_die "tests in $dir"
}

# The default configuration: what CI builds and tests, and what scripts/run starts.
RAVO_BUILD_DIR=build
ravo_configure_default() {
  ravo_configure "$RAVO_BUILD_DIR" g++ -DCMAKE_BUILD_TYPE=Release -DRAVO_WERROR=ON
}
