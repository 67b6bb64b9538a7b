// pavrin: the desktop application.
#include "main/startup.h"

int main(int argc, char** argv) {
  return pavrin::run_app(argc, argv);
}
