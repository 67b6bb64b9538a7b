// The release document an update endpoint serves, for this build's platform and another; the
// signature it carries goes on to the signature reader as the updater takes it. A version read
// must read back from its own text and order consistently against others. The input is also
// read as a bare version and as a "Content-Length" value.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "pavrin/shell/minisign.h"
#include "pavrin/shell/release.h"
#include "pavrin/shell/updater.h"
#include "pavrin/shell/version.h"

namespace {

using pavrin::shell::Version;

std::strong_ordering flipped(std::strong_ordering o) {
  return 0 <=> o;
}

void check_order(const Version& a, const Version& b) {
  if ((a <=> a) != 0 || (b <=> b) != 0) std::abort();
  if ((a <=> b) != flipped(b <=> a)) std::abort();
  if ((a == b) != ((a <=> b) == 0)) std::abort();
}

const Version& fixed_version() {
  static const Version v = *pavrin::shell::parse_version("0.2.14-beta.2");
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<Version> earlier;
  for (std::string_view target :
       {pavrin::shell::release_target(), std::string_view("darwin-aarch64")}) {
    auto release = pavrin::shell::parse_release_document(text, target);
    if (!release) continue;
    auto again = pavrin::shell::parse_version(release->version_text);
    if (!again || *again != release->version || again->build != release->version.build) {
      std::abort();
    }
    check_order(release->version, fixed_version());
    if (earlier) {
      if (*earlier != release->version) std::abort();  // one document, one version
    }
    earlier = release->version;
    if (auto sig_text = pavrin::shell::decode_base64(release->signature)) {
      (void)pavrin::shell::parse_minisign_signature(*sig_text);
    }
  }

  if (auto version = pavrin::shell::parse_version(text)) {
    check_order(*version, fixed_version());
    if (earlier) check_order(*version, *earlier);
  }

  pavrin::shell::HttpHead head;
  head.headers.emplace_back("content-length", std::string(text));
  if (auto length = pavrin::shell::content_length_of(head)) {
    std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    if (std::to_string(*length) != digits) std::abort();
  }
  return 0;
}
