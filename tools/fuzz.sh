#!/usr/bin/env bash
# Runs or merges the fuzz targets built in build/fuzz (make fuzz-build).
#   tools/fuzz.sh run [target ...]    fuzz each for FUZZ_SECONDS with FUZZ_JOBS processes
#   tools/fuzz.sh merge [target ...]  minimise build/fuzz/corpus/<t> into fuzz/corpus/<t>
# Targets: the C++ ones (fuzz/<t>_fuzz.cc) and `binding` (fuzz/python/binding_fuzz.py,
# under atheris, with the instrumented module of build/fuzz). Stops at the first finding:
# the input that caused it is left in build/fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${FUZZ_BUILD_DIR:-build/fuzz}
VPY=${VPY:-.venv/bin/python}
SECONDS_EACH=${FUZZ_SECONDS:-60}
JOBS=${FUZZ_JOBS:-$(nproc)}
CPP_TARGETS=(snapshot_reader span_reader text_analyses event_stream lexicon)
mode=${1:?usage: tools/fuzz.sh run|merge [target ...]}
shift
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${CPP_TARGETS[@]}" binding)

# The Python target runs inside CPython, which is not built with ASan: the
# ASan runtime with libFuzzer linked in (shipped by atheris) is loaded first.
python_env() {
  local atheris_dir
  atheris_dir=$("$VPY" -c "import atheris; print(atheris.path())")
  export LD_PRELOAD="$atheris_dir/asan_with_fuzzer.so"
  export ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1
  export PYTHONPATH="$PWD/$BUILD"
  export PATH="$PWD/$(dirname "$VPY"):$PATH"
}

command_for() {
  if [ "$1" = binding ]; then
    echo "fuzz/python/binding_fuzz.py"
  else
    echo "$BUILD/kest_fuzz_$1"
  fi
}

mkdir -p "$BUILD/artifacts" "$BUILD/logs"
for t in "${targets[@]}"; do
  cmd=$(command_for "$t")
  [ "$t" = binding ] && python_env
  mkdir -p "$BUILD/corpus/$t" "fuzz/corpus/$t"
  case "$mode" in
    run)
      log="$BUILD/logs/$t.log"
      echo "== $t: $SECONDS_EACH s, $JOBS jobs (log: $log)"
      start=$(date +%s)
      status=0
      "$cmd" -fork="$JOBS" -max_total_time="$SECONDS_EACH" -max_len=4096 -timeout=30 -rss_limit_mb=4096 \
        -artifact_prefix="$BUILD/artifacts/$t-" "$BUILD/corpus/$t" "fuzz/corpus/$t" >"$log" 2>&1 || status=$?
      elapsed=$(( $(date +%s) - start ))
      # The last status line of the fork driver: "#<execs>: cov: <n> ft: ... corp: ..."
      last=$(grep -E '^#[0-9]+:? +cov:' "$log" | tail -n 1 || true)
      echo "   ${last:-no status line} | wall ${elapsed}s"
      if [ "$status" -ne 0 ] || grep -qE 'ERROR: (AddressSanitizer|UndefinedBehaviorSanitizer|libFuzzer)|runtime error:|check failed:' "$log"; then
        echo "   FINDING in $t: see $log and $BUILD/artifacts/"
        exit 1
      fi
      ;;
    merge)
      tmp=$(mktemp -d)
      # Edges only (no hit-count buckets): the smallest set that reaches the same code.
      "$cmd" -merge=1 -use_counters=0 -max_len=4096 "$tmp" "fuzz/corpus/$t" "$BUILD/corpus/$t" >"$BUILD/logs/$t-merge.log" 2>&1
      rm -f "fuzz/corpus/$t"/*
      cp "$tmp"/* "fuzz/corpus/$t"/ 2>/dev/null || true
      rm -rf "$tmp"
      echo "== $t: $(ls "fuzz/corpus/$t" | wc -l) inputs, $(du -sh "fuzz/corpus/$t" | cut -f1)"
      ;;
    *) echo "unknown mode $mode"; exit 2 ;;
  esac
done
