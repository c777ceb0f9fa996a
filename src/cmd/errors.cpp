/*
 * Shared error values, each built once on first call and then returned on every call, and a check
 * that --workers can be read and is at least 1.
 */
#include "cmd/actions.hpp"

namespace kavrel::cmd {

Error ErrExpectedCommand() {
  static const Error err = NewError("expected a command");
  return err;
}

Error ErrNoRepositoriesFound() {
  static const Error err = NewError("no repositories found");
  return err;
}

Error checkWorkers(const Command& cmd) {
  auto workers = cmd.GetInt("workers");
  if (!workers) return workers.error();
  if (*workers < 1) return NewError("--workers must be at least 1");
  return {};
}

}  // namespace kavrel::cmd
