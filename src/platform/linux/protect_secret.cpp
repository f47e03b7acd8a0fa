// Data protection with a per-user key kept by the Secret Service (libsecret) and
// XChaCha20-Poly1305 (libsodium).
//
// The key is looked up with SECRET_SEARCH_ALL, so that an item in a locked keyring is found
// (a plain lookup reads it as missing): a new key is made only when none exists at all, or
// every token sealed with the old one would become unreadable. Every call to the service is
// bounded in time, since a keyring that waits for an unlock prompt nobody can see never
// answers. Only protect_data asks for an unlock, through the service's own prompt, and only
// where a desktop can show it.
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
// Long enough to type a keyring password; the caller waits this long at most.
constexpr std::chrono::seconds kUnlockTimeLimit{60};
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
  explicit Deadline(std::chrono::seconds limit = kTimeLimit)
      : limit_(limit), cancel_(g_cancellable_new()) {
    timer_ = std::thread([this] {
      std::unique_lock lk(mu_);
      if (!cv_.wait_for(lk, limit_, [this] { return done_; })) g_cancellable_cancel(cancel_);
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
  std::chrono::seconds limit() const { return limit_; }

 private:
  std::chrono::seconds limit_;
  GCancellable* cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread timer_;
};

std::string gerror_text(GError*& e, const Deadline& dl) {
  std::string msg;
  if (dl.expired()) {
    msg = "the keyring did not answer within " + std::to_string(dl.limit().count()) +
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

using Failure = ProtectFailure;

std::unexpected<ProtectError> fail(Failure kind, std::string message) {
  return std::unexpected(ProtectError{kind, std::move(message)});
}

struct Found {
  std::vector<Key> keys;            // readable keys, oldest first
  std::vector<SecretItem*> locked;  // our items in a locked keyring, each holding a reference
  int unreadable = 0;
  Found() = default;
  Found(Found&& o) noexcept
      : keys(std::move(o.keys)), locked(std::move(o.locked)), unreadable(o.unreadable) {
    o.locked.clear();
  }
  Found& operator=(Found&& o) noexcept {
    std::swap(keys, o.keys);
    std::swap(locked, o.locked);
    std::swap(unreadable, o.unreadable);
    return *this;
  }
  ~Found() {
    for (SecretItem* item : locked) g_object_unref(item);
  }
};

std::expected<Found, ProtectError> search(SecretService* svc, const Deadline& dl) {
  GHashTable* attrs =
      secret_attributes_build(schema(), "application", kAppId, "purpose", kPurpose, nullptr);
  GError* e = nullptr;
  GList* items = secret_service_search_sync(
      svc, schema(), attrs,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), dl.get(), &e);
  g_hash_table_unref(attrs);
  if (e != nullptr) {
    g_list_free_full(items, g_object_unref);
    // The service object is made without a call; the first call finds nobody serving it.
    bool absent = e->domain == G_DBUS_ERROR && (e->code == G_DBUS_ERROR_SERVICE_UNKNOWN ||
                                                e->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER);
    if (absent)
      return fail(Failure::Unavailable,
                  "the Secret Service is not available: " + gerror_text(e, dl));
    return fail(Failure::Other, "cannot search the keyring: " + gerror_text(e, dl));
  }
  Found f;
  for (GList* l = items; l != nullptr; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    if (secret_item_get_locked(item)) {
      f.locked.push_back(static_cast<SecretItem*>(g_object_ref(item)));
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

// Asks the service to unlock the objects (items or collections) with its own prompt, waiting
// a bounded time for the user. Succeeds when something was unlocked; a dismissed prompt, a
// prompt that cannot be shown or no answer in time is a locked keyring still.
std::expected<void, ProtectError> unlock(SecretService* svc, GList* objects) {
  Deadline dl(kUnlockTimeLimit);
  GError* e = nullptr;
  gint n = secret_service_unlock_sync(svc, objects, dl.get(), nullptr, &e);
  if (n > 0) {
    g_clear_error(&e);
    return {};
  }
  if (e == nullptr && !dl.expired()) {
    return fail(Failure::Locked, "the keyring is locked (the unlock was dismissed)");
  }
  return fail(Failure::Locked, "the keyring is locked and was not unlocked: " + gerror_text(e, dl));
}

std::expected<void, ProtectError> create_key(SecretService* svc, bool prompt) {
  GError* e = nullptr;
  SecretCollection* col = nullptr;
  {
    Deadline dl;
    // A collection that must first be made would need a prompt of its own: refuse instead.
    col = secret_collection_for_alias_sync(svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                                           dl.get(), &e);
    if (col == nullptr) {
      if (e != nullptr)
        return fail(Failure::Other, "cannot open the default keyring: " + gerror_text(e, dl));
      return fail(Failure::Other, "the Secret Service has no default keyring");
    }
  }
  bool locked = secret_collection_get_locked(col);
  if (locked && prompt) {
    GList one{col, nullptr, nullptr};
    auto opened = unlock(svc, &one);
    if (!opened) {
      g_object_unref(col);
      return std::unexpected(opened.error());
    }
    locked = secret_collection_get_locked(col);
  }
  g_object_unref(col);
  // Storing into a locked collection would wait for a prompt of the service's own choosing.
  if (locked) return fail(Failure::Locked, "the keyring is locked");

  Deadline dl;
  Key key;
  randombytes_buf(key.bytes.data(), key.bytes.size());
  std::string text = base64_encode(std::span<const uint8_t>(key.bytes));
  SecretValue* value =
      secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain");
  sodium_memzero(text.data(), text.size());
  GHashTable* attrs =
      secret_attributes_build(schema(), "application", kAppId, "purpose", kPurpose, nullptr);
  gboolean ok = secret_service_store_sync(svc, schema(), attrs, SECRET_COLLECTION_DEFAULT, kLabel,
                                          value, dl.get(), &e);
  g_hash_table_unref(attrs);
  secret_value_unref(value);
  if (!ok) return fail(Failure::Other, "cannot store a key in the keyring: " + gerror_text(e, dl));
  return {};
}

struct ServiceRef {
  SecretService* svc = nullptr;
  ~ServiceRef() {
    if (svc != nullptr) g_object_unref(svc);
  }
};

// The keys to use, oldest first. With `create`, makes the key when the keyring has none; with
// `prompt`, asks the user to unlock a locked keyring first.
std::expected<std::vector<Key>, ProtectError> keys(bool create, bool prompt) {
  static std::mutex mu;  // one conversation with the service at a time
  std::lock_guard lk(mu);
  if (sodium_init() < 0) return fail(Failure::Other, "the cryptography library cannot start");
  if (!session_bus_present()) {
    return fail(Failure::Unavailable, "the Secret Service is not available: no D-Bus session bus");
  }
  ServiceRef s;
  std::expected<Found, ProtectError> found;
  {
    Deadline dl;
    GError* e = nullptr;
    s.svc = secret_service_get_sync(SECRET_SERVICE_NONE, dl.get(), &e);
    if (s.svc == nullptr) {
      return fail(Failure::Unavailable,
                  "the Secret Service is not available: " + gerror_text(e, dl));
    }
    found = search(s.svc, dl);
  }
  if (found && found->keys.empty() && !found->locked.empty() && prompt) {
    GList* objects = nullptr;
    for (SecretItem* item : found->locked) objects = g_list_prepend(objects, item);
    auto opened = unlock(s.svc, objects);
    g_list_free(objects);
    if (!opened) return std::unexpected(opened.error());
    Deadline dl;
    found = search(s.svc, dl);
  }
  if (found && found->keys.empty() && found->locked.empty() && found->unreadable == 0 && create) {
    if (auto made = create_key(s.svc, prompt); !made) return std::unexpected(made.error());
    // Search again: of keys made at the same time by two processes, all agree on the oldest.
    Deadline dl;
    found = search(s.svc, dl);
  }
  if (!found) return std::unexpected(found.error());
  if (!found->keys.empty()) return std::move(found->keys);
  if (!found->locked.empty()) return fail(Failure::Locked, "the keyring is locked");
  if (found->unreadable > 0) {
    return fail(Failure::Other, "the data protection key in the keyring cannot be read");
  }
  return fail(Failure::Other, "the keyring holds no data protection key");
}

bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0';
}

}  // namespace

bool protect_may_prompt() {
  const char* no = std::getenv("QUILLMOTE_NO_KEYRING_PROMPT");
  if (no != nullptr && no[0] != '\0' && std::string_view(no) != "0") return false;
  return env_set("DISPLAY") || env_set("WAYLAND_DISPLAY");
}

std::expected<std::vector<uint8_t>, ProtectError> protect_data(std::span<const uint8_t> plain) {
  auto k = keys(true, protect_may_prompt());
  if (!k) return std::unexpected(k.error());
  const Key& key = k->front();
  std::vector<uint8_t> out(kNonceBytes + plain.size() + kTagBytes);
  randombytes_buf(out.data(), kNonceBytes);
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      out.data() + kNonceBytes, &len, plain.data(), plain.size(),
      reinterpret_cast<const unsigned char*>(kContext.data()), kContext.size(), nullptr, out.data(),
      key.bytes.data());
  out.resize(kNonceBytes + static_cast<std::size_t>(len));
  return out;
}

std::expected<std::vector<uint8_t>, ProtectError> unprotect_data(std::span<const uint8_t> sealed) {
  if (sealed.size() < kNonceBytes + kTagBytes) {
    return fail(Failure::Other, "the protected data is too short");
  }
  auto k = keys(false, false);
  if (!k) return std::unexpected(k.error());
  std::vector<uint8_t> out(sealed.size() - kNonceBytes - kTagBytes);
  for (const Key& key : *k) {
    unsigned long long len = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            out.data(), &len, nullptr, sealed.data() + kNonceBytes, sealed.size() - kNonceBytes,
            reinterpret_cast<const unsigned char*>(kContext.data()), kContext.size(), sealed.data(),
            key.bytes.data()) == 0) {
      out.resize(static_cast<std::size_t>(len));
      return out;
    }
  }
  return fail(Failure::Other, "the protected data cannot be opened with this user's key");
}

}  // namespace qm
