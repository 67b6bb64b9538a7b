// pavrin-helper: the privileged tunnel daemon for one user, and the proxy core's watchdog.

#include <string>
#include <vector>

#include "helper_cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return pavrin::helper::run_helper(args);
}
