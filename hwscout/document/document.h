// The inventory as the <extended_data> document that the agent copies, unchanged,
// into its data document.
#pragma once

#include <string>
#include <string_view>

#include "hwscout/inventory/model.h"

namespace kestrin::hwscout {

// The field name escaped for a double-quoted attribute (&, ", <, >).
std::string escapeFieldName(std::string_view name);

// The whole document, every line ended by a line feed.
std::string RenderDocument(const Inventory& inventory);

}  // namespace kestrin::hwscout
