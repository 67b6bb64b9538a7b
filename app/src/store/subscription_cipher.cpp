#include "store/subscription_cipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "store/keychain_deadline.h"

namespace pavrin {
namespace {

using Key = std::array<unsigned char, kSubscriptionKeyBytes>;

// Wipes the key when it goes.
struct KeyHolder {
  Key bytes{};
  KeyHolder() = default;
  KeyHolder(const KeyHolder&) = delete;
  KeyHolder& operator=(const KeyHolder&) = delete;
  ~KeyHolder() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

bool fill_random(unsigned char* out, std::size_t n) {
  // getentropy gives at most 256 bytes a call.
  while (n > 0) {
    const std::size_t chunk = n < 256 ? n : 256;
    if (::getentropy(out, chunk) != 0) return false;
    out += chunk;
    n -= chunk;
  }
  return true;
}

// The stored key, when there is one: of 32 bytes, or a failure.
enum class Lookup { found, missing, failed };

Lookup read_key(Keychain& keychain, const KeychainQuery& query, KeyHolder& key,
                std::string* why = nullptr) {
  auto found = keychain.copy_matching(query);
  if (found.status == KeychainStatus::not_found) return Lookup::missing;
  if (found.status != KeychainStatus::ok) {
    if (why != nullptr) {
      *why = "the keychain cannot be read: " +
             (found.reason.empty() ? std::string("no reason given") : found.reason);
    }
    return Lookup::failed;
  }
  // Any other length, or no data: a failure, and the item stays as it is.
  if (!found.data || found.data->size() != key.bytes.size()) {
    if (why != nullptr) {
      *why = found.data ? "the key item holds " + std::to_string(found.data->size()) +
                              " bytes, not " + std::to_string(key.bytes.size())
                        : std::string("the key item holds no data");
    }
    if (found.data) OPENSSL_cleanse(found.data->data(), found.data->size());
    return Lookup::failed;
  }
  std::copy(found.data->begin(), found.data->end(), key.bytes.begin());
  OPENSSL_cleanse(found.data->data(), found.data->size());
  return Lookup::found;
}

class CreationTurn;

// The keychain of one seal or open: the item's own, or, with a bound, the same with every call
// ended by one deadline.
class OperationKeychain {
 public:
  explicit OperationKeychain(const SubscriptionKeyItem& item) {
    if (item.wait.count() > 0) {
      bounded_.emplace(*item.keychain, DeadlineKeychain::Clock::now() + item.wait);
    }
    keychain_ = bounded_ ? &*bounded_ : item.keychain;
  }
  Keychain& get() { return *keychain_; }
  // The turn of `turn`, given up at the deadline.
  bool take(CreationTurn& turn);

