/*
 * Fills a BenchOptions from the argument list in one pass from left to right, so a repeated option
 * keeps its last value. Flags act by name alone; the other options take the next argument as their
 * value, whatever it looks like. Values can be stored before they are checked, so the caller may
 * use the options only when the result is 0. The default points are worked out last, once it is
 * known that no --cores filled the list.
 */
#include "options.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "cores.h"

namespace {

void PrintHelp()
{
    // The arguments after the text fill its conversions by position, so a default added to the
    // text needs its argument at the same place in the list.
    std::printf(
        "Usage: natwick-bench [OPTION]...\n"
        "Measures natwick-server, its yardsticks and peers, the responder and the detection\n"
        "on loopback, prints one table with the goals, and redraws the two pictures.\n"
        "\n"
        "  --server PATH   the natwick-server binary (default %s)\n"
        "  --rounds N      interleaved rounds per point, 1 to 50 (default 7)\n"
        "  --seconds S     measured time of one run, 0.1 to 5 (default 0.4)\n"
        "  --cores LIST    core counts, comma-separated (default 1,2,4 ... and half the\n"
        "                  cores, so that the load has the rest; a point whose servers\n"
        "                  take every core shares them with the load and is not judged)\n"
        "  --senders N     load generator threads before any raise, 1 to 64 (default: 2\n"
        "                  per server core and 2 more, at most one per core that the\n"
        "                  servers leave, and 16)\n"
        "  --sources N     source addresses of the load, 1 (127.0.0.1) to %u (from\n"
        "                  127.90.1.1 on; default %u): the server steers each address\n"
        "                  to one worker, so one address would meet one worker alone\n"
        "  --raises N      how often a load that does not saturate is raised, 0 to 4\n"
        "                  (default 2); a point still short of it is load-bound\n"
        "  --first-core N  the servers' cores begin at core N (default 0), the load takes\n"
        "                  the others: off the cores that another job is pinned to\n"
        "  --show          print the table and exit 0 even when a goal is not met\n"
        "                  (otherwise: exit status 1 when one is not met, 3 when one\n"
        "                  could not be judged)\n"
        "  --data DIR      where the data files go (default %s)\n"
        "  --pictures DIR  where the pictures go (default %s)\n"
        "  --no-plots      no pictures\n"
        "  --no-worst-case skip the worst case (it takes ten seconds)\n"
        "  --no-stun       skip the points on STUN (the same Binding request to every\n"
        "                  server and echo), and their goals\n"
        "  --help          print this help and exit\n",
        NATWICK_SERVER_PATH, kMaxSources, kDefaultSources, NATWICK_BENCH_DATA_DIR,
        NATWICK_BENCH_DATA_DIR);
}

// Cuts text at its commas and keeps the counts in the order given, duplicates included. Stops with
// false at the first count below 1 or above the machine's cores; the counts before it are then
// already in the list.
bool ParseCores(const std::string& text, std::vector<unsigned>* cores)
{
    cores->clear();
    std::size_t start = 0;
    // With <=, the empty piece after a trailing comma gets its own pass, where atoi gives 0 and
    // the list is refused; an empty text fails the same way. For "1,4" the pieces start at 0 and
    // 2, then start becomes 4, past the size of 3, and the loop ends.
    while (start <= text.size()) {
        // The last piece has no comma after it, so find gives npos. Without the min, end + 1 would
        // wrap to 0 and the loop would begin again.
        const std::size_t end = std::min(text.find(',', start), text.size());
        const int count = std::atoi(text.substr(start, end - start).c_str());
        if (count < 1 || unsigned(count) > MachineCores()) {
            return false;
        }
        cores->push_back(unsigned(count));
        start = end + 1;
    }
    return true;
}

}  // namespace

int ParseOptions(int argc, char** argv, BenchOptions* options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        const bool hasValue = i + 1 < argc;
        const std::string value = hasValue ? argv[i + 1] : "";
        if (name == "--help") {
            PrintHelp();
            return 1;
        }
        if (name == "--show") {
            options->failOnGoals = false;
            continue;
        }
        // The nested conditional yields the chosen flag itself, not a copy, so the assignment
        // clears it in options.
        if (name == "--no-plots" || name == "--no-worst-case" || name == "--no-stun") {
            (name == "--no-plots"        ? options->plots
             : name == "--no-worst-case" ? options->worstCase
                                         : options->stun) = false;
            continue;
        }
        // False from the start when the name is the last argument. The branches below can only
        // keep or lower it, so a missing value, one out of range and an unknown name all end in
        // the same message.
        bool valid = hasValue;
        if (name == "--server" || name == "--data" || name == "--pictures") {
            (name == "--server" ? options->server
             : name == "--data" ? options->dataDir
                                : options->picturesDir) = value;
        } else if (name == "--rounds") {
            options->rounds = std::atoi(value.c_str());
            valid = valid && options->rounds >= 1 && options->rounds <= 50;
        } else if (name == "--seconds") {
            options->seconds = std::atof(value.c_str());
            valid = valid && options->seconds >= 0.1 && options->seconds <= 5;
        } else if (name == "--senders") {
            // A negative number wraps to a huge unsigned one and fails the upper bound: -1 becomes
            // 4294967295.
            options->senders = unsigned(std::atoi(value.c_str()));
            valid = valid && options->senders >= 1 && options->senders <= 64;
        } else if (name == "--sources") {
            options->sources = unsigned(std::atoi(value.c_str()));
            valid = valid && options->sources >= 1 && options->sources <= kMaxSources;
        } else if (name == "--raises") {
            options->maxRaises = unsigned(std::atoi(value.c_str()));
            // 0 raises is a valid choice, and atoi also gives 0 for text without a number, so the
            // digits are checked separately.
            valid = valid && !value.empty() &&
                    value.find_first_not_of("0123456789") == std::string::npos &&
                    options->maxRaises <= 4;
        } else if (name == "--first-core") {
            options->firstCore = unsigned(std::atoi(value.c_str()));
            valid = valid && !value.empty() &&
                    value.find_first_not_of("0123456789") == std::string::npos &&
                    options->firstCore < MachineCores();
        } else if (name == "--cores") {
            valid = valid && ParseCores(value, &options->cores);
        } else {
            valid = false;
        }
        if (!valid) {
            std::fprintf(stderr, "natwick-bench: bad option '%s'; see --help\n", name.c_str());
            return 2;
        }
        // Steps over the value just used; the flags above continue before this, as they have none.
        ++i;
    }
    if (options->cores.empty()) {
        const unsigned half = std::max(1u, MachineCores() / 2);
        // The strict < keeps half from being listed twice: 8 cores give 1, 2 and then 4 from the
        // line after the loop, 12 cores give 1, 2, 4, 6. A single core gives only 1.
        for (unsigned count = 1; count < half; count *= 2) {
            options->cores.push_back(count);
        }
        options->cores.push_back(half);
    }
    return 0;
}
