#pragma once
// What every tool's command line shares: "--version", and the exit status of
// a command line the tool cannot use. The option library has an exit code of
// its own for each kind of mistake; a user (and a script) sees one: 2.

#include <CLI/CLI.hpp>
#include <optional>
#include <string>

#ifndef VT_VERSION
#error "VT_VERSION (the project's version) comes from the build"
#endif

namespace vt::tools {

inline constexpr int VtUsageErrorStatus = 2;

// Adds "--version", which prints the tool's name and the project's version.
inline void AddVersionFlag(CLI::App& app) {
    app.set_version_flag("--version", app.get_name() + " " VT_VERSION, "Show the version and exit");
}

// Parses the arguments. nullopt when the tool is to go on; otherwise the
// status to exit with: 0 after --help or --version, VtUsageErrorStatus after
// a usage error (reported on standard error).
inline std::optional<int> ParseCommandLine(CLI::App& app, int argc, char** argv) {
    app.failure_message([](const CLI::App* a, const CLI::Error& e) {
        return a->get_name() + ": " + CLI::FailureMessage::simple(a, e);
    });
    try {
        app.parse(argc, argv);
        return std::nullopt;
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : VtUsageErrorStatus;
    }
}

}  // namespace vt::tools
