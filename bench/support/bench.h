// What every benchmark shares: "--quick" as the first argument selects a tiny workload, which shows
// that the benchmark still works but measures nothing, so its goals are not judged. The output
// starts with the benchmark's name; a goal prints as MET or MISSED. A benchmark exits non-zero
// only when it could not do its work: a missed goal is a result. bench.mjs is the same for the
// Node benchmarks.
#pragma once

#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

struct Run {
    bool quick = false;
    std::vector<std::string> args;  // what follows the program's name and "--quick"

    // The argument at `index` as a number; `fallback` when there is none.
    double number(std::size_t index, double fallback) const {
        return index < args.size() ? std::atof(args[index].c_str()) : fallback;
    }
    // The value after "--name"; `fallback` when the option is not given.
    std::string option(std::string_view name, std::string fallback) const {
        for (std::size_t i = 0; i + 1 < args.size(); ++i) {
            if (args[i].size() == name.size() + 2 && args[i].starts_with("--") &&
                args[i].substr(2) == name) {
                return args[i + 1];
            }
        }
        return fallback;
    }
    // `full` for a measurement, `tiny` for the quick form.
    template <typename T>
    T pick(T full, T tiny) const {
        return quick ? tiny : full;
    }
    // "MET" or "MISSED"; in the quick form the figures measure nothing, so nothing is judged.
    const char* verdict(bool met) const {
        if (quick) return "not judged (quick run)";
        return met ? "MET" : "MISSED";
    }
};

// The cores this process was started on (its affinity, as taskset sets it), in order: a benchmark
// keeps to them, so that one started on cores 6 and 7 does not move onto cores 0 and 1.
inline std::vector<int> startingCores() {
    std::vector<int> cores;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return cores;
    for (int core = 0; core < CPU_SETSIZE; ++core) {
        if (CPU_ISSET(core, &set)) cores.push_back(core);
    }
    return cores;
}

// Puts this process on `cores`; the threads it starts afterwards inherit them.
inline bool pinTo(const std::vector<int>& cores) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const int core : cores) CPU_SET(core, &set);
    if (sched_setaffinity(0, sizeof set, &set) == 0) return true;
    std::perror("sched_setaffinity");
    return false;
}

// "0,1,2" for a list of cores, as taskset -c takes it.
inline std::string coreList(const std::vector<int>& cores) {
    std::string text;
    for (const int core : cores) text += (text.empty() ? "" : ",") + std::to_string(core);
    return text;
}

inline Run begin(std::string_view name, int argc, char** argv) {
    Run run;
    int first = 1;
    if (argc > 1 && std::string_view(argv[1]) == "--quick") {
        run.quick = true;
        first = 2;
    }
    for (int i = first; i < argc; ++i) run.args.emplace_back(argv[i]);
    std::printf("%.*s%s\n", static_cast<int>(name.size()), name.data(),
                run.quick ? " (quick run: a tiny workload to show that it works; its figures "
                            "measure nothing and goals are not judged)"
                          : "");
    std::fflush(stdout);
    return run;
}

}  // namespace bench
