# Draws the benchmark plots from the data files of one run (see
# bench/support/plot_data.h); run_bench.sh calls it at the end of a run.
#
#   gnuplot -e "data='build/bench/plots'; out='docs/plots'" bench/plots/plots.gp
#
# latency.svg: latency distribution (share of samples at or below a latency,
# log latency axis) of the round trip and of delivery to one subscriber, per
# transport and peer; one panel per pinned placement, on the same axes (a
# tail beyond 100 ms leaves the plot on the right).
# deliveries.svg: deliveries per second to one subscriber, grouped per
# placement; data/deliveries.dat is a table "placement socket shm zeromq"
# that run_bench.sh assembles from the rate files.
# Between processes (section 6), when its data is there:
# peers.svg: flood deliveries per second from a publisher process to a
# subscriber process, through messagebusd per transport, through iceoryx and
# through ZeroMQ, grouped per placement; data/peers.dat is a table
# "placement socket shm iceoryx zeromq" that run_bench.sh assembles.
# paced.svg: latency distribution, publish to receipt, of the paced run
# (10000 bundles/s), one panel per placement.

set terminal svg size 960,440 font "sans,11" noenhanced
set encoding utf8

# Colour by transport or peer, dashes by what is measured.
colour(f) = strstrt(f, "-socket") ? 1 : strstrt(f, "-shm") ? 2 : strstrt(f, "-zeromq") ? 3 : strstrt(f, "-iceoryx") ? 5 : 4
dashes(f) = strstrt(f, "-rt-") ? 2 : 1
set linetype 1 lc rgb "#1f77b4" lw 1.5
set linetype 2 lc rgb "#d62728" lw 1.5
set linetype 3 lc rgb "#2ca02c" lw 1.5
set linetype 4 lc rgb "#7f7f7f" lw 1.5
set linetype 5 lc rgb "#9467bd" lw 1.5

set output out."/latency.svg"
set multiplot layout 1,2 title "Latency: round trip (dashed) and push to callback with one subscriber (solid)"
set logscale x 10
set xrange [0.1:100000]
set format x "%g"
set xlabel "microseconds"
set ylabel "% of samples at or below"
set yrange [0:100]
set ytics 10
set grid
set key right center font ",9" spacing 0.9
do for [placement in "one-cpu two-cpus"] {
    set title placement
    files = system("LC_ALL=C ls ".data."/latency-".placement."-*.dat 2>/dev/null")
    if (words(files) > 0) {
        plot for [f in files] f using 1:2 with lines lt colour(f) dt dashes(f) title columnheader(2)
    } else {
        set label 1 "no data" at graph 0.5, 0.5 center
        plot NaN notitle
        unset label 1
    }
}
unset multiplot

set output out."/deliveries.svg"
reset
set terminal svg size 720,400 font "sans,11" noenhanced
set title "Deliveries per second to one subscriber (bus: through messagebusd; ZeroMQ: PUB to SUB)"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set datafile missing "?"
set logscale y 10
set format y "%.0s%c"
set yrange [1000:*]
set ylabel "deliveries/s (log)"
set grid ytics
set key top left
set linetype 1 lc rgb "#1f77b4"
set linetype 2 lc rgb "#d62728"
set linetype 3 lc rgb "#2ca02c"
plot data."/deliveries.dat" using 2:xtic(1) title columnheader(2), \
     "" using 3 title columnheader(3), \
     "" using 4 title columnheader(4)

if (system("test -f ".data."/peers.dat && echo yes") eq "yes") {
    set output out."/peers.svg"
    set title "Flood: deliveries per second, publisher process to subscriber process"
    set linetype 3 lc rgb "#9467bd"
    set linetype 4 lc rgb "#2ca02c"
    plot data."/peers.dat" using 2:xtic(1) title columnheader(2), \
         "" using 3 title columnheader(3), \
         "" using 4 title columnheader(4), \
         "" using 5 title columnheader(5)
}

paced = system("LC_ALL=C ls ".data."/latency-paced-*.dat 2>/dev/null")
if (words(paced) > 0) {
    reset
    set terminal svg size 1200,440 font "sans,11" noenhanced
    set output out."/paced.svg"
    set linetype 1 lc rgb "#1f77b4" lw 1.5
    set linetype 2 lc rgb "#d62728" lw 1.5
    set linetype 3 lc rgb "#2ca02c" lw 1.5
    set linetype 5 lc rgb "#9467bd" lw 1.5
    set multiplot layout 1,3 title "Paced 10000 bundles/s, publisher process to subscriber process: publish to receipt"
    set logscale x 10
    set xrange [1:100000]
    set format x "%g"
    set xlabel "microseconds"
    set ylabel "% of samples at or below"
    set yrange [0:100]
    set ytics 10
    set grid
    set key right center font ",9" spacing 0.9
    do for [placement in "one-cpu two-cpus unpinned"] {
        set title placement
        files = system("LC_ALL=C ls ".data."/latency-paced-".placement."-*.dat 2>/dev/null")
        if (words(files) > 0) {
            plot for [f in files] f using 1:2 with lines lt colour(f) title columnheader(2)
        } else {
            set label 1 "no data" at graph 0.5, 0.5 center
            plot NaN notitle
            unset label 1
        }
    }
    unset multiplot
}
