#!/usr/bin/env bash
# Runs the whole Python suite against the one installed kest.abi3.so under
# other interpreters (default: every pyenv CPython from 3.9 on), each in a
# throw-away venv under build/abi/. Usage: tools/test-abi.sh [python ...]
set -euo pipefail

so=$(.venv/bin/python -c 'import kest; print(kest.__file__)')
interpreters=("$@")
if [ ${#interpreters[@]} -eq 0 ]; then
  for p in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.*/bin/python; do
    [ -x "$p" ] || continue
    minor=$("$p" -c 'import sys; print(sys.version_info[1])')
    [ "$minor" -ge 9 ] && interpreters+=("$p")
  done
fi
if [ ${#interpreters[@]} -eq 0 ]; then
  echo "test-abi: no other interpreters found; name some: tools/test-abi.sh /path/to/python3.9"
  exit 0
fi
for py in "${interpreters[@]}"; do
  version=$("$py" -c 'import sys; print("%d.%d.%d" % sys.version_info[:3])')
  dir="build/abi/$version"
  if [ ! -x "$dir/venv/bin/python" ]; then
    "$py" -m venv "$dir/venv"
  fi
  if ! "$dir/venv/bin/python" -c 'import hypothesis' 2>/dev/null; then
    "$dir/venv/bin/python" -m pip install -q pytest numpy opentelemetry-sdk hypothesis
  fi
  mkdir -p "$dir/module" && cp "$so" "$dir/module/"
  echo "== Python $version"
  PYTHONPATH="$dir/module" "$dir/venv/bin/python" -m pytest -q -p no:cacheprovider tests/python | tail -n 1
done
