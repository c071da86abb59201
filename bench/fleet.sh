#!/usr/bin/env bash
# Many printers downloaded at once from one PC, as a shop or a service bench does: N paced
# `ecfsim --pty` and N `tavrin COM1 out.mf 3`, all at the same time, each pair in its own
# directory. Every printer's MF is a different random 20 packages (79000 random bytes from its own
# seed, which the encoder cannot shrink, then the erased rest: 21 packages in all).
#
#   bench/fleet.sh [N] [BUILD_DIR]        N defaults to 16, BUILD_DIR to build
#   FLEET_KEEP=1 keeps the directories (each run's time.txt, err.txt, ecfsim.log) for a look.
#
# First three of the printers are downloaded alone, one after the other, for the time of one run
# alone; then all N at once. It reports:
#   alone_s           the median wall time of the three runs alone
#   worst_ratio       the slowest run of the fleet over alone_s (goal: at most 1.02 for N = 256)
#   median_ratio      the median run of the fleet over alone_s
#   resends           packages that the printers sent again, the whole fleet (goal: 0)
#   worst_p99_ms      the worst 99th-percentile turnaround of any printer, from ecfsim's summary
#                     lines (a package's last byte to the last byte of its control package)
#   sim_held_up       how often an ecfsim was itself held up (its bytes left more than 10 ms after
#                     their time: a pause on the wire that no printer makes), the whole fleet, and
#   sim_longest_ms    the longest of those; a printer held up about 55 ms or more in the middle of a
#                     package may have had it dropped and sent it again for a fault of the bench
#   cpu_s             CPU time (user and system) of all the tavrin and ecfsim processes
#   failed            runs that did not end with status 0 and a 524288-byte MF, or whose MF differs
#                     from the same printer's run alone
# and the load average before and after. Random data of the same length encodes to the same
# length within a few bytes, so every run's time alone is that of the first three to well under
# 0.1%. The wall time of each run is bash's `time` around it; nothing here needs more than bash,
# awk and coreutils.
set -euo pipefail
n=${1:-16}
build=$(cd "${2:-build}" && pwd)
tavrin=$build/tavrin
ecfsim=$build/ecfsim
[ -x "$tavrin" ] && [ -x "$ecfsim" ] || { echo "fleet: build $build first" >&2; exit 2; }
work=$(mktemp -d /tmp/tavrin_fleet_XXXXXX)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    if [ "${FLEET_KEEP:-0}" = 1 ]; then echo "fleet: kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

# Printer i in $work/i: its description, its ecfsim, the pty it answers on in pty.txt.
start_printer() {
    local dir=$work/$1
    mkdir -p "$dir"
    printf '{"memories": {"mf_random_size": 79000, "mf_random_seed": %d}}\n' "$1" > "$dir/printer.json"
    "$ecfsim" --pty --description "$dir/printer.json" --log "$dir/ecfsim.log" > "$dir/pty.txt" &
    pids+=($!)
    echo $! > "$dir/ecfsim.pid"
}
wait_printer() {
    local dir=$work/$1 tries=0
    until [ -s "$dir/pty.txt" ]; do
        tries=$((tries + 1))
        [ $tries -lt 500 ] || { echo "fleet: printer $1 did not start" >&2; exit 1; }
        sleep 0.01
    done
}
# One download in $work/$1/$2: status, wall and CPU seconds in time.txt.
run_tavrin() {
    local dir=$work/$1 sub=$work/$1/$2
    mkdir -p "$sub"
    (
        cd "$sub"
        # The pty's name is read before the clock starts: the time is tavrin's alone, not that of
        # a `head` forked beside 255 other starts.
        local pty
        read -r pty < "$dir/pty.txt"
        TIMEFORMAT='%3R %3U %3S'
        set +e
        { time TAVRIN_COM1=$pty "$tavrin" COM1 out.mf 3 > out.txt 2> err.txt; } 2> time.txt
        echo $? > status.txt
    )
}
# CPU seconds (user and system) of a running process, from /proc.
process_cpu() {
    awk -v hz="$(getconf CLK_TCK)" '{ print ($14 + $15) / hz }' "/proc/$1/stat" 2>/dev/null || echo 0
}

