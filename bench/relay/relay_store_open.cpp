// Runs the store's construction (directories, file, schema, start-up steps)
// on a database file and exits: 0 when it succeeded, 1 with the error.
//
//   relay_store_open <database> [--worm-dir DIR]

#include <cstring>
#include <exception>
#include <iostream>

#include "relay/store/relay_store.hpp"

int main(int argc, char** argv) {
  using tessaron::relay::store::RelayStore;
  using tessaron::relay::store::StoreOptions;
  StoreOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--worm-dir") == 0 && i + 1 < argc) {
      options.worm_dir = argv[++i];
    } else if (options.database_path.empty() && argv[i][0] != '-') {
      options.database_path = argv[i];
    } else {
      options.database_path.clear();
      break;
    }
  }
  if (options.database_path.empty()) {
    std::cerr << "usage: relay_store_open <database> [--worm-dir DIR]\n";
    return 1;
  }
  try {
    RelayStore store(std::move(options));
  } catch (const std::exception& e) {
    std::cerr << "relay_store_open: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
