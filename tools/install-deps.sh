#!/usr/bin/env bash
# Installs what the build and the test suites need and is not there yet:
# Debian packages through apt-get, Python packages into the project's .venv.
# Quick when everything is present; safe to run again.
set -euo pipefail

PYTHON=${PYTHON:-python3}
VENV=${VENV:-.venv}
# chromium (with a font) is the real browser the HTML timeline's tests drive
# through playwright: playwright's own browser builds cannot be downloaded.
# clang-format keeps the C++ in its form (make lint).
APT_PACKAGES=(g++ pkg-config libpcre2-dev libicu-dev rapidjson-dev libsodium-dev libgtest-dev libbenchmark-dev redis-server
  chromium fonts-dejavu-core clang-format)

say() { printf 'deps: %s\n' "$*" >&2; }

if ! command -v "$PYTHON" >/dev/null 2>&1; then
  say "no '$PYTHON' on PATH; install python3 (apt-get install python3) or set PYTHON=..."
  exit 1
fi

missing=()
for pkg in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done

# The interpreter needs its C headers (to build the module) and venv with
# ensurepip (for .venv). Debian splits both out of python3.
py_has_headers=$("$PYTHON" -c 'import os, sysconfig; print(int(os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h"))))')
py_has_venv=$("$PYTHON" -c 'import importlib.util as u; print(int(bool(u.find_spec("venv") and u.find_spec("ensurepip"))))')
py_ver=$("$PYTHON" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
py_path=$("$PYTHON" -c 'import sys; print(sys.executable)')
if [ "$py_has_headers" != 1 ] || [ "$py_has_venv" != 1 ]; then
  case "$py_path" in
    /usr/bin/*)
      [ "$py_has_headers" = 1 ] || missing+=(python3-dev "python${py_ver}-dev")
      [ "$py_has_venv" = 1 ] || missing+=(python3-venv "python${py_ver}-venv")
      ;;
    *)
      say "$py_path lacks its C headers or the venv module and is not Debian's python3;"
      say "install them for that interpreter, or run with PYTHON=/usr/bin/python3"
      exit 1
      ;;
  esac
fi

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    say "installing Debian packages: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
    say "installing Debian packages with sudo: ${missing[*]}"
    sudo -n apt-get update -qq
    sudo -n env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  else
    say "missing Debian packages: ${missing[*]}"
    say "run as root:  apt-get update && apt-get install -y ${missing[*]}"
    exit 1
  fi
fi

if [ ! -x "$VENV/bin/python" ]; then
  say "creating $VENV with $py_path"
  "$PYTHON" -m venv "$VENV"
fi
# requirements-dev.txt includes the files under requirements/; install again
# whenever any of them changed.
stamp="$VENV/.kest-requirements"
wanted=$(cat requirements-dev.txt requirements/*.txt 2>/dev/null | sha256sum)
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$wanted" ]; then
  say "installing Python packages into $VENV"
  "$VENV/bin/python" -m pip install -q --upgrade pip
  "$VENV/bin/python" -m pip install -q -r requirements-dev.txt
  printf '%s\n' "$wanted" > "$stamp"
fi
