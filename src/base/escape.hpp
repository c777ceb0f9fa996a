#pragma once
// Text that came from the upstream (paths, names, tags, error bodies) made
// safe to print and log: no control character reaches a terminal or splits a
// log record. Cannot fail.

#include <string>
#include <string_view>

namespace kavrel {

// s with every C0 control, DEL and C1 control escaped ("\n", "\t", "\r",
// "\x1b", "\u009b"), and every byte that is not part of valid UTF-8 written
// as "\xNN". Printable text, including other UTF-8, stays as it is.
std::string EscapeControls(std::string_view s);

// As EscapeControls, but line breaks stay, each followed by a tab: for log
// records, which may span lines on purpose, so that no text inside one can
// start a line that passes for a record of its own.
std::string EscapeControlsKeepingLines(std::string_view s);

}  // namespace kavrel
