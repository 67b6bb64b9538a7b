#include "standin_state.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace standin {

std::optional<std::string> state_dir(std::string_view program) {
  const char* state = std::getenv("PAVRIN_STANDIN_STATE");
  if (state == nullptr || *state == '\0') return std::nullopt;
  return std::string(state) + "/" + std::string(program);
}

std::optional<std::string> read_knob(std::string_view program, std::string_view name) {
  const auto dir = state_dir(program);
  if (!dir) return std::nullopt;
  std::ifstream in(*dir + "/" + std::string(name), std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace standin
