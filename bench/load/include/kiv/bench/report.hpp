#pragma once

// The figures of a load run: each printed as a plain line "name: value
// unit" when measured, and at the end one Markdown table that sets every
// hub figure beside its same-run baseline and its target.

#include <optional>
#include <ostream>
#include <string>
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

class Report {
public:
    explicit Report(std::ostream& out) : out_(out) {}
    // Prints "name: value unit" at once.
    void line(const std::string& name, double value, const std::string& unit);
    void add(Row row);
    void markdown(std::ostream& out) const;
    const std::vector<Row>& rows() const { return rows_; }

private:
    std::ostream& out_;
    std::vector<Row> rows_;
};

// Fixed decimals chosen by size: 1234 -> "1234", 12.34 -> "12.3", 0.1234 -> "0.123".
std::string figure_text(double value);

}  // namespace kiv::bench
