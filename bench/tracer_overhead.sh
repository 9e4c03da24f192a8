#!/usr/bin/env bash
# What recording costs a real parallel build: a generated C project (200
# files by default) is built with `make -j2` from clean, without recording,
# while the BPF tracer records, while the connector tracer records, recorded
# in the foreground by `tnw record` as users run it (its start-up, the end of
# the recording and the save included) with the BPF tracer and with the
# ptrace tracer that needs no privilege (files recorded, and not), and under
# strace following process events, and process and file events, side by side
# in one run.
#
#   bench/tracer_overhead.sh [files] [runs]
#
# Needs root (the tracers), strace, gcc, make and python3, and the Release
# build (./run builds it). Prints each build's time as it goes, then the
# median per variant and its difference to building without recording.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
files=${1:-200}
runs=${2:-5}
tnw="$root/build/tnw"
[ -x "$tnw" ] || { echo "build the Release tree first (./run)" >&2; exit 1; }

work=$(mktemp -d /tmp/tnw-overhead.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src"
for i in $(seq 1 "$files"); do
    {
        echo "#include <stdio.h>"
        for f in $(seq 1 12); do
            cat <<C
static unsigned mix_${f}(unsigned x) { for (int r = 0; r < 8; r++) { x ^= x << 13; x ^= x >> 7; x ^= x << 17; x += (unsigned)r * ${f}u; } return x; }
static double poly_${f}(double x) { double s = 0; for (int k = 0; k < 16; k++) { s = s * x + (double)(k ^ ${i}); } return s; }
C
        done
        echo "unsigned unit_${i}(unsigned seed) { unsigned a = seed; double d = seed;"
        for f in $(seq 1 12); do echo "  a = mix_${f}(a) + (unsigned)poly_${f}(d); d += a % 7;"; done
        echo "  return a; }"
    } > "$work/src/unit_$i.c"
done
{
    echo "#include <stdio.h>"
    for i in $(seq 1 "$files"); do echo "unsigned unit_${i}(unsigned);"; done
    echo "int main(void) { unsigned a = 1;"
    for i in $(seq 1 "$files"); do echo "  a = unit_${i}(a);"; done
    echo "  printf(\"%u\\n\", a); return 0; }"
} > "$work/src/main.c"
cat > "$work/Makefile" <<'MAKE'
SOURCES := $(wildcard src/*.c)
OBJECTS := $(SOURCES:src/%.c=obj/%.o)
CFLAGS := -O2 -Wall
prog: $(OBJECTS)
	$(CC) -o $@ $^
obj/%.o: src/%.c | obj
	$(CC) $(CFLAGS) -c $< -o $@
obj:
	mkdir -p obj
clean:
	rm -rf obj prog
MAKE

cd "$work"
# Each variant's builds are timed while it runs: the tracers record in the
# background (a `tnw record` of a long sleep, started before and stopped
# after, so its start-up and saving are not in the figures), and strace
# follows the build. Rounds visit the variants in turn, each round starting
# one further on, so that changes in the machine's load spread evenly over
# them.
#
# Wall times on a shared machine vary with its load, so the CPU time the
# recording itself took is measured too: the recorder's own CPU time (its
# tracer thread) during the build, plus for the BPF tracer the time its
# kernel programs ran (kernel.bpf_stats_enabled), which the build's processes
# pay in their system time.
variants=("no recording" "BPF tracer" "BPF, files off" "connector tracer" "tnw record" "ptrace record"
          "ptrace, files off" "strace -f" "strace files")
declare -A wall cpu tracer
recorder=0
recorder_cpu_start=0
ticks=$(getconf CLK_TCK)
process_cpu_ms() { # pid: user + system time of all its threads
    awk -v t="$ticks" '{ print int(($14 + $15) * 1000 / t) }' "/proc/$1/stat"
}
bpf_programs_ms() { # the kernel programs' run time, file programs included
    bpftool prog show --json | python3 -c '
import json, sys
names = ("process_fork", "process_exec", "process_exit", "syscall_exit")
print(sum(p.get("run_time_ns", 0) for p in json.load(sys.stdin) if p.get("name") in names) // 1000000)'
}
recorder_start() { # tracer name, recording name (default: the tracer's)
    # The whole machine is kept: the build runs beside the recorder's own
    # launched command, which alone would be saved otherwise.
    TNW_TRACER=$1 "$tnw" record --machine -o "$work/${2:-$1}.tnw" -- sleep 100000 >/dev/null 2>"$work/$1.log" &
    recorder=$!
    sleep 2 # the tracer is loaded and the build shell runs
    kill -0 "$recorder" || { cat "$work/$1.log" >&2; exit 1; }
    recorder_cpu_start=$(process_cpu_ms "$recorder")
}
recorder_stop() { # prints the recording's CPU milliseconds
    local used
    used=$(( $(process_cpu_ms "$recorder") - recorder_cpu_start ))
    if [ "$1" = bpf ]; then
        used=$(( used + $(bpf_programs_ms) ))
    fi
    kill -TERM "$recorder"
    wait "$recorder" || true
    echo "$used"
}
time_build() { # variant, command...: records wall and CPU milliseconds
    local v=$1; shift
    /usr/bin/time -f "%e %U %S" -o "$work/time.txt" "$@" >/dev/null
    read -r e u s < "$work/time.txt"
    wall[$v]+="$(python3 -c "print(round($e * 1000))") "
    cpu[$v]+="$(python3 -c "print(round(($u + $s) * 1000))") "
}
make -s -j2 >/dev/null # warm the caches once
sysctl -q kernel.bpf_stats_enabled=1
trap 'sysctl -q kernel.bpf_stats_enabled=0; rm -rf "$work"' EXIT
for round in $(seq 1 "$runs"); do
    # Each round starts one variant further on, so that no variant always
    # builds first or right after another: the machine drifts within minutes
    # by more than the differences measured.
    order=("${variants[@]:$(( (round - 1) % ${#variants[@]} ))}" "${variants[@]:0:$(( (round - 1) % ${#variants[@]} ))}")
    for v in "${order[@]}"; do
        make -s clean
        case $v in
            "no recording") time_build "$v" make -s -j2; tracer[$v]+="0 " ;;
            "BPF tracer") recorder_start bpf; time_build "$v" make -s -j2; tracer[$v]+="$(recorder_stop bpf) " ;;
            "BPF, files off")
                TNW_TRACE_FILES=0 recorder_start bpf bpf-no-files; time_build "$v" make -s -j2
                tracer[$v]+="$(recorder_stop bpf) " ;;
            "connector tracer")
                recorder_start connector; time_build "$v" make -s -j2; tracer[$v]+="$(recorder_stop connector) " ;;
            "tnw record") time_build "$v" "$tnw" record -o "$work/foreground.tnw" -- make -s -j2
                tracer[$v]+="0 " ;;
            # The ptrace tracer follows only a build it launches, so it is
            # timed in the foreground like "tnw record"; its recorder and
            # keeper are among the build's processes, so their CPU time is
            # in the build's.
            "ptrace record")
                time_build "$v" env TNW_TRACER=ptrace "$tnw" record -o "$work/ptrace.tnw" -- make -s -j2
                tracer[$v]+="0 " ;;
            "ptrace, files off")
                time_build "$v" env TNW_TRACER=ptrace TNW_TRACE_FILES=0 "$tnw" record -o "$work/ptrace-no-files.tnw" \
                    -- make -s -j2
                tracer[$v]+="0 " ;;
            "strace -f") time_build "$v" strace -f -e trace=process -o /dev/null make -s -j2; tracer[$v]+="0 " ;;
            "strace files") time_build "$v" strace -f -e trace=process,file -o /dev/null make -s -j2; tracer[$v]+="0 " ;;
        esac
        echo "round $round: $v: wall $(echo ${wall[$v]} | awk '{print $NF}') ms, build CPU $(echo ${cpu[$v]} | awk '{print $NF}') ms, recording CPU $(echo ${tracer[$v]} | awk '{print $NF}') ms" >&2
    done
done
for t in bpf connector ptrace; do
    echo "$t recording: $(stat -c %s "$work/$t.tnw") bytes, $("$tnw" dump "$work/$t.tnw" | grep -c '"label": "unit_') compiler processes of the generated units"
done
for t in bpf ptrace; do
    echo "file events in the last $t recording: $("$tnw" dump "$work/$t.tnw" | python3 -c '
import json, sys
d = json.load(sys.stdin)
print(sum(len(p["reads"]) + len(p["writes"]) for p in d["processes"]))')"
done
python3 - "${variants[@]}" <<PY
import statistics, sys
names = sys.argv[1:]
wall = {$(for v in "${variants[@]}"; do echo "\"$v\": [${wall[$v]// /, }],"; done)}
cpu = {$(for v in "${variants[@]}"; do echo "\"$v\": [${cpu[$v]// /, }],"; done)}
tracer = {$(for v in "${variants[@]}"; do echo "\"$v\": [${tracer[$v]// /, }],"; done)}
base = statistics.median(wall[names[0]])
print(f"{'variant':<18} {'wall s':>7} {'vs none':>8} {'build CPU s':>12} {'recording CPU s':>16} {'of build CPU':>13}   wall runs (s)")
for n in names:
    w, c, t = statistics.median(wall[n]), statistics.median(cpu[n]), statistics.median(tracer[n])
    runs = " ".join(f"{x / 1000:.1f}" for x in wall[n])
    share = f"{100 * t / c:.2f}%" if t else "-"
    print(f"{n:<18} {w / 1000:7.2f} {100 * (w / base - 1):+7.2f}% {c / 1000:12.2f} {t / 1000:16.3f} {share:>13}   {runs}")
PY
