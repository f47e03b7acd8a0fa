// A small command-line driver of the session-token store for the keyring integration test:
//   token_tool DIR read | write HEX | remove     (the token as hex, so any bytes pass the shell)
//   token_tool DIR signin LINK                   (a sign-in link after the sign-in button: the
//                                                 "auth" HEX / "auth-error" CODE it announces)
//   token_tool keys                              (our key items: "unlocked N locked M")
// Each run is a fresh process, as a fresh start of the program would be.
#include <libsecret/secret.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "lib/deep_links.h"
#include "lib/token_store.h"
#include "tests/support/test_runtime.h"

namespace {

std::string hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

int count_keys() {
  SecretSchema schema{};
  schema.name = "dev.quillmote.desktop.DataKey";
  schema.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
  schema.attributes[0] = {"application", SECRET_SCHEMA_ATTRIBUTE_STRING};
  schema.attributes[1] = {"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING};
  GError* e = nullptr;
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &e);
  if (svc == nullptr) {
    std::printf("error: %s\n", e->message);
    return 1;
  }
  GHashTable* attrs = secret_attributes_build(&schema, "application", "dev.quillmote.desktop",
                                              "purpose", "data-protection-key", nullptr);
  GList* items = secret_service_search_sync(svc, &schema, attrs, SECRET_SEARCH_ALL, nullptr, &e);
  if (e != nullptr) {
    std::printf("error: %s\n", e->message);
    return 1;
  }
  int locked = 0, unlocked = 0;
  for (GList* l = items; l; l = l->next)
    (secret_item_get_locked(SECRET_ITEM(l->data)) ? locked : unlocked)++;
  std::printf("unlocked %d locked %d\n", unlocked, locked);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "keys") == 0) return count_keys();
  if (argc < 3) {
    std::fprintf(stderr, "usage: token_tool DIR read|write HEX|remove | token_tool keys\n");
    return 2;
  }
  auto rt = std::make_shared<qm::testing::TestRuntime>(argv[1]);
  qm::AppHandle app(rt);
  std::string cmd = argv[2];
  if (cmd == "read") {
    auto t = qm::read_token(app);
    std::printf("%s\n", t ? ("token " + hex(*t)).c_str() : "none");
    return 0;
  }
  if (cmd == "signin" && argc == 4) {
    qm::pending_sign_in(app)->begin();
    qm::handle_auth_urls(app, {argv[3]});
    int n = 0;
    for (const auto& e : rt->events) {
      if (e.name == "auth") std::printf("auth %s\n", hex(e.payload.get<std::string>()).c_str());
      if (e.name == "auth-error")
        std::printf("auth-error %s\n", e.payload.get<std::string>().c_str());
      n += e.name == "auth" || e.name == "auth-error";
    }
    if (n == 0) std::printf("none\n");
    return 0;
  }
  qm::VoidResult r;
  if (cmd == "write" && argc == 4) {
    r = qm::write_token(app, unhex(argv[3]));
  } else if (cmd == "remove") {
    r = qm::remove_token(app);
  } else {
    return 2;
  }
  if (!r) {
    std::printf("error: %s\n", r.error().c_str());
    return 1;
  }
  std::printf("ok\n");
  return 0;
}
