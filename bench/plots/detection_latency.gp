# The distribution of detection latencies beside the wire baseline, from
# natwick-bench's detection_latency.dat; called with datafile, outfile and
# subtitle set.
set terminal pngcairo noenhanced size 900,560 font "DejaVu Sans,11"
set output outfile
set title "Open-path detection on loopback beside its wire baseline\n".subtitle
set xlabel "microseconds"
set ylabel "fraction of runs at or below"
stats datafile using 2 nooutput
# The tail beyond the 99th percentile would squeeze the curves to the left.
set xrange [0:STATS_max < 400 ? STATS_max * 1.05 : 400]
set yrange [0:1]
set key bottom right
set grid
plot datafile using 2:1 with lines lw 2 title "Stun_GetNATType (libnatwick)", \
     datafile using 3:1 with lines lw 2 dt 2 title "wire baseline (same datagrams, no library)"
