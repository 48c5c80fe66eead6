# Answers per second against cores for the five servers, from natwick-bench's
# throughput.dat; called with datafile, outfile and subtitle set.
set terminal pngcairo noenhanced size 900,560 font "DejaVu Sans,11"
set output outfile
set title "Answers per second on loopback against server cores\n".subtitle
set xlabel "server cores (workers, relay threads; stund is single-threaded)"
set ylabel "answers per second"
set logscale x 2
set xtics ()
set format y "%.1s%c"
set yrange [0:*]
set key top left
set grid
plot datafile using 1:2:xtic(1) with linespoints lw 2 pt 7 title "natwick-server", \
     datafile using 1:4 with linespoints lw 2 pt 5 dt 2 title "batched echo (recvmmsg/sendmmsg, 64)", \
     datafile using 1:3 with linespoints lw 2 pt 9 dt 3 title "plain echo (recvfrom/sendto)", \
     datafile using 1:6 with linespoints lw 2 pt 11 title "coturn turnserver --stun-only", \
     datafile using 1:5 with points pt 13 ps 2 title "stund"
