// The settings record, read once from "config.json" in the working directory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tarnwick {

/// The server's settings. Field order matters: it is the order of the array
/// form of the settings file, which ends with showLastModified; the settings
/// after it are taken by name only.
struct Config {
    std::string basePath;                        ///< the served folder, as written
    std::string bindAddress = "127.0.0.1:8080";  ///< listen address, parsed at start-up
    bool debug = false;                          ///< enables the test routes
    bool shortSizeUnits = false;                 ///< one-letter size suffixes in listings
    std::uint8_t showServerSignature = 0;        ///< 0 none, 1 name, 2+ name and version
    bool showLastModified = false;               ///< real modification times in listings
    bool proxyProtocol = false;                  ///< every connection starts with a PROXY header
    bool standardHttp = false;                   ///< HEAD, types, validators and ranges
    /// bindAddress was in the file rather than taken by default.
    bool bindAddressGiven = false;
};

/// The fixed first part of the report line when the settings cannot be loaded.
inline constexpr std::string_view config_failure_message =
    "Missing or invalid \"config.json\". Must be in current directory and contain valid JSON "
    "with a \"basePath\" parameter.";

/// Parses the content of a settings file. The error is the cause description
/// ("missing field `basePath` at line 1 column 2", ...).
Result<Config, std::string> parse_config(std::string_view content);

/// Reads and parses the settings file at `path`.
Result<Config, std::string> load_config_file(const char* path);

/// The process-wide settings. The first call loads "config.json" from the
/// working directory (concurrent first callers wait for it); a failure writes
/// the report line to standard error and ends the process.
const Config& config();

}  // namespace tarnwick
