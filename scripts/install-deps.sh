#!/usr/bin/env bash
# Installs every system package the project builds, tests and runs with, and provides the
# ONNX Runtime library and headers in .deps/onnxruntime. Idempotent: when everything is present
# it only checks and returns.
#
#   scripts/install-deps.sh          build, test and run dependencies
#   scripts/install-deps.sh --bench  also the benchmark inputs
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

packages=(
  # toolchain
  build-essential g++ cmake ninja-build pkg-config ccache mold git
  clang libclang-rt-14-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth dbus dbus-x11 gnome-keyring
  libimage-exiftool-perl sqlite3 python3-onnx python3-numpy python3-boto3
  # libraries
  libsqlite3-dev nlohmann-json3-dev libtomlplusplus-dev libcurl4-openssl-dev ca-certificates
  libcpp-httplib-dev libssl-dev libvips-dev libvips-tools libraw-dev libexempi-dev libzip-dev
  libspdlog-dev libfmt-dev libtbb-dev libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev brotli
  libsecret-1-dev libglib2.0-dev
)
if [[ "${1:-}" == "--bench" ]]; then
  packages+=(mate-backgrounds hyperfine curl)
fi
# Node runs the object store the upload tests start (and npm fetches packages below); a machine
# that has no node gets Debian's.
if ! command -v node >/dev/null; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

apt_opts=(-o DPkg::Lock::Timeout=600)
if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get "${apt_opts[@]}" update -qq
  "${sudo_cmd[@]}" apt-get "${apt_opts[@]}" install -y -qq --no-install-recommends "${missing[@]}"
fi

# ONNX Runtime: the runtime library comes from the npm package (no install script runs), the C and
# C++ headers from Debian trixie's development package, downloaded through a private apt state so
# that the system's apt configuration is left untouched. Both are cached outside the work tree.
ort_version=1.30.0
ort_dir="$root/.deps/onnxruntime"
cache="${XDG_CACHE_HOME:-$HOME/.cache}/lumivar-photographer-deps"
stamp="$ort_dir/.version"
if [[ ! -f "$stamp" || "$(cat "$stamp")" != "$ort_version" ]]; then
  mkdir -p "$cache" "$ort_dir/lib" "$ort_dir/include"
  lib_cache="$cache/libonnxruntime.so.1-$ort_version"
  if [[ ! -f "$lib_cache" ]]; then
    work=$(mktemp -d)
    (cd "$work" && npm pack --silent "onnxruntime-node@$ort_version" >/dev/null &&
      tar xzf "onnxruntime-node-$ort_version.tgz" package/bin/napi-v6/linux/x64/libonnxruntime.so.1)
    mv "$work/package/bin/napi-v6/linux/x64/libonnxruntime.so.1" "$lib_cache.part"
    mv "$lib_cache.part" "$lib_cache"
    rm -rf "$work"
  fi
  headers_cache="$cache/onnxruntime-headers"
  if [[ ! -f "$headers_cache/onnxruntime_cxx_api.h" ]]; then
    apt_state=$(mktemp -d)
    mkdir -p "$apt_state/lists/partial" "$apt_state/archives/partial"
    echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian trixie main" \
      >"$apt_state/sources.list"
    private=(-o "Dir::Etc::sourcelist=$apt_state/sources.list" -o Dir::Etc::sourceparts=-
      -o "Dir::State::lists=$apt_state/lists" -o "Dir::Cache::archives=$apt_state/archives"
      -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache= -o APT::Sandbox::User=root)
    apt-get "${private[@]}" update -qq
    (cd "$apt_state" && apt-get "${private[@]}" download libonnxruntime-dev >/dev/null)
    dpkg -x "$apt_state"/libonnxruntime-dev_*.deb "$apt_state/x"
    rm -rf "$headers_cache.part"
    cp -r "$apt_state/x/usr/include/onnxruntime" "$headers_cache.part"
    rm -rf "$headers_cache"
    mv "$headers_cache.part" "$headers_cache"
    rm -rf "$apt_state"
  fi
  cp "$lib_cache" "$ort_dir/lib/libonnxruntime.so.1"
  rm -rf "$ort_dir/include/onnxruntime"
  cp -r "$headers_cache" "$ort_dir/include/onnxruntime"
  echo "$ort_version" >"$stamp"
fi

# s3rver, the S3-compatible object store that the upload tests and benchmark start on 127.0.0.1,
# installed from the pinned lockfile in scripts/node into .deps/node, without install scripts.
node_dir="$root/.deps/node"
if ! cmp -s "$root/scripts/node/package-lock.json" "$node_dir/package-lock.json" ||
  [[ ! -f "$node_dir/node_modules/s3rver/bin/s3rver.js" ]]; then
  rm -rf "$node_dir"
  mkdir -p "$node_dir"
  cp "$root/scripts/node/package.json" "$root/scripts/node/package-lock.json" "$node_dir/"
  (cd "$node_dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
fi
