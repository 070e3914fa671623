#!/usr/bin/env bash
# kovra's one entry point for set-up, build, the example and the tests.
#
#   scripts/dev.sh example   install what is missing, build, run the example agent session
#   scripts/dev.sh test      install what is missing, build, run every test (and the sanitizer build)
#   scripts/dev.sh build     install what is missing and build
#   scripts/dev.sh asan      the ASan + UBSan build and its tests only
#
# Quiet when everything is already in place. Environment:
#   KOVRA_BUILD_DIR   build folder (default: build)
#   KOVRA_SKIP_ASAN=1 `test` skips the sanitizer build
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
PYTHON=/usr/bin/python3
BUILD_DIR=${KOVRA_BUILD_DIR:-build}
ASAN_DIR=${KOVRA_ASAN_BUILD_DIR:-build-asan}
JOBS=$(nproc 2>/dev/null || echo 2)

APT_PACKAGES=(cmake ninja-build g++ pkg-config libssl-dev libicu-dev nlohmann-json3-dev
              python3 python3-dev python3-pytest python3-venv python3-setuptools python3-wheel python3-pip
              libgtest-dev ccache npm libopenblas-dev libhnswlib-dev mypy python3-cryptography python3-hnswlib sqlite3
              chromium)
APT_PACKAGES+=(python3-distributed)   # kovra-fleet runs its stores on Dask

log() { echo "kovra: $*" >&2; }

install_packages() {
  local missing=()
  for pkg in "${APT_PACKAGES[@]}"; do
    # npm may come with the machine's own Node.js rather than Debian's package.
    if [[ $pkg == npm ]] && command -v npm >/dev/null 2>&1; then continue; fi
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done
  if ((${#missing[@]})); then
    log "installing ${missing[*]}"
    local sudo=""
    [[ $(id -u) -eq 0 ]] || sudo=sudo
    $sudo apt-get update -qq >/dev/null
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

configure() {  # configure DIR [cmake args...]
  local dir=$1; shift
  if [[ ! -f $dir/build.ninja ]]; then
    log "configuring $dir"
    mkdir -p "$dir"
    cmake -S . -B "$dir" -G Ninja -DPython3_EXECUTABLE="$PYTHON" "$@" >"$dir/kovra-configure.log" 2>&1 || {
      cat "$dir/kovra-configure.log" >&2; exit 1; }
  fi
}

build() {  # build DIR [cmake args...]
  local dir=$1
  configure "$@"
  ninja -C "$dir" -j"$JOBS" >"$dir/kovra-build.log" 2>&1 || { cat "$dir/kovra-build.log" >&2; exit 1; }
  install_mcp_client "$dir"
  install_page_browser "$dir"
  # Show our own warnings, if any.
  grep -E 'warning:' "$dir/kovra-build.log" | grep -v third_party >&2 || true
}

# The official MCP client (TypeScript SDK) that the server's integration test
# drives it with, installed from the npm registry into DIR/mcp-client once.
install_mcp_client() {  # install_mcp_client DIR
  local dir=$1/mcp-client
  [[ -f $dir/node_modules/@modelcontextprotocol/sdk/package.json ]] && return 0
  log "installing @modelcontextprotocol/sdk@1 into $dir"
  mkdir -p "$dir"
  (cd "$dir" && npm init -y >/dev/null && npm install --no-audit --no-fund --loglevel=error \
     @modelcontextprotocol/sdk@1 >npm-install.log 2>&1) || {
    cat "$dir/npm-install.log" >&2
    log "could not install the MCP client; its integration test will fail"; }
}

# puppeteer-core, which drives Debian's chromium through the page test of
# kovra-inspect --html, installed into DIR/page-browser once; it never
# downloads a browser of its own.
install_page_browser() {  # install_page_browser DIR
  local dir=$1/page-browser
  [[ -f $dir/node_modules/puppeteer-core/package.json ]] && return 0
  log "installing puppeteer-core@24 into $dir"
  mkdir -p "$dir"
  (cd "$dir" && npm init -y >/dev/null && PUPPETEER_SKIP_DOWNLOAD=1 npm install --no-audit --no-fund \
     --loglevel=error puppeteer-core@24 >npm-install.log 2>&1) || {
    cat "$dir/npm-install.log" >&2
    log "could not install puppeteer-core; the page's browser test will fail"; }
}

run_tests() {  # run_tests DIR
  (cd "$1" && ctest --output-on-failure)
}

setup() {
  install_packages
  bash scripts/fetch-sqlcipher.sh
  build "$BUILD_DIR"
}

case "${1:-}" in
  build)
    setup ;;
  example)
    setup
    PYTHONPATH="$root/$BUILD_DIR/python" "$PYTHON" examples/agent_session.py "${@:2}" ;;
  test)
    setup
    run_tests "$BUILD_DIR"
    if [[ ${KOVRA_SKIP_ASAN:-0} != 1 ]]; then
      build "$ASAN_DIR" -DKOVRA_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
      run_tests "$ASAN_DIR"
    fi ;;
  asan)
    install_packages
    bash scripts/fetch-sqlcipher.sh
    build "$ASAN_DIR" -DKOVRA_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
    run_tests "$ASAN_DIR" ;;
  *)
    sed -n '2,13p' "$0" >&2
    exit 2 ;;
esac
