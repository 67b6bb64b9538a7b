// The default keychain on the Secret Service. Items are looked up across the service's
// collections and added to its default collection. Nothing here asks to unlock: a locked
// collection or item is a failure, as a refused keychain is on a Mac, never a prompt.
#include <libsecret/secret.h>

#include <memory>

#include "pavrin/keychain.h"

namespace pavrin {
namespace {

// Items of the generic-password class: matched by service and account only.
const SecretSchema kGenericPassword = {"net.pavrin.GenericPassword",
                                       SECRET_SCHEMA_NONE,
                                       {
                                           {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       },
                                       0,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr};

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct HashUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using AttributesPtr = std::unique_ptr<GHashTable, HashUnref>;

struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

struct ItemListFree {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
using ItemList = std::unique_ptr<GList, ItemListFree>;

AttributesPtr attributes_of(const KeychainQuery& q) {
  return AttributesPtr(secret_attributes_build(&kGenericPassword, "service", q.service.c_str(),
                                               "account", q.account.c_str(), nullptr));
}

ValuePtr value_of(std::string_view data) {
  return ValuePtr(
      secret_value_new(data.data(), static_cast<gssize>(data.size()), "application/octet-stream"));
}

std::string error_text(const GError* error) {
  return error != nullptr && error->message != nullptr ? error->message : "no reason given";
}

GPtr<SecretService> connect(std::string* why = nullptr) {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ErrorPtr owned(error);
  if (service == nullptr && why != nullptr) *why = "no Secret Service (" + error_text(error) + ")";
  return GPtr<SecretService>(service);
}

// The matching items, or none when the service cannot be asked.
std::optional<ItemList> search(SecretService* service, const KeychainQuery& q,
                               SecretSearchFlags flags, std::string* why = nullptr) {
  auto attributes = attributes_of(q);
  if (!attributes) return std::nullopt;
  GError* error = nullptr;
  GList* items = secret_service_search_sync(service, &kGenericPassword, attributes.get(), flags,
                                            nullptr, &error);
  ErrorPtr owned(error);
  if (error != nullptr) {
    if (why != nullptr) *why = "the Secret Service refused the search (" + error_text(error) + ")";
    return std::nullopt;
  }
  return ItemList(items);
}

class SecretServiceKeychain final : public Keychain {
 public:
  KeychainLookup copy_matching(const KeychainQuery& query) override {
    KeychainLookup failed;
    auto service = connect(&failed.reason);
    if (!service) return failed;
    // Locked items too: a locked keychain is a failure, as on a Mac, not a missing item.
    auto items =
        search(service.get(), query,
               static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
               &failed.reason);
    if (!items) return failed;
    if (!*items) return {KeychainStatus::not_found, std::nullopt, {}};
    SecretItem* item = nullptr;
    for (GList* l = items->get(); l != nullptr && item == nullptr; l = l->next) {
      auto* candidate = static_cast<SecretItem*>(l->data);
      if (!secret_item_get_locked(candidate)) item = candidate;
    }
    if (item == nullptr) {
      failed.reason = "the keyring that holds the key is locked";
      return failed;
    }
    ValuePtr value(secret_item_get_secret(item));
    if (!value) return {KeychainStatus::ok, std::nullopt, {}};
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return {KeychainStatus::ok, std::string(bytes, length), {}};
  }

  KeychainStatus add(const KeychainQuery& query, std::string_view data) override {
    auto service = connect();
    if (!service) return KeychainStatus::failure;
    auto existing = search(service.get(), query, SECRET_SEARCH_NONE);
    if (!existing) return KeychainStatus::failure;
    if (*existing) return KeychainStatus::duplicate;

    GError* error = nullptr;
    GPtr<SecretCollection> collection(secret_collection_for_alias_sync(
        service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error));
    ErrorPtr owned(error);
    if (!collection || secret_collection_get_locked(collection.get())) {
      return KeychainStatus::failure;
    }
    auto attributes = attributes_of(query);
    auto value = value_of(data);
    if (!attributes || !value) return KeychainStatus::failure;
    GError* create_error = nullptr;
    GPtr<SecretItem> item(secret_item_create_sync(
        collection.get(), &kGenericPassword, attributes.get(), query.service.c_str(), value.get(),
        SECRET_ITEM_CREATE_NONE, nullptr, &create_error));
    ErrorPtr owned_create(create_error);
    return item ? KeychainStatus::ok : KeychainStatus::failure;
  }

  KeychainStatus update(const KeychainQuery& query, std::string_view data) override {
    auto service = connect();
    if (!service) return KeychainStatus::failure;
    auto items = search(service.get(), query, SECRET_SEARCH_ALL);
    if (!items) return KeychainStatus::failure;
    if (!*items) return KeychainStatus::not_found;
    auto value = value_of(data);
    if (!value) return KeychainStatus::failure;
    for (GList* l = items->get(); l != nullptr; l = l->next) {
      auto* item = static_cast<SecretItem*>(l->data);
      if (secret_item_get_locked(item)) return KeychainStatus::failure;
      GError* error = nullptr;
      const bool set = secret_item_set_secret_sync(item, value.get(), nullptr, &error);
      ErrorPtr owned(error);
      if (!set) return KeychainStatus::failure;
    }
    return KeychainStatus::ok;
  }
};

}  // namespace

Keychain& default_keychain() {
  static SecretServiceKeychain keychain;
  return keychain;
}

}  // namespace pavrin
