#!/usr/bin/env bash
# Builds the libFuzzer targets (AddressSanitizer and UndefinedBehaviorSanitizer) into
# build-fuzz/ and runs each for SECONDS on a copy of its seed corpus (fuzz/corpus/<target>).
# Prints one line per target with its executions; exits non-zero on any finding (a crash, a
# leak, a timeout or a sanitizer report), whose input is kept in the build folder's findings/,
# and when libFuzzer gave up looking for leaks (a long run may: keep runs short with FUZZ_RUNS).
#   scripts/fuzz.sh SECONDS [TARGET...]
# FUZZ_RUNS=N ends each target after N executions if that comes first; FUZZ_CORPUS=DIR keeps
# each target's corpus in DIR/<target> from one run to the next (a long campaign in steps).
# FUZZ_TIMEOUT=S (20) is the wall-clock time one input may take: a campaign in the background
# of a busy machine needs more, or the scheduler's delays count as hangs.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:?usage: scripts/fuzz.sh SECONDS [TARGET...]}
shift
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_notification fuzz_switchboard fuzz_store fuzz_commands)

build=${FUZZ_BUILD:-$top/build-fuzz}
"$top/scripts/deps.sh"
for t in "${targets[@]}"; do
    CC=clang CXX=clang++ "$top/scripts/build.sh" "$build" "$t" -- \
        -DMSNPD_FUZZ=ON -DBUILD_TESTING=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
done

findings=$build/findings
mkdir -p "$findings"
status=0
for t in "${targets[@]}"; do
    if [ -n "${FUZZ_CORPUS:-}" ]; then
        work=$FUZZ_CORPUS/$t
        mkdir -p "$work"
    else
        work=$(mktemp -d)
    fi
    [ -d "$top/fuzz/corpus/$t" ] && cp -rn "$top/fuzz/corpus/$t/." "$work/"
    log=$build/$t.log
    # Leaks are looked for after every input that allocated more than it freed. Not at exit:
    # handlers still suspended then (a login answer held for seconds, say) lose their frames
    # with the application object, by design. No allocation stacks are kept: their store never
    # stopped growing (fuzz_switchboard: 5.7 KB an input, while the live heap stayed flat), and a
    # long campaign would reach the memory limit. A finding's input replays with them:
    #   ASAN_OPTIONS=detect_leaks=1 build-fuzz/fuzz/TARGET FINDING
    # Freed blocks wait in a quarantine of 32 MB rather than 256, to be caught if used again:
    # still about ten inputs' worth at the largest (fuzz_notification frees 3.3 MB in one of
    # 4 KB), and every leak check walks the whole quarantine (fuzz_notification: 1.29 times
    # the executions a second, and 160 MB resident instead of 590).
    export QT_NO_GLIB=1
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:leak_check_at_exit=0:malloc_context_size=0:quarantine_size_mb=32}
    # The targets' databases go to memory where there is a tmpfs: a commit's fsync there costs
    # nothing, and the executions are the point.
    [ -d /dev/shm ] && [ -w /dev/shm ] && export TMPDIR=/dev/shm
    started=$SECONDS
    if "$build/fuzz/$t" -max_total_time="$seconds" -runs="${FUZZ_RUNS:--1}" \
        -timeout="${FUZZ_TIMEOUT:-20}" -rss_limit_mb=2048 -max_len=4096 -print_final_stats=1 \
        -artifact_prefix="$findings/$t-" "$work" >"$log" 2>&1; then
        runs=$(grep -o 'number_of_executed_units: [0-9]*' "$log" | tail -n1 | awk '{print $2}')
        # libFuzzer stops looking for leaks, and says so once, when over a thousand inputs have
        # ended with more allocated than freed even when run a second time. A run that stopped
        # looking proves nothing about leaks from there on.
        given_up=$(grep -n 'disabled leak detection' "$log" | head -n1 | cut -d: -f1 || true)
        if [ -n "$given_up" ]; then
            at=$(head -n "$given_up" "$log" | grep -o '^#[0-9]*' | tail -n1 || true)
            at=${at#\#}
            echo "$t: libFuzzer gave up leak detection after ${at:-?} of ${runs:-?} executions" \
                "(see $log)"
            status=1
        else
            echo "$t: ${runs:-?} executions in $((SECONDS - started)) s, no finding"
        fi
    else
        echo "$t: FINDING (see $log and $findings)"
        tail -n 30 "$log"
        status=1
    fi
    [ -n "${FUZZ_CORPUS:-}" ] || rm -rf "$work"
done
exit $status
