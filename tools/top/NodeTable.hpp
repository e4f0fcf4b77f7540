#pragma once

#include <string>
#include <vector>

#include "NodeFigures.hpp"

namespace kelno_top {

// The table kelno_top shows, one row per node in the order given, columns
// padded to their widest cell; each line without a line break. A node that
// sent nothing yet, or whose document is overdue, says so in its STATE cell.
std::vector<std::string> node_table(const std::vector<NodeFigures>& nodes, Clock::time_point now);

}  // namespace kelno_top
