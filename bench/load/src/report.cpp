/*
 * Turns measured numbers into the benchmark's output: single `name: value unit` lines while it
 * runs, and a markdown table of the collected rows. A Row holds the hub's figure with an optional
 * baseline and target; ratio() and met() derive the other columns when the table is written, and a
 * value that does not exist travels as nullopt and prints as a dash. note_kiv_hub_figures finds
 * pairs of rows by the text that program_scenario builds, so both must keep the same form.
 */
#include "kiv/bench/report.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kiv::bench {

// Nearest-rank percentile on its own copy: the result is a measured value, not an interpolated
// one. Of 10 values, p50 takes rank 5 and p99 takes ceil(9.9) = 10, the largest. An empty list
// gives 0.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const double rank = std::ceil(p / 100.0 * static_cast<double>(values.size()));
    // The lower clamp is for p = 0, whose rank 0 would otherwise become an index below zero.
    const auto index = static_cast<std::size_t>(std::clamp(rank, 1.0, static_cast<double>(values.size()))) - 1;
    return values[index];
}

std::optional<double> ratio(const Row& row) {
    if (!row.baseline || *row.baseline == 0) return std::nullopt;
    return row.hub / *row.baseline;
}

std::optional<bool> met(const Row& row) {
    if (!row.target) return std::nullopt;
    std::optional<double> value = row.hub;
    // A ratio target without a usable baseline has no verdict rather than a failed one. Hub 12
    // against baseline 10 gives 1.2, which meets at_most 1.3; a value equal to the target meets it
    // too.
    if (row.on_ratio) value = ratio(row);
    if (!value) return std::nullopt;
    return row.goal == Goal::at_most ? *value <= *row.target : *value >= *row.target;
}

// Prints 250.7 as 251, 3.14 as 3.1 and 0.0456 as 0.046; whole numbers get no decimals at any size.
std::string figure_text(double value) {
    char text[64];
    const double size = std::fabs(value);
    if (size >= 100 || value == std::floor(value)) {
        std::snprintf(text, sizeof text, "%.0f", value);
    } else if (size >= 1) {
        std::snprintf(text, sizeof text, "%.1f", value);
    } else {
        std::snprintf(text, sizeof text, "%.3f", value);
    }
    return text;
}

std::string program_scenario(int number, std::string_view program, std::string_view what) {
    return std::to_string(number) + " " + std::string(program) + ", " + std::string(what);
}

void note_kiv_hub_figures(std::vector<Row>& rows) {
    // The space before and the comma after make the search hit the program's whole name where
    // program_scenario put it.
    const std::string embedded = " " + std::string(embedded_hub_program) + ", ";
    const std::string kiv_hub = " " + std::string(kiv_hub_program) + ", ";
    for (auto& row : rows) {
        const auto at = row.scenario.find(embedded);
        if (at == std::string::npos) continue;
        auto twin_name = row.scenario;
        twin_name.replace(at, embedded.size(), kiv_hub);
        const auto twin = std::find_if(rows.begin(), rows.end(), [&](const Row& other) {
            return other.scenario == twin_name && other.measure == row.measure && other.unit == row.unit;
        });
        // A row from a failed scenario has no measured figure, and note_failure starts its note
        // with these words.
        if (twin == rows.end() || twin->note.starts_with("did not run")) continue;
        std::string text = std::string(kiv_hub_program) + " " + figure_text(twin->hub) + " " + twin->unit;
        if (auto r = ratio(*twin)) text += ", its ratio " + ratio_text(*r);
        row.note = row.note.empty() ? text : row.note + "; " + text;
    }
}

// Compares the leading number, as text order would put scenario 10 before 2. The stable sort keeps
// the rows of one scenario in the order they were added.
void sort_by_scenario(std::vector<Row>& rows) {
    auto number = [](const Row& row) {
        int n = 0;
        for (const char c : row.scenario) {
            if (c < '0' || c > '9') break;
            n = n * 10 + (c - '0');
        }
        return n;
    };
    std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) { return number(a) < number(b); });
}

std::optional<double> cpu_ms_per_mb(double cpu_seconds, std::uint64_t bytes) {
    // Without bytes there is no rate. Otherwise 0.5 s of CPU for 100,000,000 bytes gives 500 / 100
    // = 5 ms per MB.
    if (bytes == 0) return std::nullopt;
    return cpu_seconds * 1000.0 / (static_cast<double>(bytes) / 1e6);
}

std::string ratio_text(double value) {
    const double size = std::fabs(value);
    // Ratios from 1 up to 10 get two decimals, so 1.34 does not read as 1.3 beside a target of 1.3
    // that it misses.
    if (value == std::floor(value) || size < 1 || size >= 10) return figure_text(value) + "×";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f×", value);
    return text;
}

void Report::line(const std::string& name, double value, const std::string& unit) {
    // std::endl flushes, so a figure is out as soon as it is measured, even if a later step ends
    // the run.
    out_ << name << ": " << figure_text(value) << ' ' << unit << std::endl;
}

void Report::add(Row row) { rows_.push_back(std::move(row)); }

void Report::markdown(std::ostream& out) const {
    out << "| # | measure | hub | baseline (same run) | ratio | target | met |\n";
    out << "|---|---|---|---|---|---|---|\n";
    for (const auto& row : rows_) {
        out << "| " << row.scenario << " | " << row.measure << " | " << figure_text(row.hub) << ' ' << row.unit
            << " | ";
        if (row.baseline) out << figure_text(*row.baseline) << ' ' << row.unit << " (" << row.baseline_name << ")";
        else out << "–";
        out << " | ";
        if (auto r = ratio(row)) out << ratio_text(*r);
        else out << "–";
        out << " | ";
        if (row.target) {
            // A target on the ratio prints as a factor, an absolute one with the row's unit.
            out << (row.goal == Goal::at_most ? "≤ " : "≥ ")
                << (row.on_ratio ? ratio_text(*row.target) : figure_text(*row.target) + " " + row.unit);
        } else {
            out << "–";
        }
        out << " | ";
        if (auto m = met(row)) out << (*m ? "yes" : "**no**");
        else out << "–";
        if (!row.note.empty()) out << " (" << row.note << ")";
        out << " |\n";
    }
}

}  // namespace kiv::bench
