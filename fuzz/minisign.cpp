// minisign public keys and signatures: the whole input as a key file, the updater's key
// setting and a signature file; then the input's first four lines as a signature file over
// the rest, checked against a fixed key (the seeds hold signatures it made). A key read must
// read back from its own key line, and a signature that verifies must stop verifying once the
// data or the trusted comment changes.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "pavrin/shell/minisign.h"

namespace {

using pavrin::shell::MinisignPublicKey;

// The key line of the key pair that signed the seeds; its secret half is not kept.
constexpr std::string_view kSeedKeyLine =
    "RWS+Ud4m0gg29zN2+3pvHiiCWBm5UDCx+F7G+PEDy9/ZZUcHIyU/3vCr";

const MinisignPublicKey& seed_key() {
  static const MinisignPublicKey key = [] {
    auto k = pavrin::shell::parse_minisign_public_key(kSeedKeyLine);
    if (!k) std::abort();
    return *k;
  }();
  return key;
}

std::string key_line_of(const MinisignPublicKey& key) {
  std::string raw = "Ed";
  raw.append(reinterpret_cast<const char*>(key.key_id.data()), key.key_id.size());
  raw.append(reinterpret_cast<const char*>(key.key.data()), key.key.size());
  std::string out(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()),
                    raw.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

void check_key(const pavrin::Result<MinisignPublicKey>& key) {
  if (!key) return;
  if (pavrin::shell::key_id_text(key->key_id).size() != 16) std::abort();
  auto again = pavrin::shell::parse_minisign_public_key(key_line_of(*key));
  if (!again || again->key_id != key->key_id || again->key != key->key) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_key(pavrin::shell::parse_minisign_public_key(text));
  check_key(pavrin::shell::decode_minisign_public_key(text));
  (void)pavrin::shell::parse_minisign_signature(text);

  std::size_t cut = 0;
  for (int line = 0; line < 4 && cut != std::string_view::npos; ++line) {
    cut = text.find('\n', cut);
    if (cut != std::string_view::npos) ++cut;
  }
  if (cut == std::string_view::npos) return 0;
  auto signature = pavrin::shell::parse_minisign_signature(text.substr(0, cut));
  if (!signature) return 0;
  const std::string_view signed_data = text.substr(cut);
  if (!pavrin::shell::verify_minisign(seed_key(), *signature, signed_data)) return 0;

  std::string changed(signed_data);
  changed.push_back('\0');
  if (pavrin::shell::verify_minisign(seed_key(), *signature, changed)) std::abort();
  if (!signed_data.empty()) {
    changed.pop_back();
    changed.back() ^= 0x01;
    if (pavrin::shell::verify_minisign(seed_key(), *signature, changed)) std::abort();
  }
  signature->trusted_comment += ' ';
  if (pavrin::shell::verify_minisign(seed_key(), *signature, signed_data)) std::abort();
  return 0;
}
