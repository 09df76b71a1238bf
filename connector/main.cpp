/*
 * Passes the arguments after the program name to the connector and exits with its result.
 */
#include <iostream>
#include <string>
#include <vector>

#include "connector/connector_cli.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return tessaron::connector::run_connector(args, std::cout, std::cerr);
}