for i in $(seq 1 "$n"); do start_printer "$i"; done
for i in $(seq 1 "$n"); do wait_printer "$i"; done

alone=()
for i in 1 2 3; do
    [ "$i" -le "$n" ] || break
    run_tavrin "$i" alone
    alone+=("$(cut -d' ' -f1 "$work/$i/alone/time.txt")")
    # The fleet's figures come from the fleet's transfers only.
    cp "$work/$i/ecfsim.log" "$work/$i/ecfsim.log.alone"
done
alone_s=$(printf '%s\n' "${alone[@]}" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
runs=()
for i in $(seq 1 "$n"); do
    run_tavrin "$i" fleet &
    runs+=($!)
done
for pid in "${runs[@]}"; do wait "$pid"; done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

worst=0 resends=0 p99=0 held=0 longest=0 cpu=0 failed=0 walls=()
for i in $(seq 1 "$n"); do
    dir=$work/$i
    read -r wall user sys < "$dir/fleet/time.txt"
    walls+=("$wall")
    worst=$(awk -v a="$worst" -v b="$wall" 'BEGIN { print (b > a ? b : a) }')
    cpu=$(awk -v a="$cpu" -v u="$user" -v s="$sys" -v e="$(process_cpu "$(cat "$dir/ecfsim.pid")")" \
        'BEGIN { print a + u + s + e }')
    size=$(stat -c %s "$dir/fleet/out.mf" 2>/dev/null || echo 0)
    if [ "$(cat "$dir/fleet/status.txt")" != 0 ] || [ "$size" != 524288 ] ||
        { [ -f "$dir/alone/out.mf" ] && ! cmp -s "$dir/alone/out.mf" "$dir/fleet/out.mf"; }; then
        failed=$((failed + 1))
        echo "fleet: printer $i: status $(cat "$dir/fleet/status.txt"), $size bytes: $(head -c 300 "$dir/fleet/err.txt")" >&2
    fi
    # The summary lines of the fleet's transfer: those after the runs alone.
    skip=$( [ -f "$dir/ecfsim.log.alone" ] && wc -l < "$dir/ecfsim.log.alone" || echo 0)
    read -r r p h l < <(tail -n +"$((skip + 1))" "$dir/ecfsim.log" | awk '
        / summary: / {
            for (k = 1; k <= NF; ++k) {
                if ($k == "again,") r += $(k - 2)
                if ($k == "p99") { v = $(k + 1) + 0; if (v > p) p = v }
                if ($k == "held" && $(k + 1) == "up") h += $(k + 2)
                if ($k == "longest") { v = $(k + 1) + 0; if (v > l) l = v }
            }
        }
        END { print r + 0, p + 0, h + 0, l + 0 }')
    resends=$((resends + r))
    held=$((held + h))
    p99=$(awk -v a="$p99" -v b="$p" 'BEGIN { print (b > a ? b : a) }')
    longest=$(awk -v a="$longest" -v b="$l" 'BEGIN { print (b > a ? b : a) }')
done
# The user and system CPU of the runs alone are not in the fleet's; ecfsim's count from its start.
ratio=$(awk -v w="$worst" -v a="$alone_s" 'BEGIN { printf "%.3f", w / a }')
median=$(printf '%s\n' "${walls[@]}" | sort -n | awk -v a="$alone_s" '{ v[NR] = $1 } END { printf "%.3f", v[int((NR + 1) / 2)] / a }')
echo "fleet: N=$n alone_s=$alone_s worst_s=$worst worst_ratio=$ratio median_ratio=$median resends=$resends" \
    "worst_p99_ms=$p99 sim_held_up=$held sim_longest_ms=$longest cpu_s=$cpu failed=$failed load_before=($load_before) load_after=($load_after)" \
    "cores=$(nproc)"
