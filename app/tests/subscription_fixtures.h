#pragma once
// Subscriptions and keychains for the storage tests.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "pavrin/keychain.h"
#include "store/subscription.h"

namespace pavrin::testing {

// A subscription with `servers` servers of varied content (about 1 KB of JSON each, as a VLESS
// REALITY server of a real service).
inline Subscription sample_subscription(std::size_t servers = 3) {
  Subscription s;
  s.url = "https://sub.example.net/api/sub/AbC123";
  s.info = SubInfo{"Pavrin \xE2\x80\x94 Premium",
                   1234567890,
                   98765432109,
                   0,
                   1767225600,
                   "Line one\nline \"two\"",
                   std::nullopt,
                   "https://example.net/web",
                   12,
                   1735689600};
  for (std::size_t i = 0; i < servers; ++i) {
    Server v;
    v.id = "0123456789" + std::string(1, "abcdef"[i % 6]) + std::to_string(i % 10);
    v.remark = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA Frankfurt " + std::to_string(i);
    v.name = "Frankfurt " + std::to_string(i);
    v.country = "DE";
    if (i % 2 == 1) v.exit_country = "NL";
    v.lte = i % 3 == 0;
    v.protocol = "VLESS \xC2\xB7 TCP \xC2\xB7 REALITY";
    v.outbound = Json::parse(R"({
      "tag": "proxy", "protocol": "vless",
      "settings": {"vnext": [{"address": "de)" +
                             std::to_string(i) + R"(.example.net", "port": 443,
        "users": [{"id": "6f1b2c1e-1d2b-4c3a-9f7e-0a1b2c3d4e5f", "flow": "xtls-rprx-vision",
                   "encryption": "none", "level": 0}]}]},
      "streamSettings": {"network": "tcp", "security": "reality",
        "realitySettings": {"serverName": "www.example.com", "fingerprint": "chrome",
          "publicKey": "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw", "shortId": "6ba85179e30d4fc2",
          "spiderX": "/", "show": false, "mldsa65Verify": ""},
        "tcpSettings": {"header": {"type": "none"}, "acceptProxyProtocol": false},
        "sockopt": {"tcpFastOpen": true, "mark": 255, "tcpKeepAliveInterval": 30,
          "tcpKeepAliveIdle": 300, "domainStrategy": "UseIPv4", "tcpcongestion": "bbr",
          "tcpUserTimeout": 10000, "tcpMptcp": false, "interface": "", "v6only": false}},
      "proxySettings": {"tag": "", "transportLayer": false},
      "mux": {"enabled": false, "concurrency": -1, "xudpConcurrency": 16,
        "xudpProxyUDP443": "reject"}})");
    s.servers.push_back(std::move(v));
  }
  s.panel_rules = {
      Json::parse(R"({"type":"field","outboundTag":"direct","domain":["geosite:ru"]})"),
      Json::parse(R"({"type":"field","outboundTag":"block","ip":["geoip:private"]})")};
  s.dns = Json::parse(R"({"servers":["1.1.1.1",{"address":"8.8.8.8","domains":["x"]}]})");
  return s;
}

// An in-memory keychain that counts its calls and can be told to fail.
class FakeKeychain final : public Keychain {
 public:
  using Item = std::pair<std::string, std::string>;

  KeychainLookup copy_matching(const KeychainQuery& q) override {
    ++lookups;
    if (before_lookup) before_lookup();
    if (lookup_status) return {*lookup_status, std::nullopt, lookup_reason};
    if (missed_lookups > 0) {
      --missed_lookups;
      return {KeychainStatus::not_found, std::nullopt, {}};
    }
    auto it = items.find({q.service, q.account});
    if (it == items.end()) return {KeychainStatus::not_found, std::nullopt, {}};
    return {KeychainStatus::ok, it->second, {}};
  }
  KeychainStatus add(const KeychainQuery& q, std::string_view data) override {
    ++adds;
    if (add_status) return *add_status;
    if (items.count({q.service, q.account}) != 0) return KeychainStatus::duplicate;
    items[{q.service, q.account}] = std::string(data);
    return KeychainStatus::ok;
  }
  KeychainStatus update(const KeychainQuery& q, std::string_view data) override {
    ++updates;
    if (update_status) return *update_status;
    auto it = items.find({q.service, q.account});
    if (it == items.end()) return KeychainStatus::not_found;
    it->second = std::string(data);
    return KeychainStatus::ok;
  }

  std::map<Item, std::optional<std::string>> items;  // none: an item without data
  std::optional<KeychainStatus> lookup_status;
  std::string lookup_reason;            // with lookup_status
  std::function<void()> before_lookup;  // e.g. a keychain that answers late
  std::optional<KeychainStatus> add_status;
  std::optional<KeychainStatus> update_status;
  int missed_lookups = 0;  // so many look-ups miss an item that is there (made meanwhile)
  int lookups = 0;
  int adds = 0;
  int updates = 0;
};

}  // namespace pavrin::testing
