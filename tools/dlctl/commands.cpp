#include "tools/dlctl/commands.hpp"

namespace dlctl {

void register_commands(CommandTable& commands) { (void)commands; }

}  // namespace dlctl
