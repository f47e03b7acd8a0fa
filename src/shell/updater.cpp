/*
 * Implements the updater facility declared in updater.h. Updater::create validates the settings
 * once, keeping endpoint templates and the current version, and storing a bad public key as an
 * error instead of failing. check() fills the templates through endpoint_urls(), asks each
 * endpoint in turn and hands the first usable answer to read_manifest, which builds an Update.
 * download() streams the package into a StagedPackage, verifies its minisign signature and the
 * version named in its trusted comment, then install() and download_and_install() replace the
 * executable and restart. Commands keeps found updates under resource ids behind a mutex for the
 * page.
 */
#include "shell/updater.h"

#include <algorithm>
#include <iostream>

#include "platform/base64.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/semver.h"
#include "platform/url.h"
#include "shell/process.h"

namespace qm::updater {
namespace {

void replace_all(std::string& s, std::string_view what, std::string_view with) {
  // The search resumes after the inserted text, so text that `with` brings in is never searched
  // again.
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
    s.replace(at, what.size(), with);
}

// Release manifests often write "v1.2.3".
std::expected<SemVer, std::string> parse_release_version(std::string_view text) {
  // Only one lowercase leading 'v' is stripped: "v1.2.3" becomes "1.2.3", while "V1.2.3" goes to
  // parse_semver unchanged.
  if (text.starts_with('v')) text.remove_prefix(1);
  return parse_semver(text);
}

// A missing key and a non-string value are treated alike, so "notes": 5 counts as no notes rather
// than an error.
std::optional<std::string> optional_string(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<uint64_t> content_length(const http::Response& r) {
  for (const auto& [name, value] : r.headers) {
    // 14 is the length of "content-length"; other header names are skipped without copying them.
    // The first header with that name decides, and a value stoull cannot read gives no length.
    if (name.size() != 14) continue;
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    if (lower != "content-length") continue;
    try {
      return std::stoull(value);
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

constexpr std::string_view kInsecurePackage =
    "The update package must be downloaded over a secure protocol like `https`; nothing was "
    "installed.";

// The resource id an update command names in its arguments.
std::expected<uint64_t, std::string> rid_arg(const Json& args, std::string_view command) {
  // A non-object `args` is treated as having no rid. Negative numbers are refused before
  // get<uint64_t>, so -1 cannot wrap to a huge id.
  auto it = args.is_object() ? args.find("rid") : args.end();
  if (it == args.end() || !it->is_number_integer() || it->get<int64_t>() < 0)
    return std::unexpected("invalid args `rid` for command `" + std::string(command) + "`");
  return it->get<uint64_t>();
}

std::string invalid_rid(uint64_t rid) {
  return "resource id " + std::to_string(rid) + " is invalid";
}

// For example "linux-x86_64", the key of this machine's entry under a manifest's "platforms".
std::string platform_key() { return std::string(kTarget) + "-" + std::string(arch()); }

// The update described by a manifest, or nothing when it is not newer than `current`.
std::expected<std::optional<Update>, std::string> read_manifest(std::string_view body,
                                                                const std::string& current) {
  auto doc = json::parse(body);
  if (!doc) return std::unexpected("The release manifest is not valid JSON: " + doc.error());
  if (!doc->is_object()) return std::unexpected("The release manifest is not a JSON object");
  auto version_text = optional_string(*doc, "version");
  if (!version_text) return std::unexpected("The release manifest has no \"version\"");
  auto version = parse_release_version(*version_text);
  if (!version)
    return std::unexpected("The release manifest's version is not a semantic version: " +
                           version.error());
  auto own = parse_semver(current);
  if (!own) return std::unexpected("The program's version is not a semantic version");
  // The version is compared before the platform entry is looked for. A release that is not newer
  // (equal counts) yields nothing, even if the manifest has no package for this platform.
  if (compare_precedence(*version, *own) <= 0) return std::nullopt;

  // Without "platforms", url and signature are read from the top level. With it, they come only
  // from this platform's entry. Version, date and notes always come from the top level.
  const Json* entry = &*doc;
  if (auto platforms = doc->find("platforms"); platforms != doc->end()) {
    if (!platforms->is_object())
      return std::unexpected("The release manifest's \"platforms\" is not an object");
    auto it = platforms->find(platform_key());
    if (it == platforms->end() || !it->is_object())
      return std::unexpected("The release manifest has no package for " + platform_key());
    entry = &*it;
  }
  Update u;
  u.current_version = current;
  // The normalized form is stored, so "v0.2.0" becomes "0.2.0". download() compares the signed
  // version against this exact text.
  u.version = version->to_string();
  u.date = optional_string(*doc, "pub_date");
  u.notes = optional_string(*doc, "notes");
  auto url = optional_string(*entry, "url");
  auto signature = optional_string(*entry, "signature");
  if (!url || url->empty())
    return std::unexpected("The release manifest gives no package address for " + platform_key());
  if (!signature || signature->empty())
    return std::unexpected("The release manifest gives no signature for " + platform_key());
  auto parsed = parse_url(*url);
  // Any scheme other than http or https gets the "not a web address" message. Plain http passes
  // this test and gets kInsecurePackage on the next line.
  if (!parsed || (parsed->scheme() != "https" && parsed->scheme() != "http"))
    return std::unexpected("The release manifest's package address is not a web address");
  if (parsed->scheme() != "https") return std::unexpected(std::string(kInsecurePackage));
  u.url = parsed->href();
  u.signature = *signature;
  return u;
}

}  // namespace

// Fields are split on single spaces or tabs. Empty fields from repeated separators fail the prefix
// test and are skipped. Example: "timestamp:1 version:v0.2.0" gives "v0.2.0", which is returned as
// "0.2.0". Two version fields are refused even when they agree.
std::expected<std::string, std::string> signed_version(std::string_view comment) {
  std::optional<std::string_view> field;
  while (!comment.empty()) {
    size_t end = comment.find_first_of(" \t");
    std::string_view f = comment.substr(0, end);
    // When no separator remains, the whole rest is consumed as the last field and the loop ends.
    comment.remove_prefix(end == std::string_view::npos ? comment.size() : end + 1);
    if (!f.starts_with(kVersionField)) continue;
    if (field) return std::unexpected("its trusted comment names more than one version");
    field = f.substr(kVersionField.size());
  }
  if (!field)
    return std::unexpected("its trusted comment names no version (\"" + std::string(kVersionField) +
                           "X.Y.Z\")");
  auto v = parse_release_version(*field);
  if (!v)
    return std::unexpected("its trusted comment's version is not a semantic version: " +
                           std::string(*field));
  return v->to_string();
}

// Chosen at compile time. On any other processor, "unknown" makes the platform key
// "linux-unknown".
std::string_view arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#elif defined(__arm__)
  return "armv7";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

// Started carries the announced length or null. Chunk carries its byte count. Finished leaves the
// switch and gets the shared payload that has no "data".
Json progress_payload(const Progress& p) {
  switch (p.kind) {
    case Progress::Kind::Started:
      return {{"event", "Started"},
              {"data",
               {{"contentLength", p.content_length ? Json(*p.content_length) : Json(nullptr)}}}};
    case Progress::Kind::Chunk:
      return {{"event", "Progress"}, {"data", {{"chunkLength", p.chunk_length}}}};
    case Progress::Kind::Finished:
      break;
  }
  return {{"event", "Finished"}};
}

// One bad endpoint refuses the whole settings. Endpoints are kept as raw text because placeholders
// are filled at each check, so the template itself must parse as a URL.
std::expected<Updater, std::string> Updater::create(const Json& settings,
                                                    std::string current_version, Options options) {
  if (!settings.is_object()) return std::unexpected("The updater has no settings");
  auto eps = settings.find("endpoints");
  if (eps == settings.end() || !eps->is_array() || eps->empty())
    return std::unexpected("The updater has no endpoints configured");
  Updater u;
  for (const auto& ep : *eps) {
    if (!ep.is_string()) return std::unexpected("The configured updater endpoint is not a text");
    auto url = parse_url(ep.get<std::string>());
    if (!url)
      return std::unexpected("The configured updater endpoint is not a valid URL: " + url.error());
    if (url->scheme() != "https") return std::unexpected(std::string(kInsecureEndpoint));
    u.endpoints_.push_back(ep.get<std::string>());
  }
  if (!parse_semver(current_version))
    return std::unexpected("The program's version is not a semantic version");
  u.current_version_ = std::move(current_version);

  // A bad key does not stop the program; it refuses every download instead.
  auto key = settings.find("pubkey");
  // Key problems are stored, not returned, so the updater is still created. download() reports the
  // stored reason when it reaches the signature check.
  if (key == settings.end() || !key->is_string()) {
    u.pubkey_ = std::unexpected("no public key is configured");
  } else if (auto text = base64_decode(key->get<std::string>()); !text) {
    u.pubkey_ = std::unexpected("it is not Base64");
  } else {
    u.pubkey_ = minisign::parse_public_key(
        std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
  }
  u.options_ = std::move(options);
  return u;
}

std::vector<std::string> Updater::endpoint_urls() const {
  std::vector<std::string> out;
  // Each template is copied by value, so endpoints_ keeps its placeholders for later checks. Every
  // occurrence of each placeholder is replaced.
  for (std::string s : endpoints_) {
    replace_all(s, "{{target}}", kTarget);
    replace_all(s, "{{arch}}", arch());
    replace_all(s, "{{current_version}}", current_version_);
    replace_all(s, "{{bundle_type}}", kBundleType);
    out.push_back(std::move(s));
  }
  return out;
}

namespace {

// A request to the update server: HTTPS only, with the test CA where one is set; the head
// within the check time, the body within `body_timeout` and at most `max_body` bytes.
http::Request update_request(const Options& options, std::string url, const char* accept,
                             std::chrono::milliseconds body_timeout, uint64_t max_body) {
  http::Request req;
  req.url = std::move(url);
  req.headers = {{"Accept", accept}};
  req.ca_file = options.ca_file;
  req.head_timeout = options.check_timeout;
  req.body_timeout = body_timeout;
  req.https_only = true;
  req.max_body = max_body;
  return req;
}

}  // namespace

// Stale downloads are swept before any network traffic. last_error holds only the latest failure.
// A 204 ends the search with no update. The first 200 with a readable body decides, even if its
// manifest is then refused. Other statuses and failures move on to the next endpoint.
std::expected<std::optional<Update>, std::string> Updater::check() const {
  sweep_stale_downloads(executable());
  std::string last_error = "The updater has no endpoints configured";
  for (const auto& text : endpoint_urls()) {
    auto url = parse_url(text);
    if (!url) {
      last_error = "The updater endpoint is not a valid URL once filled in: " + url.error();
      continue;
    }
    auto resp =
        http::perform(update_request(options_, url->href(), "application/json",
                                     options_.check_timeout, http::limits::kReleaseManifest));
    if (!resp) {
      switch (resp.error().kind) {
        case http::Error::Kind::Insecure:
          last_error = std::string(kInsecureEndpoint);
          break;
        case http::Error::Kind::Body:
          last_error = "The release manifest could not be read: " + resp.error().message;
          break;
        default:
          last_error = "Could not reach the update server: " + resp.error().message;
      }
      continue;
    }
    // A 204 is taken before the body is inspected, so a broken body on a 204 does not matter.
    if (resp->status == 204) return std::nullopt;
    if (resp->status != 200) {
      last_error = "The update server answered with status " + std::to_string(resp->status);
      continue;
    }
    if (resp->body_error) {
      last_error = "The release manifest could not be read: " + *resp->body_error;
      continue;
    }
    return read_manifest(resp->body, current_version_);
  }
  return std::unexpected(last_error);
}

std::filesystem::path Updater::executable() const {
  return options_.executable.empty() ? process::executable_path() : options_.executable;
}

std::expected<StagedPackage, std::string> Updater::download(const Update& update,
                                                            const ProgressFn& on_progress) const {
  auto notify = [&](Progress p) {
    if (on_progress) on_progress(p);
  };
  auto staged = StagedPackage::create(executable());
  if (!staged) return std::unexpected(staged.error());
  http::Request req = update_request(options_, update.url, "application/octet-stream",
                                     options_.download_timeout, http::limits::kUpdatePackage);
  bool started = false;
  // On the first chunk, Started is sent with the server's total. Each chunk then sends its own
  // length. Returning true lets the transfer go on.
  req.on_chunk = [&](uint64_t len, std::optional<uint64_t> total) {
    if (!started) {
      started = true;
      notify({Progress::Kind::Started, total, 0});
    }
    notify({Progress::Kind::Chunk, std::nullopt, len});
    return true;
  };
  std::optional<std::string> write_error;
  // A failed write records its reason and returns false to the transfer.
  req.body_sink = [&](std::string_view data) {
    auto ok = staged->write(data);
    if (!ok) write_error = ok.error();
    return ok.has_value();
  };
  auto resp = http::perform(req);
  // The recorded write error is checked first, so a disk failure is reported as itself rather than
  // as the transfer failure it caused.
  if (write_error) return std::unexpected(*write_error);
  if (!resp) {
    if (resp.error().kind == http::Error::Kind::Insecure)
      return std::unexpected(std::string(kInsecurePackage));
    return std::unexpected("Could not download the update: " + resp.error().message);
  }
  if (resp->status < 200 || resp->status > 299)
    return std::unexpected("The update server answered the download with status " +
                           std::to_string(resp->status));
  if (resp->body_error)
    return std::unexpected("The update download broke off (" + *resp->body_error +
                           "); nothing was installed.");
  // With an empty body on_chunk never runs, so Started is sent here using the Content-Length
  // header.
  if (!started) notify({Progress::Kind::Started, content_length(*resp), 0});
  notify({Progress::Kind::Finished, std::nullopt, 0});

  // Every refusal below returns early. The StagedPackage is then dropped, which removes the
  // temporary file.
  auto refused = [](const std::string& why) {
    return std::unexpected("The update's signature could not be verified (" + why +
                           "); nothing was installed.");
  };
  if (!pubkey_) return refused("the configured public key is not valid: " + pubkey_.error());
  auto sig_text = base64_decode(update.signature);
  if (!sig_text) return refused("the signature is not Base64");
  auto sig = minisign::parse_signature(
      std::string_view(reinterpret_cast<const char*>(sig_text->data()), sig_text->size()));
  if (!sig) return refused(sig.error());
  // The signature is checked against the whole file as it lies on disk, read through the read-only
  // mapping.
  auto bytes = staged->contents();
  if (!bytes) return std::unexpected(bytes.error());
  auto comment = minisign::verify(*pubkey_, *sig, *bytes);
  if (!comment) return refused(comment.error());
  // Only now is the trusted comment known to come from the key's owner.
  auto version = signed_version(*comment);
  if (!version) return refused(version.error());
  // A validly signed package offered under a different version is refused. For example, a
  // signature naming "0.1.9" for an update offered as "0.2.0".
  if (*version != update.version)
    return std::unexpected("The update's signature is for version " + *version +
                           ", not for the offered " + update.version + "; nothing was installed.");
  return std::move(*staged);
}

// check_executable runs on the mapped bytes before the package is moved into replace_executable,
// so a file this machine cannot run never replaces the executable.
std::expected<PreviousVersion, std::string> Updater::install(StagedPackage package) const {
  auto bytes = package.contents();
  if (!bytes) return std::unexpected(bytes.error());
  if (auto ok = check_executable(*bytes); !ok) return std::unexpected(ok.error());
  return replace_executable(std::move(package));
}

std::expected<void, std::string> Updater::download_and_install(
    const Update& update, const ProgressFn& on_progress) const {
  auto package = download(update, on_progress);
  if (!package) return std::unexpected(package.error());
  auto previous = install(std::move(*package));
  if (!previous) return std::unexpected(previous.error());
  std::string why;
  if (options_.restart) {
    why = options_.restart();
  } else {
    process::RestartWatch watch;
    watch.start_timeout = options_.start_timeout;
    // When the new copy reports it has started, the kept previous executable is discarded.
    // `previous` lives on this frame for as long as restart runs.
    watch.on_started = [&previous] { previous->discard(); };
    why = process::restart(watch);
  }
  if (why.empty()) {
    previous->discard();
    return {};
  }
  std::string error;
  // When the restart fails, the previous executable is put back. The message says whether that
  // also failed, and is logged to stderr as well as returned.
  if (auto back = previous->put_back(); !back)
    error = "The update was installed, but the program could not restart: " + why +
            "; the previous version could not be put back either (" + back.error() + ").";
  else
    error = "The new version could not start (" + why + "); the previous version was put back.";
  std::cerr << "update: " << error << "\n";
  return std::unexpected(error);
}

std::expected<Json, std::string> Commands::check() {
  auto found = updater_->check();
  // The network check runs outside the lock so other commands are not held up. A failure or "no
  // update" drops every held update.
  if (!found || !*found) {
    std::lock_guard lk(mu_);
    updates_.clear();
  }
  if (!found) return std::unexpected(found.error());
  if (!*found) return Json(nullptr);
  const Update& u = **found;
  // rid 0 is a placeholder. The real id is set below, under the lock, after earlier updates are
  // cleared. For example, the first found update gets rid 1 and the next check's gets rid 2, which
  // replaces it.
  Json out = {{"rid", 0},
              {"currentVersion", u.current_version},
              {"version", u.version},
              {"date", u.date ? Json(*u.date) : Json(nullptr)},
              {"body", u.notes ? Json(*u.notes) : Json(nullptr)}};
  std::lock_guard lk(mu_);
  // The page holds only the update of its latest check: the earlier ones are let go.
  updates_.clear();
  uint64_t rid = next_rid_++;
  updates_.emplace(rid, u);
  out["rid"] = rid;
  return out;
}

std::expected<Json, std::string> Commands::download_and_install(
    const Json& args, const std::function<void(const Json&)>& emit) {
  auto rid = rid_arg(args, "download_and_install");
  if (!rid) return std::unexpected(rid.error());
  // The Update is copied under the lock and the lock is released before the long download. A
  // close() or a new check during the download does not affect it.
  Update update;
  {
    std::lock_guard lk(mu_);
    auto u = updates_.find(*rid);
    if (u == updates_.end()) return std::unexpected(invalid_rid(*rid));
    update = u->second;
  }
  auto done = updater_->download_and_install(update, [&](const Progress& p) {
    if (emit) emit(progress_payload(p));
  });
  if (!done) return std::unexpected(done.error());
  return Json(nullptr);
}

std::expected<Json, std::string> Commands::close(const Json& args) {
  auto rid = rid_arg(args, "close");
  if (!rid) return std::unexpected(rid.error());
  std::lock_guard lk(mu_);
  // erase returns 0 for an id that is not held, including one already let go by a later check.
  if (updates_.erase(*rid) == 0) return std::unexpected(invalid_rid(*rid));
  return Json(nullptr);
}

size_t Commands::held() const {
  std::lock_guard lk(mu_);
  return updates_.size();
}

}  // namespace qm::updater
