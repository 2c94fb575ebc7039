/*
 * Copies the configuration's logging section field by field into the logging library's settings,
 * starts the logger with them, and hands back its deferred log or the failure text.
 */
#include "config/logger.h"

#include <variant>

namespace kovan_gateway::config {

kovan::log::LoggerSettings logger_settings(const Logging& logging) {
  kovan::log::LoggerSettings s;
  s.log_to_console = logging.log_to_console;
  s.log_level_console = logging.log_level_console;
  s.log_to_stderr = logging.log_to_stderr;
  s.log_to_file = logging.log_to_file;
  s.log_file = logging.log_file;
  s.log_level_file = logging.log_level_file;
  s.log_calling_function = logging.log_calling_function;
  return s;
}

kovan::Result<kovan::log::DeferredLog, std::string> init_logger(const Logging& logging) {
  auto result = kovan::log::init_logger(logger_settings(logging));
  // get_if yields null unless the result holds the failure text, so the std::get below runs only
  // when there is none.
  if (auto* failure = std::get_if<std::string>(&result)) return kovan::Err(std::move(*failure));
  return std::get<kovan::log::DeferredLog>(std::move(result));
}

}  // namespace kovan_gateway::config
