# What the campaign and the check share: building harnesses with the fuzzing engine's
# instrumentation and running the engine on one of them. Sourced, from the repository's root.
#
# The compiler plugin of the packaged engine is built against an older revision of g++ 12 and
# refuses the installed one, so the harnesses are compiled in the engine's assembler mode
# (afl-g++). That front end drops its own runtime from link lines, which the driver library
# needs for its persistent loop; a copy under another name is linked instead.
#
# A harness so built carries two fork servers: the runtime's, which knows the persistent loop,
# and one that the assembler mode puts into every instrumented object, which starts with the
# first instrumented code that runs and waits for its children without noticing one that stopped
# itself. The driver defers the runtime's to main, so a harness whose libraries run instrumented
# code in static initializers (the card model registers its device paths there) got the other
# one, and the persistent loop's stop at the end of the first input looked like a hang. The
# runtime's fork server therefore starts before any static initializer; in its children the
# other finds no engine to talk to and stays out of the way.

fuzz_engine=/usr/lib/afl

fuzz_harnesses() { ls fuzz/corpus; }

# fuzz_build BUILD_DIR HARNESS...: configures BUILD_DIR for campaigns and builds the harnesses.
fuzz_build() {
  local build=$1
  shift
  mkdir -p "$build"
  cp "$fuzz_engine/afl-compiler-rt-64.o" "$build/engine-runtime.o"
  CC=afl-gcc CXX=afl-g++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQEL_FUZZ_DRIVER="$fuzz_engine/libAFLDriver.a;$(realpath "$build")/engine-runtime.o" \
    >/dev/null || return
  local targets=()
  for harness in "$@"; do targets+=(--target "qel_fuzz_$harness"); done
  cmake --build "$build" "${targets[@]}" --parallel "${JOBS:-4}" || return
}

# fuzz_run BUILD_DIR HARNESS SECONDS FINDINGS: one campaign from the committed corpus, resumed from
# what FINDINGS holds; prints what it reached and fails when it saved a crash.
fuzz_run() {
  local build=$1 harness=$2 seconds=$3 findings=$4
  mkdir -p "$(dirname "$findings")"
  # Not bound to a processor: the engine refuses to start once every processor has a campaign
  # bound to it, which the check's campaigns side by side, or a shared machine, would reach.
  AFL_DRIVER_DONT_DEFER=1 AFL_EARLY_FORKSERVER=1 AFL_NO_AFFINITY=1 \
    AFL_SKIP_CPUFREQ=1 AFL_NO_UI=1 AFL_AUTORESUME=1 \
    afl-fuzz -V "$seconds" -i "fuzz/corpus/$harness" -o "$findings" \
    -- "$build/fuzz/qel_fuzz_$harness" || return

  local stats="$findings/default/fuzzer_stats"
  grep -E '^(run_time|execs_done|execs_per_sec|corpus_count|edges_found|total_edges|saved_crashes|saved_hangs) ' "$stats" || return
  if ! grep -Eq '^execs_done +: [1-9]' "$stats"; then
    echo "fuzz: $harness executed no input" >&2
    return 1
  fi
  local crashes
  crashes=$(find "$findings/default/crashes" -type f -name 'id:*' | wc -l)
  if [ "$crashes" -gt 0 ]; then
    echo "fuzz: $crashes crashing inputs of $harness in $findings/default/crashes;" \
         "fix each at its cause and add it to fuzz/regressions/$harness/" >&2
    return 1
  fi
}
