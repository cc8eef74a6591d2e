#!/bin/sh
# Times each benchmark program under kavra and under lua5.4, side by side in
# one run: the median of RUNS runs each, and the ratio kavra/lua.  Both must
# print the same result.
cd "$(dirname "$0")" || exit 1
KAVRA=${KAVRA:-../build/kavra}
LUA=${LUA:-lua5.4}
RUNS=${RUNS:-5}

# Seconds taken by one run of the command, as a decimal.
time_once() {
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1 || { echo "failed"; return; }
    end=$(date +%s%N)
    echo "$(( (end - start) / 1000000 ))"
}

median() {
    sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}

printf '%-10s %10s %10s %8s\n' program kavra_ms lua_ms ratio
status=0
for kv in *.kv; do
    name=${kv%.kv}
    lua_file=$name.lua
    out_kv=$("$KAVRA" "$kv" 2>/dev/null)
    out_lua=$("$LUA" "$lua_file" 2>/dev/null)
    if [ "$out_kv" != "$out_lua" ]; then
        printf '%-10s results differ: kavra "%s", lua "%s"\n' "$name" "$out_kv" "$out_lua"
        status=1
        continue
    fi
    k_ms=$(for i in $(seq "$RUNS"); do time_once "$KAVRA" "$kv"; done | median)
    l_ms=$(for i in $(seq "$RUNS"); do time_once "$LUA" "$lua_file"; done | median)
    ratio=$(awk -v k="$k_ms" -v l="$l_ms" 'BEGIN { if (l > 0) printf "%.2f", k / l; else print "-" }')
    printf '%-10s %10s %10s %8s\n' "$name" "$k_ms" "$l_ms" "$ratio"
done
exit $status
