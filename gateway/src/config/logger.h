// Starts the process logger from the configuration's `logger` section. Called
// once by the entry, on the main thread, before any other thread exists.
#pragma once

#include <string>

#include "config/config.h"
#include "util/log.h"
#include "util/result.h"

namespace kovan_gateway::config {

kovan::log::LoggerSettings logger_settings(const Logging& logging);

// Installs the logger; returns the messages its set-up held for the log, or
// the text to print when the log file cannot be opened.
kovan::Result<kovan::log::DeferredLog, std::string> init_logger(const Logging& logging);

}  // namespace kovan_gateway::config
