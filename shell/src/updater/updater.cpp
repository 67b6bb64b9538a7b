#include "pavrin/shell/updater.h"

#include <algorithm>
#include <charconv>

#include "pavrin/shell/bundle_install.h"

namespace pavrin::shell {
namespace {

bool is_https_url(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() <= scheme.size()) return false;
  return std::equal(scheme.begin(), scheme.end(), url.begin(), [](char a, char b) {
    return a == ((b >= 'A' && b <= 'Z') ? static_cast<char>(b + 32) : b);
  });
}

std::string status_error(std::string_view what, std::uint16_t status) {
  return std::string(what) + ": the server answered with HTTP status " + std::to_string(status);
}

}  // namespace

const std::string* HttpHead::find(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return &value;
  }
  return nullptr;
}

std::optional<std::uint64_t> content_length_of(const HttpHead& head) {
  const std::string* value = head.find("content-length");
  if (value == nullptr) return std::nullopt;
  std::string_view digits(*value);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

Result<UpdaterBuilder> UpdaterBuilder::from_settings(const nlohmann::json& updater,
                                                     std::string current_version) {
  if (!updater.is_object()) return unexpected("updater settings: not an object");
  UpdaterBuilder b;
  const auto pubkey = updater.find("pubkey");
  if (pubkey == updater.end() || !pubkey->is_string()) {
    return unexpected("updater settings: `pubkey` is missing or not text");
  }
  b.pubkey_ = pubkey->get<std::string>();
  if (const auto eps = updater.find("endpoints"); eps != updater.end()) {
    if (!eps->is_array()) return unexpected("updater settings: `endpoints` is not a list");
    std::vector<std::string> urls;
    for (const auto& e : *eps) {
      if (!e.is_string()) return unexpected("updater settings: an endpoint is not text");
      urls.push_back(e.get<std::string>());
    }
    if (auto r = b.endpoints(std::move(urls)); !r) return unexpected(r.error());
  }
  b.current_version_ = std::move(current_version);
  b.target_ = std::string(release_target());
  return b;
}

Result<void> UpdaterBuilder::endpoints(std::vector<std::string> urls) {
  for (const std::string& url : urls) {
    // Release documents steer what gets installed: they travel over TLS only.
    if (!is_https_url(url)) {
      return unexpected("the updater endpoint `" + url + "` must use https");
    }
  }
  endpoints_ = std::move(urls);
  return {};
}

UpdaterBuilder& UpdaterBuilder::transport(std::shared_ptr<UpdateTransport> t) {
  transport_ = std::move(t);
  return *this;
}

UpdaterBuilder& UpdaterBuilder::bundle(std::filesystem::path path) {
  bundle_ = std::move(path);
  return *this;
}

UpdaterBuilder& UpdaterBuilder::site(UpdateSite s) {
  site_ = std::move(s);
  return *this;
}

UpdaterBuilder& UpdaterBuilder::target(std::string platform) {
  target_ = std::move(platform);
  return *this;
}

UpdaterBuilder& UpdaterBuilder::limits(UpdaterLimits l) {
  limits_ = l;
  return *this;
}

Result<Updater> UpdaterBuilder::build() const {
  if (endpoints_.empty()) return unexpected(std::string(kNoEndpoints));
  if (!transport_) return unexpected("the updater has no transport");
  auto key = decode_minisign_public_key(pubkey_);
  if (!key) return unexpected("updater settings: " + key.error());
  auto version = parse_version(current_version_);
  if (!version) return unexpected("updater settings: " + version.error());
  Updater u;
  u.endpoints_ = endpoints_;
  u.key_ = *key;
  u.current_ = std::move(*version);
  u.current_text_ = current_version_;
  u.target_ = target_;
  u.bundle_ = bundle_;
  u.site_ = site_;
  u.limits_ = limits_;
  u.transport_ = transport_;
  return u;
}

Result<std::optional<Release>> Updater::check() {
  std::string last_error;
  for (const std::string& endpoint : endpoints_) {
    HttpHead head;
    std::string body;
    std::string stop_reason;
    auto got = transport_->get(
        endpoint,
        [&](const HttpHead& h) {
          head = h;
          return true;
        },
        [&](std::string_view chunk) {
          if (body.size() + chunk.size() > limits_.max_document_bytes) {
            stop_reason = "the release document is longer than " +
                          std::to_string(limits_.max_document_bytes) + " bytes";
            return false;
          }
          body.append(chunk);
          return true;
        });
    if (!stop_reason.empty()) {
      last_error = std::move(stop_reason);
    } else if (!got) {
      last_error = "the release document could not be fetched: " + got.error();
    } else if (head.status == 204) {
      // The endpoint's way of saying that nothing newer exists.
      return std::optional<Release>();
    } else if (head.status < 200 || head.status > 299) {
      last_error = status_error("the release document could not be fetched", head.status);
    } else {
      auto release = parse_release_document(body, target_);
      if (!release) {
        last_error = release.error();
      } else if (release->version > current_) {
        return std::optional<Release>(std::move(*release));
      } else {
        return std::optional<Release>();
      }
    }
  }
  return unexpected(std::move(last_error));
}

Result<std::string> Updater::download(const Release& release, const ChunkProgress& on_chunk) {
  if (!is_https_url(release.url)) {
    return unexpected("the update archive's address `" + release.url + "` must use https");
  }
  // Checked before the transfer: a release without a usable signature is not worth fetching.
  auto sig_text = decode_base64(release.signature);
  if (!sig_text) return unexpected("invalid signature: " + sig_text.error());
  auto signature = parse_minisign_signature(*sig_text);
  if (!signature) return unexpected(signature.error());

  std::string archive;
  std::optional<std::uint64_t> total;
  std::string stop_reason;
  auto got = transport_->get(
      release.url,
      [&](const HttpHead& head) {
        if (head.status < 200 || head.status > 299) {
          stop_reason = status_error("the update could not be downloaded", head.status);
          return false;
        }
        total = content_length_of(head);
        return true;
      },
      [&](std::string_view chunk) {
        if (archive.size() + chunk.size() > limits_.max_archive_bytes) {
          stop_reason = "the update archive is longer than " +
                        std::to_string(limits_.max_archive_bytes) + " bytes";
          return false;
        }
        archive.append(chunk);
        if (on_chunk) on_chunk(chunk.size(), total);
        return true;
      });
  if (!stop_reason.empty()) return unexpected(std::move(stop_reason));
  if (!got) return unexpected("the update could not be downloaded: " + got.error());
  if (auto ok = verify_minisign(key_, *signature, archive); !ok) {
    return unexpected("the update's signature is not valid: " + ok.error());
  }
  return archive;
}

Result<void> Updater::install(const Release& release, std::string_view archive) {
  if (bundle_.empty()) return unexpected("the application does not run from an application bundle");
  BundleChecks checks;
  checks.version = release.version_text;
  checks.running_version = current_text_;
  checks.max_unpacked_bytes = limits_.max_unpacked_bytes;
  checks.max_entries = limits_.max_unpacked_entries;
  checks.lock_wait = limits_.bundle_lock_wait;
  checks.site = site_;
  return install_bundle(archive, bundle_, checks);
}

}  // namespace pavrin::shell
