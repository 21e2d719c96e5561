#!/usr/bin/env bash
# Installs the x86_64 wheel from dist/ and runs the Python suite against it,
# the way a user gets it: in a fresh virtualenv per interpreter, with only
# prebuilt wheels (--only-binary), so no compiler, CMake or system library
# can help. Run from a directory without the source tree, so the installed
# kest and kestkit are the ones imported.
#   tools/test-wheel.sh            every pyenv CPython from 3.9 on
#   tools/test-wheel.sh python...  the interpreters named
#   tools/test-wheel.sh --aarch64  the aarch64 wheel under qemu-user, with
#                                  Debian's arm64 CPython 3.11
#   tools/test-wheel.sh --bullseye a minimal Debian 11 (glibc 2.31) root file
#                                  system made by debootstrap, its Python 3.9
set -euo pipefail

root=$PWD
wheel=$(ls "$root"/dist/kest_regulator-*manylinux*_x86_64.whl 2>/dev/null | head -n 1)
[ -n "$wheel" ] || { echo "test-wheel: no x86_64 wheel in dist/; run make wheel"; exit 1; }
work=$root/build/wheel-test
mkdir -p "$work/run"
# The suites' own dependencies (kestkit's integrations come with their
# Python floors in these files).
requirements=(pytest numpy opentelemetry-sdk -r "$root/requirements/kestkit.txt" -r "$root/requirements/otel.txt")
suites=("$root/tests/python" "$root/tests/kestkit")

