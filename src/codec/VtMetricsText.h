#pragma once
// The Prometheus text exposition format (version 0.0.4): families of samples,
// each family with its HELP and TYPE lines, label values escaped.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace vt {

inline constexpr std::string_view VtMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

class TVtMetricsText {
public:
    using TLabels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

    // Starts a family: `type` is "counter", "gauge" or "untyped". The samples
    // that follow belong to it until the next family.
    void Family(std::string_view name, std::string_view type, std::string_view help);
    void Sample(std::string_view name, TLabels labels, double value);
    void Sample(std::string_view name, TLabels labels, uint64_t value);
    void Sample(std::string_view name, TLabels labels, int64_t value);
    // One family of one sample without labels.
    void Single(std::string_view name, std::string_view type, std::string_view help, double value);

    const std::string& Text() const { return FText; }

private:
    void Head(std::string_view name, TLabels labels);
    std::string FText;
};

}  // namespace vt
