// Prints what the model of the settings rules makes of a settings file, with
// ResbindLocation set as the golden files set it: for `make golden`, to
// review beside a new input before its expected file is written by hand.
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "harness/settings_model.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: golden_print INPUT.ini\n";
    return 2;
  }
  std::ifstream file(argv[1], std::ios::binary);
  if (!file) {
    std::cerr << "golden_print: cannot read " << argv[1] << "\n";
    return 1;
  }
  const std::string input(std::istreambuf_iterator<char>(file), {});
  std::cout << model::with_value(input, "Options", "ResbindLocation", "/opt/kylix3/bin/resbind");
  return 0;
}
