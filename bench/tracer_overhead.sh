#!/usr/bin/env bash
# What recording costs a real parallel build: a generated C project (200
# files by default) is built with `make -j2` from clean, without recording,
# recorded with the BPF tracer, recorded with the connector tracer, and under
# strace following process events, side by side in one hyperfine run.
#
#   bench/tracer_overhead.sh [files] [runs]
#
# Needs root (the tracers), hyperfine, strace, gcc and make, and the Release
# build (./run builds it). Prints hyperfine's table; medians are in the JSON
# it leaves next to the project.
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
hyperfine --runs "$runs" --warmup 1 --prepare 'make -s clean' \
    --export-json "$work/results.json" \
    -n 'no recording' 'make -s -j2' \
    -n 'BPF tracer' "TNW_TRACER=bpf $tnw record -o $work/bpf.tnw -- make -s -j2" \
    -n 'connector tracer' "TNW_TRACER=connector $tnw record -o $work/connector.tnw -- make -s -j2" \
    -n 'strace -f' 'strace -f -e trace=process -o /dev/null make -s -j2'
python3 - "$work/results.json" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
base = results[0]["median"]
print(f"{'command':<20} {'median s':>9} {'vs none':>8}")
for r in results:
    print(f"{r['command']:<20} {r['median']:9.3f} {100 * (r['median'] / base - 1):+7.2f}%")
PY
