// The player identity as the interface's identity query receives it.
#pragma once

#include <string>

#include "config/records.hpp"

namespace dl::records {

// Appends {"name":...,"realm":... or null,"guid":...} to out. Cannot fail.
void write_identity_json(std::string& out, const config::Identity& identity);

}  // namespace dl::records
