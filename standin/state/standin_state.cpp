#include "standin_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

void append_line(std::string_view program, std::string_view file, std::string_view line) {
  const auto dir = state_dir(program);
  if (!dir) return;
  ::mkdir(dir->c_str(), 0755);
  const std::string path = *dir + "/" + std::string(file);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string text = std::string(line) + "\n";
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

}  // namespace standin

namespace standin {

std::vector<std::string> kept_environment() {
  std::vector<std::string> out;
  for (const char* name :
       {"PAVRIN_STANDIN_STATE", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) out.push_back(std::string(name) + "=" + value);
  }
  return out;
}

}  // namespace standin
