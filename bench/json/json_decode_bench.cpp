// CPU time of decoding JSON from outside, per MB of text, for the shapes that cost the most: one
// object of very many members (short keys, long keys alike up to their last bytes, one key
// repeated), an array of very many elements, nests as deep as allowed, long texts with escapes;
// and the whole answer to a browser's "commitSchedule" whose program settings hold very many
// members (decoding, checking, sorting and writing the document back).
//
// Goal: every shape decodes at a steady CPU per MB: at the full size no more than 2 times its
// CPU per MB at a quarter of it, and no shape more than 10 times the CPU per MB of the array of
// numbers. Exits with 1 only when a text that must decode does not.
//
// Usage: json_decode_bench [--quick] [MB]     (MB: the full size, 4 unless given)
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "backend/scheduler/schedule_file.h"
#include "backend/scheduler/schedule_json.h"
#include "base/json_decode.h"
#include "base/json_depth.h"
#include "bench/support/bench.h"

namespace {

// A cost that grows with the square of the members would show as 4 x at four times the size.
constexpr double kGrowthGoal = 2;
// Arrays nested as deep as allowed make a container every two bytes, where the array of numbers
// makes one number every seven: several times its cost per MB is their due.
constexpr double kToArrayGoal = 10;

double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// A text of about `bytes`: `open`, then parts made by `part(i)` joined by commas, then `close`.
std::string textOf(std::size_t bytes, const std::string& open,
                   const std::function<std::string(std::size_t)>& part, const std::string& close) {
    std::string text = open;
    for (std::size_t i = 0; text.size() < bytes; ++i) {
        if (i) text += ',';
        text += part(i);
    }
    return text + close;
}

std::string nest(std::size_t levels, const std::string& open, const std::string& close) {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) text += open;
    text += "0";
    for (std::size_t i = 0; i < levels; ++i) text += close;
    return text;
}

struct Shape {
    const char* name;
    std::function<std::string(std::size_t bytes)> make;
    // What is measured: a decode, or a whole commit. False when the text did not go through.
    std::function<bool(const std::string&)> run;
};

bool decodes(const std::string& text) {
    return trevanik::decodeJson(text).ok();
}

// What the scheduler does with a committed document before it writes the file.
bool commits(const std::string& text) {
    auto tree = trevanik::scheduler::parseJsonText(text);
    if (!tree) return false;
    auto written = trevanik::encodeAnyValue(*tree, trevanik::JsonLayout::Indented,
                                            trevanik::scheduler::kMaxScheduleFileBytes);
    return written && trevanik::scheduler::decodeWrittenSchedule(*written).ok();
}

// Every round starts with the memory of the last one given back, as a message after a quiet spell
// finds it: each size then pays for the pages its tree takes afresh. Otherwise the smaller trees
// would be built in memory kept from before, and the larger ones (beyond what the allocator keeps,
// 32 MB a block) would not.
double cpuSecondsOf(const Shape& shape, const std::string& text, bool& failed) {
    malloc_trim(0);
    const double began = cpuSeconds();
    if (!shape.run(text)) failed = true;
    return cpuSeconds() - began;
}

struct PerMb {
    double quarter = 1e300;
    double full = 1e300;
};

