#include "start_at_login.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

#include "pavrin/fd_io.h"
#include "pavrin/unique_fd.h"

namespace pavrin::shell::gtk {
namespace fs = std::filesystem;

Result<std::string> exec_argument(std::string_view arg) {
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  bool quote = arg.empty();
  for (const char c : arg) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return unexpected("start at login: the program path holds a control character");
    }
    if (kReserved.find(c) != std::string_view::npos) quote = true;
  }
  std::string out;
  if (quote) out += '"';
  for (const char c : arg) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    if (c == '%') out += '%';  // a literal percent sign, not a field code
    out += c;
  }
  if (quote) out += '"';
  // The Exec value is itself a string value, in which a backslash is written twice.
  std::string escaped;
  for (const char c : out) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

StartAtLogin::StartAtLogin(fs::path entry, std::string name, fs::path program,
                           std::vector<std::string> args)
    : entry_(std::move(entry)),
      name_(std::move(name)),
      program_(std::move(program)),
      args_(std::move(args)) {}

Result<std::string> StartAtLogin::entry_text() const {
  auto exec = exec_argument(program_.string());
  if (!exec) return unexpected(exec.error());
  std::string line = *exec;
  for (const std::string& a : args_) {
    auto q = exec_argument(a);
    if (!q) return unexpected(q.error());
    line += ' ' + *q;
  }
  for (const char c : name_) {
    if (static_cast<unsigned char>(c) < 0x20) return unexpected("start at login: bad name");
  }
  return "[Desktop Entry]\nType=Application\nName=" + name_ + "\nExec=" + line +
         "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

Status StartAtLogin::enable() const {
  auto text = entry_text();
  if (!text) return unexpected(text.error());
  std::error_code ec;
  fs::create_directories(entry_.parent_path(), ec);
  if (ec) return unexpected("start at login: " + ec.message());
  // Written beside the entry and moved over it, so a session never reads half an entry.
  const fs::path tmp = entry_.string() + ".tmp";
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) return unexpected(std::string("start at login: ") + std::strerror(errno));
  if (auto written = write_all(fd.get(), *text); !written) {
    fd.reset();
    ::unlink(tmp.c_str());
    return unexpected("start at login: " + written.error());
  }
  const bool synced = ::fsync(fd.get()) == 0;
  const bool closed = fd.close() == 0;
  if (!synced || !closed) {
    ::unlink(tmp.c_str());
    return unexpected(std::string("start at login: ") + std::strerror(errno));
  }
  fs::rename(tmp, entry_, ec);
  if (ec) {
    ::unlink(tmp.c_str());
    return unexpected("start at login: " + ec.message());
  }
  return {};
}

Status StartAtLogin::disable() const {
  std::error_code ec;
  fs::remove(entry_, ec);
  if (ec) return unexpected("start at login: " + ec.message());
  return {};
}

bool StartAtLogin::enabled() const {
  std::error_code ec;
  return fs::is_regular_file(entry_, ec);
}

}  // namespace pavrin::shell::gtk
