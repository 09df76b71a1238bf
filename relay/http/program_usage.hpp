#pragma once

// What tessaron-relay prints for --help, and with any other argument, which
// it refuses before the settings are read: reading them may already load env
// files, and serving creates the database folder.

#include <string>

namespace tessaron::relay::http {

std::string relay_program_usage();

}  // namespace tessaron::relay::http
