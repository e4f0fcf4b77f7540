#pragma once

#include <string>

namespace kelno_tools {

// Replaces the file at `path` with `text` so that a reader sees the old
// contents or the new, never a part: written to a hidden file beside it,
// flushed, then renamed over it. False, after saying why on standard error,
// when that fails (the old file then stays as it was).
bool write_file_atomically(const std::string& path, const std::string& text);

}  // namespace kelno_tools
