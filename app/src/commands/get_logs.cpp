#include "commands/get_logs.h"
#include "commands/command_table.h"

#include <cstdlib>

#include "macos/network.h"
#include "macos/network_text.h"
#include "pavrin/utf8.h"
#include "store/read_file.h"

namespace pavrin {
namespace {

// Compact JSON in record order: the connection without the derived "protected".
std::string conn_record_text(const ConnectionState& c) {
  using Ordered = nlohmann::ordered_json;
  Ordered exit = nullptr;
  if (c.exit) {
    exit = Ordered{{"ip", c.exit->ip},
                   {"country_code", c.exit->country_code},
                   {"city", c.exit->city},
                   {"lat", c.exit->lat},
                   {"lon", c.exit->lon}};
  }
  Ordered proxy = nullptr;
  if (c.proxy) {
    proxy = Ordered{{"kind", c.proxy->kind},
                    {"addr", c.proxy->addr ? Ordered(*c.proxy->addr) : Ordered(nullptr)}};
  }
  const Ordered record = {
      {"status", conn_status_text(c.status)},
      {"server_id", c.server_id ? Ordered(*c.server_id) : Ordered(nullptr)},
      {"since", c.since ? Ordered(*c.since) : Ordered(nullptr)},
      {"exit", std::move(exit)},
      {"error", c.error ? Ordered(*c.error) : Ordered(nullptr)},
      {"proxy", std::move(proxy)},
      {"server_down", c.server_down},
      {"blocked", c.blocked},
  };
  return record.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::vector<std::string> log_lines(AppState& state) {
  if (auto path = state.log->path()) {
    auto text = read_file(*path);
    if (text && is_valid_utf8(*text)) return last_lines(*text, kLogLinesShown);
  }
  return state.log->lines();
}

// Another edition's service log: "$ProgramFiles/Pavrin\Service\service.log", or that one
// component relative to the working folder. A normal Mac has none.
void append_service_log(std::vector<std::string>& out) {
  constexpr std::string_view kComponent = "Pavrin\\Service\\service.log";
  std::filesystem::path path(kComponent);
  if (const char* base = std::getenv("ProgramFiles"); base != nullptr && is_valid_utf8(base)) {
    path = std::filesystem::path(base) / kComponent;
  }
  auto text = read_file(path);
  if (!text || !is_valid_utf8(*text)) {
    out.emplace_back("service log: none");
    return;
  }
  out.emplace_back("--- service log ---");
  for (const std::string& line : last_lines(*text, kServiceLogLinesShown)) {
    out.push_back(strip_escape_sequences(line));
  }
}

}  // namespace

std::vector<std::string> last_lines(std::string_view text, std::size_t keep) {
  std::vector<std::string> lines;
  for_each_line(text, [&](std::string_view line) { lines.emplace_back(line); });
  if (lines.size() > keep) lines.erase(lines.begin(), lines.end() - static_cast<long>(keep));
  return lines;
}

std::string strip_escape_sequences(std::string_view line) {
  std::string out;
  bool in_escape = false;
  for (char c : line) {
    if (in_escape) {
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) in_escape = false;
      continue;
    }
    if (c == '\x1b') {
      in_escape = true;
      continue;
    }
    out += c;
  }
  return out;
}

std::string app_routing_line(const Json& app_routes) {
  std::string enabled = "null";
  std::string mode = "null";
  std::size_t entries = 0;
  if (app_routes.is_object()) {
    const auto dump = [&](const char* key) {
      const auto it = app_routes.find(key);
      return it == app_routes.end() ? std::string("null")
                                    : it->dump(-1, ' ', false, Json::error_handler_t::replace);
    };
    enabled = dump("enabled");
    mode = dump("mode");
    const auto it = app_routes.find("entries");
    if (it != app_routes.end() && it->is_array()) entries = it->size();
  }
  return "app routing: enabled=" + enabled + " mode=" + mode +
         " entries=" + std::to_string(entries) + " (TUN only; saved settings apply on reconnect)";
}

Json get_logs(App app) {
  AppState& state = app.state();
  std::vector<std::string> out = log_lines(state);

  Settings settings;
  std::string conn_text;
  std::string service_text;
  {
    auto inner = state.inner.lock();
    settings = copy_settings(inner->settings);
    conn_text = conn_record_text(inner->conn);
    service_text = inner->service.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  const auto flag = [](bool b) { return b ? "true" : "false"; };
  out.emplace_back("");
  out.emplace_back("--- diagnostics ---");
  out.push_back("Pavrin " + state.version + " | mode " + settings.mode + " | kill switch " +
                flag(settings.kill_switch) + " | auto failover " + flag(settings.auto_failover));
  out.push_back("windows: " + os_description(state.system_root));
  out.push_back("antivirus: " + std::string(kAntivirusText));
  out.push_back("connection: " + conn_text);
  out.push_back("service: " + service_text);
  out.push_back(app_routing_line(settings.app_routes));
  for (const Service& service : snapshot_system_proxy(state.system_root).services) {
    out.push_back("macOS network service " + service.name + ": " +
                  describe_proxy(service).value_or("proxy off"));
  }
  append_service_log(out);

  Json lines = Json::array();
  for (std::string& line : out) lines.push_back(utf8_lossy(line));
  return lines;
}

}  // namespace pavrin

namespace pavrin::command {
namespace {
void run_get_logs(App app, shell::CommandCall& call) {
  call.reply.resolve(pavrin::get_logs(app));
}
}  // namespace
const CommandInfo get_logs = at_once_command("get_logs", run_get_logs);
}  // namespace pavrin::command