// Best of `rounds` CPU seconds per MB for each text. The two sizes take turns, so that a spell of
// a busy machine weighs on both alike; one round of each goes first uncounted.
PerMb cpuPerMb(const Shape& shape, const std::string& quarter, const std::string& full, int rounds,
               bool& failed) {
    cpuSecondsOf(shape, quarter, failed);
    cpuSecondsOf(shape, full, failed);
    PerMb best;
    for (int r = 0; r < rounds; ++r) {
        best.quarter = std::min(best.quarter, cpuSecondsOf(shape, quarter, failed));
        best.full = std::min(best.full, cpuSecondsOf(shape, full, failed));
    }
    best.quarter /= static_cast<double>(quarter.size()) / 1e6;
    best.full /= static_cast<double>(full.size()) / 1e6;
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const bench::Run run = bench::begin("json_decode_bench", argc, argv);
    const double mb = run.pick(run.number(0, 4), 0.05);
    const auto full = static_cast<std::size_t>(mb * 1e6);
    const int rounds = run.pick(5, 1);
    const std::size_t deepest = trevanik::kMaxJsonDepth - 1;  // inside the outer array
    const std::string alike(64, 'k');

    const std::vector<Shape> shapes = {
        {"array of numbers",
         [](std::size_t n) {
             return textOf(
                 n, "[", [](auto i) { return std::to_string(i); }, "]");
         },
         decodes},
        {"object, short keys",
         [](std::size_t n) {
             return textOf(
                 n, "{", [](auto i) { return fmt::format(R"("k{}":{})", i, i); }, "}");
         },
         decodes},
        {"object, long keys alike",
         [&](std::size_t n) {
             return textOf(
                 n, "{", [&](auto i) { return fmt::format(R"("{}{}":0)", alike, i); }, "}");
         },
         decodes},
        {"object, one key repeated",
         [](std::size_t n) {
             return textOf(
                 n, "{", [](auto i) { return fmt::format(R"("k":{})", i); }, "}");
         },
         decodes},
        {"arrays nested deepest",
         [&](std::size_t n) {
             const std::string one = nest(deepest, "[", "]");
             return textOf(
                 n, "[", [&](auto) { return one; }, "]");
         },
         decodes},
        {"objects nested deepest",
         [&](std::size_t n) {
             const std::string one = nest(deepest, R"({"k":)", "}");
             return textOf(
                 n, "[", [&](auto) { return one; }, "]");
         },
         decodes},
        {"long texts with escapes",
         [](std::size_t n) {
             std::string one = "\"";
             while (one.size() < 64 * 1024) one += R"(caf\u00e9 \"quoted\"\n\t)";
             one += '"';
             return textOf(
                 n, "[", [&](auto) { return one; }, "]");
         },
         decodes},
        {"commitSchedule, settings of many members",
         [](std::size_t n) {
             std::string text = textOf(
                 n, R"({"schedule":[{"id":"a","source":{"inputSettings":{)",
                 [](auto i) { return fmt::format(R"("setting{}":{})", i, i); }, "}}}]}");
             return text;
         },
         commits},
    };

    bool failed = false;
    double arrayPerMb = 0;
    std::vector<std::string> missed;
    std::printf("%-42s %14s %14s %7s\n", "shape", "CPU s/MB full", "CPU s/MB 1/4", "ratio");
    for (const Shape& shape : shapes) {
        bool shapeFailed = false;
        const PerMb perMb =
            cpuPerMb(shape, shape.make(full / 4), shape.make(full), rounds, shapeFailed);
        const double atQuarter = perMb.quarter, atFull = perMb.full;
        if (shapeFailed) {
            std::printf("%-42s did not decode\n", shape.name);
            failed = true;
            continue;
        }
        if (arrayPerMb == 0) arrayPerMb = atFull;
        const double growth = atFull / atQuarter;
        const double toArray = atFull / arrayPerMb;
        std::printf("%-42s %14.4f %14.4f %7.2f  (%.1f x the array of numbers)\n", shape.name,
                    atFull, atQuarter, growth, toArray);
        if (growth > kGrowthGoal || toArray > kToArrayGoal) missed.emplace_back(shape.name);
    }
    std::printf(
        "text of %.2f MB; goal: steady CPU per MB (at most %.0f x at a quarter of the "
        "size) and at most %.0f x the array of numbers for every shape: %s\n",
        mb, kGrowthGoal, kToArrayGoal, run.verdict(missed.empty()));
    if (!run.quick) {
        for (const auto& name : missed) std::printf("  missed by: %s\n", name.c_str());
    }
    return failed ? 1 : 0;
}
