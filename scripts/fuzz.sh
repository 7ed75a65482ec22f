#!/usr/bin/env bash
# Runs the libFuzzer targets of tests/fuzz/ side by side, each for the same
# time, starting from its seeds in tests/fuzz/corpus/<target>/.
#
#   scripts/fuzz.sh [--seconds N] [--build DIR] [--keep] [TARGET...]
#
#   --seconds N  how long each target runs (default 30)
#   --build DIR  a clang build with TARNWICK_FUZZ=ON (default build/fuzz),
#                configured and brought up to date first
#   --keep       adds the inputs that reached new code to the seeds: one for
#                each branch that no seed reached, whatever its hit counts
#   TARGET       only these targets, named as in tests/fuzz/<TARGET>_fuzz.cpp
#
# What a run finds stays in DIR/fuzz-runs/<target>/: the inputs it kept
# (corpus/), its output (log) and any input that failed. A crash, a leak, a
# sanitizer report or an input that runs longer than a minute fails the run;
# the failing input belongs in the seeds once the fault is mended.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

seconds=30
dir=$repo_root/build/fuzz
keep=false
targets=()
while [ $# -gt 0 ]; do
    case $1 in
        --seconds) seconds=$2; shift 2 ;;
        --build) dir=$2; shift 2 ;;
        --keep) keep=true; shift ;;
        -*) echo "unknown option $1" >&2; exit 2 ;;
        *) targets+=("$1"); shift ;;
    esac
done
if [ ${#targets[@]} -eq 0 ]; then
    for source in "$repo_root"/tests/fuzz/*_fuzz.cpp; do
        name=$(basename "$source" .cpp)
        targets+=("${name%_fuzz}")
    done
fi

ensure_packages "${build_packages[@]}" clang libclang-rt-14-dev
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
if [ ! -f "$dir/CMakeCache.txt" ]; then
    cmake -S "$repo_root" -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DTARNWICK_FUZZ=ON \
        -DTARNWICK_TESTS=OFF >/dev/null
fi
cmake --build "$dir" -j "$(nproc)" --target "${targets[@]/%/_fuzz}"

# The HTTP targets take the tokens of request heads and chunked bodies.
dictionary_of() {
    case $1 in
        request_parser | connection) echo "-dict=$repo_root/tests/fuzz/http.dict" ;;
    esac
}

runs=$dir/fuzz-runs
pids=()
for target in "${targets[@]}"; do
    out=$runs/$target
    mkdir -p "$out/corpus"
    rm -f "$out"/crash-* "$out"/leak-* "$out"/timeout-* "$out"/oom-*
    # The outer limit only ends a fuzzer that stopped keeping time itself.
    # shellcheck disable=SC2046
    (cd "$out" && exec timeout -k 10 $((seconds + 120)) "$dir/${target}_fuzz" \
        -max_total_time="$seconds" -timeout=60 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$out/" $(dictionary_of "$target") \
        "$out/corpus" "$repo_root/tests/fuzz/corpus/$target" >"$out/log" 2>&1) &
    pids+=($!)
done

failed=()
for i in "${!targets[@]}"; do
    target=${targets[$i]}
    out=$runs/$target
    status=0
    wait "${pids[$i]}" || status=$?
    runs_done=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/log")
    coverage=$(grep -o 'cov: [0-9]*' "$out/log" | tail -n 1 || true)
    found=$(find "$out/corpus" -type f | wc -l)
    echo "$target: ${runs_done:-?} inputs run, ${coverage:-cov: ?}, $found kept in $out/corpus"
    if [ "$status" -ne 0 ]; then
        failed+=("$target")
        echo "---- $target failed (status $status); the end of $out/log:" >&2
        tail -n 40 "$out/log" >&2
        for input in "$out"/crash-* "$out"/leak-* "$out"/timeout-* "$out"/oom-*; do
            [ -e "$input" ] && echo "failing input: $input" >&2
        done
    fi
done
if [ ${#failed[@]} -gt 0 ]; then
    echo "Fuzzing failed for: ${failed[*]}. Mend the fault, then keep the failing input" \
        "in tests/fuzz/corpus/<target>/ under a name that says what it holds." >&2
    exit 1
fi

# Merged on branches alone (-use_counters=0): counted by hit counts too, a
# few minutes of fuzzing yield thousands of inputs.
if $keep; then
    for target in "${targets[@]}"; do
        seeds=$repo_root/tests/fuzz/corpus/$target
        before=$(find "$seeds" -type f | wc -l)
        "$dir/${target}_fuzz" -merge=1 -use_counters=0 "$seeds" "$runs/$target/corpus" \
            >"$runs/$target/merge.log" 2>&1
        after=$(find "$seeds" -type f | wc -l)
        echo "$target: $((after - before)) inputs that reach new code added to $seeds"
    done
fi