run_suite() {  # venv label
  local venv=$1 label=$2 py=$1/bin/python
  (
    cd "$work/run"
    where=$("$py" -c 'import kest, kestkit; print(kest.__file__)')
    case "$where" in
      "$venv"/*) ;;
      *) echo "test-wheel: kest imported from outside $venv: $where"; exit 1 ;;
    esac
    echo "== $label: $(basename "$wheel") ($where)"
    "$py" -m pytest -q -p no:cacheprovider "${suites[@]}" 2>&1 | tail -n 1
    exit "${PIPESTATUS[0]}"
  )
}

if [ "${1:-}" = "--bullseye" ]; then
  fs=$root/build/bullseye-root
  if [ ! -x "$fs/usr/bin/python3" ]; then
    command -v debootstrap >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >/dev/null
    echo "test-wheel: debootstrap of Debian 11 (bullseye) into $fs"
    debootstrap --variant=minbase --include=python3,python3-venv bullseye "$fs" http://deb.debian.org/debian >"$work/debootstrap.log"
  fi
  # The wheels for its Python 3.9, fetched here and installed there without
  # an index: the root file system needs no network.
  wheels=$work/bullseye-wheels
  mkdir -p "$wheels"
  # pip download reads markers (the suites' and their dependencies') for
  # the interpreter it runs on: a CPython 3.9 here fetches them.
  py39=$(ls "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.9.*/bin/python 2>/dev/null | head -n 1 || true)
  [ -n "$py39" ] || py39=$(command -v python3.9 || true)
  [ -n "$py39" ] || { echo "test-wheel: --bullseye needs a CPython 3.9 here to fetch its wheels"; exit 1; }
  mkdir -p "$fs/kest"
  "$py39" -m pip download -q --only-binary=:all: -d "$wheels" pip "${requirements[@]}"
  cp "$wheel" "$wheels/"
  # The suites read the examples, the docs and the README beside them.
  rm -rf "$fs/kest/tests" "$fs/kest/examples" "$fs/kest/requirements" "$fs/kest/docs"
  cp -r "$root/tests" "$root/examples" "$root/requirements" "$root/docs" "$root/README.md" "$root/pyproject.toml" "$fs/kest/"
  rm -rf "$fs/kest/wheels" && cp -r "$wheels" "$fs/kest/wheels"
  # multiprocessing (the store's tests) needs /proc and POSIX semaphores.
  mkdir -p "$fs/proc" "$fs/dev/shm"
  mount -t proc proc "$fs/proc"
  mount -t tmpfs tmpfs "$fs/dev/shm"
  trap 'umount "$fs/dev/shm" "$fs/proc"' EXIT
  env -u PIP_FIND_LINKS chroot "$fs" /bin/sh -c '
    set -e
    ldd --version | head -n 1
    rm -rf /kest/venv && python3 -m venv /kest/venv
    /kest/venv/bin/python -m pip install -q --no-index --find-links /kest/wheels --upgrade pip
    /kest/venv/bin/python -m pip install -q --no-index --find-links /kest/wheels --only-binary=:all: \
      kest-regulator pytest numpy opentelemetry-sdk -r /kest/requirements/kestkit.txt -r /kest/requirements/otel.txt
    mkdir -p /kest/run && cd /kest/run
    echo "== Debian $(cat /etc/debian_version), $(/kest/venv/bin/python -V): $(/kest/venv/bin/python -c "import kest; print(kest.__file__)")"
    status=0
    /kest/venv/bin/python -m pytest -q -p no:cacheprovider /kest/tests/python /kest/tests/kestkit >/kest/pytest.log 2>&1 || status=$?
    tail -n 1 /kest/pytest.log
    exit $status
  '
  exit
fi

if [ "${1:-}" = "--aarch64" ]; then
  wheel=$(ls "$root"/dist/kest_regulator-*manylinux*_aarch64.whl 2>/dev/null | head -n 1)
  [ -n "$wheel" ] || { echo "test-wheel: no aarch64 wheel in dist/; run make wheel-aarch64"; exit 1; }
  command -v qemu-aarch64-static >/dev/null ||
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq qemu-user-static >/dev/null
  # Debian's arm64 CPython 3.11 and the libraries it loads, unpacked (not
  # installed) into a directory that qemu-user takes as the root for the
  # guest's loader and libraries (-L).
  arm=$work/aarch64
  fs=$arm/root
  if [ ! -x "$fs/usr/bin/python3.11" ]; then
    mkdir -p "$arm/debs" && rm -rf "$fs"
    (cd "$arm/debs" && apt-get download -q \
      libc6:arm64 libgcc-s1:arm64 libstdc++6:arm64 python3.11-minimal:arm64 libpython3.11-minimal:arm64 \
      libpython3.11-stdlib:arm64 libexpat1:arm64 zlib1g:arm64 libffi8:arm64 libsqlite3-0:arm64 \
      libbz2-1.0:arm64 liblzma5:arm64 libssl3:arm64 libuuid1:arm64 >/dev/null 2>&1)
    for deb in "$arm"/debs/*.deb; do dpkg -x "$deb" "$fs"; done
  fi
  # The interpreter as the suites see it: subprocesses started from
  # sys.executable go through qemu too.
  cat >"$arm/python" <<EOF
#!/bin/sh
PYTHONHOME=$fs/usr exec qemu-aarch64-static -L $fs -0 "\$0" $fs/usr/bin/python3.11 "\$@"
EOF
  chmod +x "$arm/python"
  # Wheels for the guest, fetched here: aarch64 builds of numpy and the
  # pure-Python rest; the markers are read for this machine's Python 3.11.
  rm -rf "$arm/site"
  .venv/bin/python -m pip install -q --target "$arm/site" --only-binary=:all: --implementation cp \
    --python-version 3.11 --platform manylinux_2_28_aarch64 --platform manylinux_2_17_aarch64 \
    --platform manylinux2014_aarch64 "$wheel" "${requirements[@]}"
  (
    cd "$work/run"
    echo "== aarch64 under qemu-user, Debian's $("$arm/python" -V): $(PYTHONPATH=$arm/site "$arm/python" -c 'import platform, kest; print(platform.machine(), kest.__file__)')"
    # PYENV_ROOT: the tests that load the module into this machine's own
    # (x86_64) interpreters do not apply.
    status=0
    PYTHONPATH=$arm/site PYENV_ROOT=$arm/no-pyenv "$arm/python" -m pytest -q -p no:cacheprovider \
      "${suites[@]}" >"$arm/pytest.log" 2>&1 || status=$?
    tail -n 1 "$arm/pytest.log"
    exit $status
  )
  exit
fi

interpreters=("$@")
if [ ${#interpreters[@]} -eq 0 ]; then
  for p in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.*/bin/python; do
    [ -x "$p" ] || continue
    minor=$("$p" -c 'import sys; print(sys.version_info[1])')
    [ "$minor" -ge 9 ] && interpreters+=("$p")
  done
fi
[ ${#interpreters[@]} -gt 0 ] || { echo "test-wheel: no interpreters found; name some"; exit 1; }
status=0
for py in "${interpreters[@]}"; do
  version=$("$py" -c 'import sys; print("%d.%d.%d" % sys.version_info[:3])')
  venv=$work/$version
  if [ ! -x "$venv/bin/python" ]; then
    "$py" -m venv "$venv"
    "$venv/bin/python" -m pip install -q --only-binary=:all: "${requirements[@]}"
  fi
  "$venv/bin/python" -m pip install -q --only-binary=:all: --force-reinstall --no-deps "$wheel"
  run_suite "$venv" "Python $version" || status=1
done
exit $status
