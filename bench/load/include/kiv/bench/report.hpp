#pragma once

// The figures of a load run: each printed as a plain line "name: value
// unit" when measured, and at the end one Markdown table that sets every
// hub figure beside its same-run baseline and its target.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::bench {

// Nearest-rank percentile (p in 0..100) of the values; 0 for none.
double percentile(std::vector<double> values, double p);

enum class Goal { at_most, at_least };

struct Row {
    std::string scenario;  // "1 idle"
    std::string measure;   // "RSS per PC"
    double hub = 0;
    std::string unit;
    std::optional<double> baseline;  // same unit
    std::string baseline_name;
    // The target on the hub figure, or on the ratio when on_ratio is set.
    std::optional<double> target;
    Goal goal = Goal::at_most;
    bool on_ratio = false;
    std::string note;
};

// hub / baseline; none without a baseline or for a zero one.
std::optional<double> ratio(const Row& row);
// None when the row has no target or its ratio is missing.
std::optional<bool> met(const Row& row);

// The two programs every scenario runs on, as rows name them.
inline constexpr std::string_view kiv_hub_program = "kiv-hub";
inline constexpr std::string_view embedded_hub_program = "embedded hub";

// A row's scenario for one program: "1 kiv-hub, 2000 PCs idle".
std::string program_scenario(int number, std::string_view program, std::string_view what);

// Adds to each embedded hub row's note kiv-hub's figure of the same
// scenario and measure, when the run has it: "kiv-hub 40 ms, its ratio 2×".
void note_kiv_hub_figures(std::vector<Row>& rows);

// Orders the rows by their scenario's number, keeping the order of the rows
// of one scenario (kiv-hub's before the embedded hub's).
void sort_by_scenario(std::vector<Row>& rows);

// Milliseconds of CPU per megabyte (10^6 bytes) passed; none for no bytes.
std::optional<double> cpu_ms_per_mb(double cpu_seconds, std::uint64_t bytes);

class Report {
public:
    explicit Report(std::ostream& out) : out_(out) {}
    // Prints "name: value unit" at once.
    void line(const std::string& name, double value, const std::string& unit);
    void add(Row row);
    void markdown(std::ostream& out) const;
    const std::vector<Row>& rows() const { return rows_; }
    void note_kiv_hub_figures() { bench::note_kiv_hub_figures(rows_); }
    void sort_by_scenario() { bench::sort_by_scenario(rows_); }

private:
    std::ostream& out_;
    std::vector<Row> rows_;
};

// Fixed decimals chosen by size: 1234 -> "1234", 12.34 -> "12.3", 0.1234 -> "0.123".
std::string figure_text(double value);

// A ratio with its sign, two decimals from 1 to 10 so that one just above
// its target does not print as the target: 1.23 -> "1.23×", 4 -> "4×",
// 0.5 -> "0.500×".
std::string ratio_text(double value);

}  // namespace kiv::bench
