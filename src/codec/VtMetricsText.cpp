/*
 * Builds Prometheus text exposition output by appending to one string. Family writes the HELP and
 * TYPE lines, each Sample writes one "name{labels} value" line through Head, and Single does both
 * for a value without labels. Callers call Family before the samples of that family. Text returns
 * everything appended so far.
 */
#include "codec/VtMetricsText.h"

#include <charconv>
#include <cmath>

namespace vt {

namespace {

// HELP texts escape backslash and line feed; label values the double quote
// as well.
void AppendEscaped(std::string& out, std::string_view text, bool quote) {
    for (const char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (quote && c == '"') {
            out += "\\\"";
        } else {
            out += c;
        }
    }
}

template <class T>
void AppendNumber(std::string& out, T value) {
    char buf[32];
    // Without a format, to_chars writes the shortest text that reads back to the same value: 0.1
    // gives "0.1" and 1.0 gives "1".
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    // When to_chars fails, the range buf..buf is empty, so nothing is appended rather than partial
    // digits.
    out.append(buf, ec == std::errc() ? end : buf);
}

}  // namespace

void TVtMetricsText::Family(std::string_view name, std::string_view type, std::string_view help) {
    FText += "# HELP ";
    FText += name;
    FText += ' ';
    // Only help is escaped; name and type go in raw, so callers pass valid metric names.
    AppendEscaped(FText, help, false);
    FText += "\n# TYPE ";
    FText += name;
    FText += ' ';
    FText += type;
    FText += '\n';
}

void TVtMetricsText::Head(std::string_view name, TLabels labels) {
    FText += name;
    // Without labels this writes just "name "; with {{"a","x"}} it writes name{a="x"} followed by
    // a space.
    if (labels.size() > 0) {
        FText += '{';
        bool first = true;
        for (const auto& [label, value] : labels) {
            if (!first) FText += ',';
            first = false;
            FText += label;
            FText += "=\"";
            AppendEscaped(FText, value, true);
            FText += '"';
        }
        FText += '}';
    }
    FText += ' ';
}

void TVtMetricsText::Sample(std::string_view name, TLabels labels, double value) {
    Head(name, labels);
    // Non-finite values are spelled NaN, +Inf and -Inf here instead of going through to_chars.
    if (std::isnan(value)) {
        FText += "NaN";
    } else if (std::isinf(value)) {
        FText += value > 0 ? "+Inf" : "-Inf";
    } else {
        AppendNumber(FText, value);
    }
    FText += '\n';
}

void TVtMetricsText::Sample(std::string_view name, TLabels labels, uint64_t value) {
    Head(name, labels);
    AppendNumber(FText, value);
    FText += '\n';
}

void TVtMetricsText::Sample(std::string_view name, TLabels labels, int64_t value) {
    Head(name, labels);
    AppendNumber(FText, value);
    FText += '\n';
}

void TVtMetricsText::Single(std::string_view name, std::string_view type, std::string_view help, double value) {
    Family(name, type, help);
    // {} is an empty label list, so Head writes the bare name.
    Sample(name, {}, value);
}

}  // namespace vt
