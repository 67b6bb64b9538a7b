#include "state/snapshot.h"

#include "pavrin/utf8.h"
#include "state/server_choice.h"

namespace pavrin {
namespace {

Json optional_text(const std::optional<std::string>& s) {
  return s ? Json(*s) : Json(nullptr);
}

Json sub_json(const Subscription& sub) {
  const SubInfo& i = sub.info;
  Json info = {
      {"announce", optional_text(i.announce)},
      {"download", i.download},
      {"expire", i.expire ? Json(*i.expire) : Json(nullptr)},
      {"support_url", optional_text(i.support_url)},
      {"title", i.title},
      {"total", i.total},
      {"update_interval_h", i.update_interval_h},
      {"updated_at", i.updated_at},
      {"upload", i.upload},
      {"web_page_url", optional_text(i.web_page_url)},
  };
  Json servers = Json::array();
  for (const Server& s : sub.servers) {
    servers.push_back({
        {"country", s.country},
        {"exit_country", optional_text(s.exit_country)},
        {"id", s.id},
        {"lte", s.lte},
        {"name", s.name},
        {"protocol", s.protocol},
        {"remark", s.remark},
    });
  }
  return {{"info", std::move(info)},
          {"servers", std::move(servers)},
          {"url_masked", mask_subscription_url(sub.url)}};
}

// Byte offsets of the code points of valid UTF-8 text.
std::vector<std::size_t> char_starts(std::string_view s) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  return starts;
}

}  // namespace

Json conn_json(const ConnectionState& c, const std::optional<CorePorts>& ports) {
  // The ports the running core listens on: a taken settings port moves the core elsewhere.
  Json local = nullptr;
  if (ports && c.status == ConnStatus::on) local = {{"http", ports->http}, {"socks", ports->socks}};
  return {
      {"blocked", c.blocked},
      {"error", optional_text(c.error)},
      {"exit", geo_info_to_json(c.exit)},
      {"ports", std::move(local)},
      {"protected", is_protected(c)},
      {"proxy", proxy_info_to_json(c.proxy)},
      {"server_down", c.server_down},
      {"server_id", optional_text(c.server_id)},
      {"since", c.since ? Json(*c.since) : Json(nullptr)},
      {"status", conn_status_text(c.status)},
  };
}

std::string mask_subscription_url(std::string_view url) {
  const std::size_t slash = url.rfind('/');
  if (slash == std::string_view::npos) return std::string(url);
  const std::string_view tail = url.substr(slash + 1);
  const std::vector<std::size_t> starts = char_starts(tail);
  if (starts.size() < 9) return std::string(url);
  const std::string_view head4 = tail.substr(0, starts[4]);
  const std::string_view last4 = tail.substr(starts[starts.size() - 4]);
  std::string out(url.substr(0, slash));
  out += '/';
  out += head4;
  for (int i = 0; i < 6; ++i) out += "\u2022";
  out += last4;
  return out;
}

Json unstable_servers(const LatencyHistory& history) {
  Json out = Json::array();
  for (const auto& [id, samples] : history) {
    if (latency_summary(history, id).status == LatencyStatus::unstable) out.push_back(id);
  }
  return out;
}

std::string path_text(const std::filesystem::path& path) {
  std::string text = utf8_lossy(path.native());
  constexpr std::string_view kUnc = "\\\\?\\UNC\\";
  constexpr std::string_view kVerbatim = "\\\\?\\";
  if (text.starts_with(kUnc)) return "\\\\" + text.substr(kUnc.size());
  if (text.starts_with(kVerbatim)) return text.substr(kVerbatim.size());
  return text;
}

std::string server_name(AppState& state, std::string_view server_id) {
  auto inner = state.inner.lock();
  if (!inner->subscription) return {};
  for (const Server& s : inner->subscription->servers) {
    if (s.id == server_id) return s.name;
  }
  return {};
}

Json state_json(AppState& state) {
  auto inner = state.inner.lock();
  return state_json(state, *inner);
}

Json state_json(const AppState& state, const InnerState& locked) {
  const InnerState* inner = &locked;
  const DeviceInfo& d = state.device;
  Json device = {{"hwid", d.hwid.substr(0, 8)}, {"name", d.name}, {"os", d.os}};
  const std::optional<std::string> best = select_server(*inner, std::nullopt, "*", {});
  return {
      {"best", optional_text(best)},
      {"conn", conn_json(inner->conn, inner->core ? std::optional<CorePorts>(inner->core->ports)
                                                  : std::nullopt)},
      {"device", std::move(device)},
      {"home", geo_info_to_json(inner->home)},
      {"pinging", inner->pinging},
      {"pings", ping_medians(inner->ping_history)},
      {"platform", "macos"},
      {"service", inner->service},
      {"settings", settings_to_json(inner->settings)},
      {"sub", inner->subscription ? sub_json(*inner->subscription) : Json(nullptr)},
      {"sub_loading", inner->sub_loading},
      {"unstable", unstable_servers(inner->ping_history)},
      {"update", update_info_to_json(inner->update)},
      {"updating", inner->updating},
      {"version", state.version},
  };
}

}  // namespace pavrin
