# Sourced by the fuzz scripts (fuzz/*/run.sh): the compiler flags, the host tree whose tools make
# the seeds, and one way of running a libFuzzer target and counting what it did.
#
# Settings every script takes from the environment:
#   FUZZ_SECONDS     time per target (or the script's first argument; default 120)
#   FUZZ_JOBS        workers side by side per target (default 1); their counts are summed
#   FUZZ_RUNS        run each target for this many inputs instead of a time, one worker, on a
#                    corpus of the seeds alone (the test suite's smoke run)
#   FUZZ_OUT         folder under which each script keeps its fuzz-NAME folder (default build/)
#   FUZZ_HOST_BUILD  a built host32 tree whose tools make the seeds; without it the scripts
#                    share build/fuzz-host32, configured without sanitizers and built as needed
#
# Each target ends with one line "NAME: executions N, crashes C, reports R, exit S, corpus K
# inputs"; a script fails when any of its targets crashed, reported or failed.

fuzz_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
fuzz_status=0

# fuzz_init NAME [SECONDS]: the output folder $out and the run settings.
fuzz_init() {
    local name=$1
    root=$fuzz_root
    out=${FUZZ_OUT:-$root/build}/fuzz-$name
    seconds=${2:-${FUZZ_SECONDS:-120}}
    jobs=${FUZZ_JOBS:-1}
    fuzz_runs=${FUZZ_RUNS:-}
    [[ $seconds =~ ^[0-9]+$ ]] || { echo "fuzz: '$seconds' is not a number of seconds" >&2; exit 2; }
    [[ $jobs =~ ^[1-9][0-9]*$ ]] || { echo "fuzz: FUZZ_JOBS '$jobs' is not a count" >&2; exit 2; }
    [ -z "$fuzz_runs" ] || [[ $fuzz_runs =~ ^[1-9][0-9]*$ ]] ||
        { echo "fuzz: FUZZ_RUNS '$fuzz_runs' is not a count" >&2; exit 2; }
    mkdir -p "$out"

    # The device is 32-bit: fuzz the 32-bit build when clang can link libFuzzer for i386,
    # otherwise the same portable sources natively.
    arch=-m32
    printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }\n' \
        >"$out/probe.cpp"
    if ! clang++ -m32 -fsanitize=fuzzer "$out/probe.cpp" -o "$out/probe" 2>/dev/null; then
        echo "clang cannot build a 32-bit libFuzzer program here; building the fuzz targets 64-bit"
        arch=
    fi
    san=(-fsanitize=address,undefined -fno-sanitize-recover=undefined)
}

# fuzz_host_tools TARGET...: builds the tree's tools that make the seeds; $host is their tree.
fuzz_host_tools() {
    if [ -n "${FUZZ_HOST_BUILD:-}" ]; then
        # A tree that is already built (the tests' own): building it again here could race the
        # build that runs the tests.
        host=$FUZZ_HOST_BUILD
        local tool
        for tool in "$@"; do
            [ -x "$host/bin/$tool" ] || { echo "fuzz: no $tool in $host/bin" >&2; exit 1; }
        done
        return 0
    fi
    host=$root/build/fuzz-host32
    echo "== the tree's tools for the seeds ($*, host32 tree in $host)"
    if [ ! -f "$host/CMakeCache.txt" ]; then
        cmake --preset host32 -B "$host" -DCAMDEV_SANITIZE=OFF >"$out/configure.log" 2>&1 \
            || { tail -20 "$out/configure.log"; exit 1; }
    fi
    cmake --build "$host" --target "$@" >"$out/build.log" 2>&1 \
        || { tail -20 "$out/build.log"; exit 1; }
}

# fuzz_run NAME SEEDS MAXLEN [libFuzzer options...]: runs $out/NAME on a corpus grown from SEEDS
# for the time (or FUZZ_RUNS inputs) and prints its line.
fuzz_run() {
    local name=$1 seeds=$2 maxlen=$3
    shift 3
    local corpus=$out/corpus-$name artifacts=$out/artifacts-$name limit workers=$jobs
    if [ -n "$fuzz_runs" ]; then
        # A smoke run proves the target builds, reads its seeds and runs; it grows nothing.
        corpus=$out/smoke-corpus-$name
        rm -rf "$corpus"
        limit=-runs=$fuzz_runs
        workers=1
    else
        limit=-max_total_time=$seconds
        [ "$seconds" -gt 0 ] || return 0 # 0 skips the target
    fi
    rm -rf "$artifacts"
    mkdir -p "$corpus" "$artifacts"
    rm -f "$out/$name".*.log
    local what=${seconds}s
    [ -z "$fuzz_runs" ] || what="$fuzz_runs inputs"
    echo "== $name: $what, $workers worker(s)"
    local pids=() i rc=0
    for i in $(seq "$workers"); do
        "$out/$name" "$limit" -max_len="$maxlen" -timeout=10 -rss_limit_mb=2048 \
            -print_final_stats=1 -artifact_prefix="$artifacts/" -seed="$i" "$@" \
            "$corpus" "$seeds" >"$out/$name.$i.log" 2>&1 &
        pids+=($!)
    done
    for i in "${pids[@]}"; do
        wait "$i" || rc=$?
    done
    local runs crashes reports
    runs=$(cat "$out/$name".*.log | grep -Eo 'stat::number_of_executed_units: *[0-9]+' \
        | grep -Eo '[0-9]+$' | awk '{ n += $1 } END { print n + 0 }')
    crashes=$(find "$artifacts" -type f | wc -l)
    reports=$(cat "$out/$name".*.log | grep -Ec '^==[0-9]+==ERROR|runtime error:|^SUMMARY: ' || true)
    echo "$name: executions $runs, crashes $crashes, reports $reports, exit $rc, corpus $(ls "$corpus" | wc -l) inputs"
    if [ "$rc" -ne 0 ] || [ "$crashes" -ne 0 ] || [ "$reports" -ne 0 ] || [ "$runs" -eq 0 ]; then
        tail -n 30 "$out/$name.1.log" | sed 's/^/  | /'
        fuzz_status=1
    fi
}