 private:
  std::optional<DeadlineKeychain> bounded_;
  Keychain* keychain_ = nullptr;
};

// One key creation at a time in this process. A flag under a plain mutex rather than a timed
// mutex, whose timed wait the thread checker does not follow.
class CreationTurn {
 public:
  bool take_until(std::optional<DeadlineKeychain::Clock::time_point> deadline) {
    std::unique_lock lock(mutex_);
    auto free = [&] { return !taken_; };
    if (!deadline) {
      freed_.wait(lock, free);
    } else if (!freed_.wait_until(lock, *deadline, free)) {
      return false;
    }
    taken_ = true;
    return true;
  }
  void give_back() {
    {
      std::lock_guard lock(mutex_);
      taken_ = false;
    }
    freed_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  bool taken_ = false;
};

bool OperationKeychain::take(CreationTurn& turn) {
  return turn.take_until(bounded_ ? std::optional(bounded_->deadline()) : std::nullopt);
}

// The key to seal under, created when the keychain holds none.
bool get_key_for_sealing(const SubscriptionKeyItem& item, KeyHolder& key) {
  OperationKeychain operation(item);
  Keychain& keychain = operation.get();
  // One creation at a time in this process: two first saves must end with one key, the one
  // both files are sealed under.
  static CreationTurn creation;
  if (!operation.take(creation)) return false;
  struct GiveBack {
    CreationTurn& turn;
    ~GiveBack() { turn.give_back(); }
  } give_back{creation};
  const Lookup first = read_key(keychain, item.query, key);
  if (first != Lookup::missing) return first == Lookup::found;

  if (!fill_random(key.bytes.data(), key.bytes.size())) return false;
  const std::string_view data(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size());
  switch (keychain.add(item.query, data)) {
    case KeychainStatus::ok:
      return true;
    case KeychainStatus::duplicate:
      // Made meanwhile by someone else, whose files may already depend on it: that key is
      // used, never replaced.
      return read_key(keychain, item.query, key) == Lookup::found;
    default:
      return false;
  }
}

// AES-256-GCM under `key` with a 96-bit `nonce`, run over `in` into `out` (the same
// length, in pieces that fit an int); none on any failure.
CipherCtx run_gcm(bool encrypt, const KeyHolder& key, const unsigned char* nonce,
                  const unsigned char* in, std::size_t n, unsigned char* out) {
  const int enc = encrypt ? 1 : 0;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN,
                          static_cast<int>(kSubscriptionNonceBytes), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce, enc) != 1) {
    return nullptr;
  }
  constexpr std::size_t kPiece = 1u << 30;
  while (n > 0) {
    const int piece = static_cast<int>(n < kPiece ? n : kPiece);
    int written = 0;
    if (EVP_CipherUpdate(ctx.get(), out, &written, in, piece) != 1 || written != piece) {
      return nullptr;
    }
    in += piece;
    out += piece;
    n -= static_cast<std::size_t>(piece);
  }
  return ctx;
}

std::optional<std::string> seal(const SubscriptionKeyItem& item, std::string_view plaintext) {
  KeyHolder key;
  if (!get_key_for_sealing(item, key)) return std::nullopt;

  const std::size_t header = kSubscriptionMagic.size() + kSubscriptionNonceBytes;
  std::string out(header + plaintext.size() + kSubscriptionTagBytes, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  std::copy(kSubscriptionMagic.begin(), kSubscriptionMagic.end(), out.begin());
  unsigned char* nonce = bytes + kSubscriptionMagic.size();
  if (!fill_random(nonce, kSubscriptionNonceBytes)) return std::nullopt;

  unsigned char* tag = bytes + header + plaintext.size();
  auto ctx = run_gcm(true, key, nonce, reinterpret_cast<const unsigned char*>(plaintext.data()),
                     plaintext.size(), bytes + header);
  int final_len = 0;
  if (!ctx || EVP_EncryptFinal_ex(ctx.get(), tag, &final_len) != 1 || final_len != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kSubscriptionTagBytes),
                          tag) != 1) {
    return std::nullopt;
  }
  return out;
}

Result<std::string> open(const SubscriptionKeyItem& item, std::string_view file) {
  const std::size_t header = kSubscriptionMagic.size() + kSubscriptionNonceBytes;
  // Checked before the keychain is asked.
  if (file.size() < header + kSubscriptionTagBytes ||
      file.substr(0, kSubscriptionMagic.size()) != kSubscriptionMagic) {
    return unexpected("damaged: not a sealed subscription file");
  }
  KeyHolder key;
  std::string why;
  OperationKeychain operation(item);
  switch (read_key(operation.get(), item.query, key, &why)) {
    case Lookup::found:
      break;
    case Lookup::missing:
      return unexpected("the key is not in the keychain");
    case Lookup::failed:
      return unexpected(why);
  }

  const auto* bytes = reinterpret_cast<const unsigned char*>(file.data());
  const std::size_t n = file.size() - header - kSubscriptionTagBytes;
  std::array<unsigned char, kSubscriptionTagBytes> tag;
  std::copy(bytes + header + n, bytes + file.size(), tag.begin());

  std::string plaintext(n, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plaintext.data());
  auto ctx = run_gcm(false, key, bytes + kSubscriptionMagic.size(), bytes + header, n, out);
  int final_len = 0;
  // The tag check inside the final step compares in constant time.
  if (!ctx ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()),
                          tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + n, &final_len) != 1) {
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    return unexpected("damaged, or sealed under another key");
  }
  return plaintext;
}

}  // namespace

KeychainQuery subscription_key_query() {
  return {"net.pavrin.macos", "zxrdosrlmjtl-wzksrrhnut-p0"};
}

SubscriptionKeyItem default_subscription_key() {
  return {&default_keychain(), subscription_key_query()};
}

std::optional<std::string> subscription_cipher(const SubscriptionKeyItem& key,
                                               std::string_view bytes, CipherMode mode) {
  if (mode == CipherMode::seal) return seal(key, bytes);
  auto plaintext = open(key, bytes);
  if (!plaintext) return std::nullopt;
  return std::move(plaintext).value();
}

Result<std::string> open_subscription_bytes(const SubscriptionKeyItem& key,
                                            std::string_view bytes) {
  return open(key, bytes);
}

}  // namespace pavrin
