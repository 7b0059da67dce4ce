// Entry point of the node program.
#include <cstring>
#include <iostream>

#include "node/util/version.hpp"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::cout << merva::full_app_version << "\n";
      return 0;
    }
  }
  std::cerr << "must specify a command\n";
  return 1;
}
