// Data protection with a per-user key kept by the Secret Service (libsecret) and
// XChaCha20-Poly1305 (libsodium).
//
// The key is looked up with SECRET_SEARCH_ALL, so that an item in a locked keyring is found
// (a plain lookup reads it as missing): a new key is made only when none exists at all, or
// every token sealed with the old one would become unreadable. Every call to the service is
// bounded in time, since a keyring that waits for an unlock prompt nobody can see never
// answers.
#include <libsecret/secret.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "platform/base64.h"
#include "platform/protect.h"

namespace qm {

namespace {

constexpr const char* kAppId = "dev.quillmote.desktop";
constexpr const char* kPurpose = "data-protection-key";
constexpr const char* kLabel = "Quillmote data protection key";
constexpr std::chrono::seconds kTimeLimit{5};
constexpr std::size_t kKeyBytes = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
// Binds sealed data to this program and this form.
constexpr std::string_view kContext = "dev.quillmote.desktop protect v1";

static_assert(kKeyBytes == 32 && kNonceBytes == 24);

const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema v{};
    v.name = "dev.quillmote.desktop.DataKey";
    // The search goes by our own attributes alone, whatever schema name an item carries.
    v.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    v.attributes[0] = {"application", SECRET_SCHEMA_ATTRIBUTE_STRING};
    v.attributes[1] = {"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING};
    v.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return v;
  }();
  return &s;
}

struct Key {
  std::array<uint8_t, kKeyBytes> bytes{};
  uint64_t created = 0;
  Key() = default;
  Key(const Key&) = default;
  Key& operator=(const Key&) = default;
  ~Key() { sodium_memzero(bytes.data(), bytes.size()); }
};

// Cancels the calls made with it once the time limit has passed.
class Deadline {
 public:
  Deadline() : cancel_(g_cancellable_new()) {
    timer_ = std::thread([this] {
      std::unique_lock lk(mu_);
      if (!cv_.wait_for(lk, kTimeLimit, [this] { return done_; })) g_cancellable_cancel(cancel_);
    });
  }
  ~Deadline() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    timer_.join();
    g_object_unref(cancel_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  GCancellable* get() const { return cancel_; }
  bool expired() const { return g_cancellable_is_cancelled(cancel_); }

 private:
  GCancellable* cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread timer_;
};

std::string gerror_text(GError*& e, const Deadline& dl) {
  std::string msg;
  if (dl.expired()) {
    msg = "the keyring did not answer within " + std::to_string(kTimeLimit.count()) +
          " seconds (it may be waiting to be unlocked)";
  } else if (e != nullptr && e->message != nullptr) {
    g_dbus_error_strip_remote_error(e);
    msg = e->message;
  } else {
    msg = "unknown error";
  }
  g_clear_error(&e);
  return msg;
}

// Without a session bus GDBus would try to start one through X11; we only use a bus that is
// already there.
bool session_bus_present() {
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (addr != nullptr && addr[0] != '\0') return true;
  const char* rt = std::getenv("XDG_RUNTIME_DIR");
  if (rt == nullptr || rt[0] != '/') return false;
  struct stat st {};
  return ::stat((std::string(rt) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

struct Found {
  std::vector<Key> keys;  // readable keys, oldest first
  int locked = 0;
  int unreadable = 0;
};

std::expected<Found, std::string> search(SecretService* svc, const Deadline& dl) {
  GHashTable* attrs =
      secret_attributes_build(schema(), "application", kAppId, "purpose", kPurpose, nullptr);
  GError* e = nullptr;
  GList* items = secret_service_search_sync(
      svc, schema(), attrs, static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
      dl.get(), &e);
  g_hash_table_unref(attrs);
  if (e != nullptr) {
    g_list_free_full(items, g_object_unref);
    // The service object is made without a call; the first call finds nobody serving it.
    bool absent = e->domain == G_DBUS_ERROR && (e->code == G_DBUS_ERROR_SERVICE_UNKNOWN ||
                                                e->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER);
    return std::unexpected((absent ? "the Secret Service is not available: "
                                   : "cannot search the keyring: ") +
                           gerror_text(e, dl));
  }
  Found f;
  for (GList* l = items; l != nullptr; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    if (secret_item_get_locked(item)) {
      ++f.locked;
      continue;
    }
    SecretValue* value = secret_item_get_secret(item);
    if (value == nullptr && secret_item_load_secret_sync(item, dl.get(), nullptr)) {
      value = secret_item_get_secret(item);
    }
    std::optional<Key> key;
    if (value != nullptr) {
      gsize len = 0;
      const gchar* text = secret_value_get(value, &len);
      auto bytes = base64_decode(std::string_view(text, len));
      if (bytes && bytes->size() == kKeyBytes) {
        key.emplace();
        std::copy(bytes->begin(), bytes->end(), key->bytes.begin());
        key->created = secret_item_get_created(item);
      }
      if (bytes) sodium_memzero(bytes->data(), bytes->size());
      secret_value_unref(value);
    }
    if (key) {
      f.keys.push_back(*key);
    } else {
      ++f.unreadable;
    }
  }
  g_list_free_full(items, g_object_unref);
  std::stable_sort(f.keys.begin(), f.keys.end(),
                   [](const Key& a, const Key& b) { return a.created < b.created; });
  return f;
}

std::expected<void, std::string> create_key(SecretService* svc, const Deadline& dl) {
  GError* e = nullptr;
  // Storing into a locked collection, or into one that must first be made, would need a
  // prompt: refuse instead.
  SecretCollection* col = secret_collection_for_alias_sync(svc, SECRET_COLLECTION_DEFAULT,
                                                           SECRET_COLLECTION_NONE, dl.get(), &e);
  if (col == nullptr) {
    if (e != nullptr) return std::unexpected("cannot open the default keyring: " + gerror_text(e, dl));
    return std::unexpected(std::string("the Secret Service has no default keyring"));
  }
  bool locked = secret_collection_get_locked(col);
  g_object_unref(col);
  if (locked) return std::unexpected(std::string("the keyring is locked"));

  Key key;
  randombytes_buf(key.bytes.data(), key.bytes.size());
  std::string text = base64_encode(std::span<const uint8_t>(key.bytes));
  SecretValue* value = secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain");
  sodium_memzero(text.data(), text.size());
  GHashTable* attrs =
      secret_attributes_build(schema(), "application", kAppId, "purpose", kPurpose, nullptr);
  gboolean ok = secret_service_store_sync(svc, schema(), attrs, SECRET_COLLECTION_DEFAULT, kLabel,
                                          value, dl.get(), &e);
  g_hash_table_unref(attrs);
  secret_value_unref(value);
  if (!ok) return std::unexpected("cannot store a key in the keyring: " + gerror_text(e, dl));
  return {};
}

// The keys to use, oldest first. With `create`, makes the key when the keyring has none.
std::expected<std::vector<Key>, std::string> keys(bool create) {
  static std::mutex mu;  // one conversation with the service at a time
  std::lock_guard lk(mu);
  if (sodium_init() < 0) return std::unexpected(std::string("the cryptography library cannot start"));
  if (!session_bus_present()) {
    return std::unexpected(std::string("the Secret Service is not available: no D-Bus session bus"));
  }
  Deadline dl;
  GError* e = nullptr;
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_NONE, dl.get(), &e);
  if (svc == nullptr) {
    return std::unexpected("the Secret Service is not available: " + gerror_text(e, dl));
  }
  auto found = search(svc, dl);
  if (found && found->keys.empty() && found->locked == 0 && found->unreadable == 0 && create) {
    if (auto made = create_key(svc, dl); !made) {
      g_object_unref(svc);
      return std::unexpected(made.error());
    }
    // Search again: of keys made at the same time by two processes, all agree on the oldest.
    found = search(svc, dl);
  }
  g_object_unref(svc);
  if (!found) return std::unexpected(found.error());
  if (!found->keys.empty()) return std::move(found->keys);
  if (found->locked > 0) return std::unexpected(std::string("the keyring is locked"));
  if (found->unreadable > 0) {
    return std::unexpected(std::string("the data protection key in the keyring cannot be read"));
  }
  return std::unexpected(std::string("the keyring holds no data protection key"));
}

}  // namespace

std::expected<std::vector<uint8_t>, std::string> protect_data(std::span<const uint8_t> plain) {
  auto k = keys(true);
  if (!k) return std::unexpected(k.error());
  const Key& key = k->front();
  std::vector<uint8_t> out(kNonceBytes + plain.size() + kTagBytes);
  randombytes_buf(out.data(), kNonceBytes);
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      out.data() + kNonceBytes, &len, plain.data(), plain.size(),
      reinterpret_cast<const unsigned char*>(kContext.data()), kContext.size(), nullptr,
      out.data(), key.bytes.data());
  out.resize(kNonceBytes + static_cast<std::size_t>(len));
  return out;
}

std::expected<std::vector<uint8_t>, std::string> unprotect_data(std::span<const uint8_t> sealed) {
  if (sealed.size() < kNonceBytes + kTagBytes) {
    return std::unexpected(std::string("the protected data is too short"));
  }
  auto k = keys(false);
  if (!k) return std::unexpected(k.error());
  std::vector<uint8_t> out(sealed.size() - kNonceBytes - kTagBytes);
  for (const Key& key : *k) {
    unsigned long long len = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            out.data(), &len, nullptr, sealed.data() + kNonceBytes, sealed.size() - kNonceBytes,
            reinterpret_cast<const unsigned char*>(kContext.data()), kContext.size(),
            sealed.data(), key.bytes.data()) == 0) {
      out.resize(static_cast<std::size_t>(len));
      return out;
    }
  }
  return std::unexpected(std::string("the protected data cannot be opened with this user's key"));
}

}  // namespace qm
