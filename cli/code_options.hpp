// Command-line options of the command's work on codes: code formats of inputs and outputs, the
// coefficient export, the trace dump, and the compare subcommand.
#pragma once

#include <CLI/CLI.hpp>

#include "cli/code_commands.hpp"
#include "cli/commands.hpp"

namespace brovatil::cli {

// Adds --numerator-codes, --signal-codes, --zi-codes, --output-codes and --write-coefficients, and
// for filter --zf-codes, for trace --dump and --samples. (The state history of trace streams to its
// file as values.)
void addCodeOptions(CLI::App& command, FilterOptions& options, bool trace);

// Adds the compare subcommand.
CLI::App* addCompareCommand(CLI::App& app, CompareOptions& options);

// Whether `path` ends in an extension of a code file (.hex, .mem, .bin, .coe, .mif, .c, .h).
bool isCodeFileName(const std::string& path);

}  // namespace brovatil::cli
