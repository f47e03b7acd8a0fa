/*
 * Registers the program as the desktop's handler for its configured URL schemes on freedesktop
 * systems and keeps the links it was launched with. deep_link_config draws schemes and identity
 * from the app context; XdgDeepLinks filters the launch arguments into its current links, which
 * get_current and set_current read and replace under a mutex. register_all writes a desktop entry
 * into the user's applications folder unless an entry the desktop already finds runs this
 * executable, then runs xdg-mime per scheme unless mimeapps.list already names the file.
 * desktop_exec_line and desktop_exec_program are inverse encodings of the Exec key: one writes it,
 * the other tells whose program an existing entry runs.
 */
#include "shell/linux/deep_link_xdg.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include "platform/data_dirs.h"
#include "platform/posix_files.h"
#include "platform/small_file.h"
#include "platform/url.h"

extern char** environ;

namespace qm::shell {

namespace {

// Empty PATH components are skipped rather than read as the current folder; with PATH unset a
// fixed default list is searched.
std::optional<std::string> find_in_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t colon = dirs.find(':', start);
    std::string dir =
        dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!dir.empty()) {
      std::string candidate = dir + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return std::nullopt;
}

// Runs the program with this argument list (no shell) and waits for it, at most `timeout`.
// The child's output goes to /dev/null. Returns its exit status.
std::expected<int, std::string> run_tool(const std::string& program,
                                         const std::vector<std::string>& args,
                                         std::chrono::seconds timeout) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Only stdout and stderr are redirected; the child inherits stdin and the environment.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns its error number instead of setting errno, so rc is passed on explicitly.
  if (rc != 0) return std::unexpected(errno_text("cannot run " + program, rc));

  auto ended = wait_child_until(pid, std::chrono::steady_clock::now() + timeout);
  if (!ended) {
    errno = ended.error();
    return std::unexpected(errno_text("waitpid"));
  }
  // The deadline passed with the child still running: it is killed and then reaped so no zombie is
  // left behind.
  if (!*ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return std::unexpected(program + " did not finish in time");
  }
  const int status = (*ended)->status;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return std::unexpected(program + " ended by signal " + std::to_string(WTERMSIG(status)));
}

std::filesystem::path user_config_dir() {
  const char* v = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored, as the base-directory rule requires; without HOME the
  // fallback is "/.config".
  if (v && v[0] == '/') return v;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "/") / ".config";
}

// Whether the user's mimeapps.list already names our file as the scheme's default handler.
bool is_default_handler(const std::string& scheme, const std::string& file_name) {
  // The desktop's file, often a link into the user's own dotfiles: links are followed.
  auto text =
      read_small_file_or_report(user_config_dir() / "mimeapps.list", Links::Follow, "deep-link");
  if (!text) return false;
  const std::string want = "x-scheme-handler/" + scheme + "=" + file_name;
  bool in_defaults = false;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Only lines in the [Default Applications] group count, and only one naming exactly our file,
    // with or without a trailing ';': for scheme "foo" and "x.desktop",
    // "x-scheme-handler/foo=other.desktop;x.desktop;" does not match.
    if (!line.empty() && line[0] == '[') {
      in_defaults = line == "[Default Applications]";
    } else if (in_defaults && (line == want || line == want + ";")) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Example: "/opt/my app/run" becomes "\"/opt/my app/run\" %u"; a path "/a\b" is quoted with its
// backslash escaped, then every backslash is doubled again, giving four in the result.
std::string desktop_exec_line(const std::filesystem::path& exe) {
  const std::string path = exe.string();
  std::string arg;
  for (char c : path) {
    if (c == '%') arg += '%';  // a field code unless doubled
    arg += c;
  }
  // Quoted only when it has to be: the generic xdg-open takes the first word of Exec as is
  // and cannot run a quoted program.
  if (path.find_first_of(" \t\n\"'\\><~|&;$*?#()`") != std::string::npos) {
    std::string quoted = "\"";
    for (char c : arg) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      quoted += c;
    }
    arg = quoted + "\"";
  }
  // The value is a string value too: its own backslashes are escaped once more.
  std::string value;
  for (char c : arg + " %u") {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

// Reverses desktop_exec_line for the program only: string escapes (\s, \n, \t, \r; any other
// escaped character as itself), then the quoting, then "%%" to "%". Arguments after the first word
// are ignored.
std::optional<std::filesystem::path> desktop_exec_program(const std::string& value) {
  // First the string value's own escapes, then the Exec quoting.
  std::string raw;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      raw += value[i];
      continue;
    }
    char c = value[++i];
    raw += c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
  }
  std::string word;
  size_t i = 0;
  if (!raw.empty() && raw[0] == '"') {
    for (i = 1; i < raw.size() && raw[i] != '"'; ++i) {
      if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
      word += raw[i];
    }
    // An unclosed quote yields no program rather than a truncated path.
    if (i == raw.size()) return std::nullopt;  // no closing quote
  } else {
    for (; i < raw.size() && raw[i] != ' ' && raw[i] != '\t'; ++i) word += raw[i];
  }
  std::string path;
  for (size_t k = 0; k < word.size(); ++k) {
    if (word[k] == '%' && k + 1 < word.size() && word[k + 1] == '%') ++k;
    path += word[k];
  }
  if (path.empty()) return std::nullopt;
  return std::filesystem::path(path);
}

DeepLinkConfig deep_link_config(const AppContext& ctx, std::filesystem::path executable) {
  DeepLinkConfig dl;
  // Schemes come from the "deep-link" settings' desktop.schemes array; non-string items are
  // skipped, and with no such setting the list stays empty, which makes register_all do nothing.
  if (const Json* s = ctx.configuration.facility_settings.find("deep-link")) {
    const Json* schemes =
        s->contains("desktop") && (*s)["desktop"].is_object() && (*s)["desktop"].contains("schemes")
            ? &(*s)["desktop"]["schemes"]
            : nullptr;
    if (schemes && schemes->is_array())
      for (const auto& v : *schemes)
        if (v.is_string()) dl.schemes.push_back(v.get<std::string>());
  }
  dl.app_id = ctx.configuration.identifier;
  dl.app_name = ctx.configuration.product_name.value_or(ctx.package.name);
  dl.executable = std::move(executable);
  dl.comment = std::string(ctx.package.description);
  dl.icon = ctx.configuration.identifier;
  return dl;
}

namespace {

struct SeenEntry {
  std::filesystem::path path;
  std::string text;
};

// The desktop entry that the desktop finds under this file name: the user's own folder first,
// then each folder of $XDG_DATA_DIRS in order.
std::optional<SeenEntry> seen_entry(const std::filesystem::path& user_dir,
                                    const std::string& name) {
  // The user's folder comes first so its entry shadows any installation's; relative entries of
  // XDG_DATA_DIRS are skipped, and an unset or empty variable uses the default pair.
  std::vector<std::filesystem::path> dirs{user_dir};
  const char* env = std::getenv("XDG_DATA_DIRS");
  std::string list = env && env[0] ? env : "/usr/local/share:/usr/share";
  std::istringstream parts(list);
  for (std::string d; std::getline(parts, d, ':');) {
    if (!d.empty() && d[0] == '/') dirs.push_back(std::filesystem::path(d) / "applications");
  }
  for (const auto& d : dirs) {
    // Our own folder's file is always renamed into place: a link there is not ours. An
    // installation's folders may hold links.
    auto links = d == user_dir ? Links::Refuse : Links::Follow;
    if (auto text = read_small_file_or_report(d / name, links, "deep-link"))
      return SeenEntry{d / name, std::move(*text)};
  }
  return std::nullopt;
}

// The value of `key` in the entry's [Desktop Entry] group.
std::optional<std::string> entry_value(const std::string& text, const std::string& key) {
  std::istringstream lines(text);
  bool in_main = false;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '[') {
      in_main = line == "[Desktop Entry]";
    } else if (in_main && line.starts_with(key + "=")) {
      return line.substr(key.size() + 1);
    }
  }
  return std::nullopt;
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec1, ec2;
  auto ca = std::filesystem::weakly_canonical(a, ec1);
  auto cb = std::filesystem::weakly_canonical(b, ec2);
  // weakly_canonical resolves links and dot segments where the path exists; if either resolution
  // fails, the paths are compared as written.
  return ec1 || ec2 ? a == b : ca == cb;
}

bool entry_runs(const std::string& text, const std::filesystem::path& exe) {
  auto exec = entry_value(text, "Exec");
  auto program = exec ? desktop_exec_program(*exec) : std::nullopt;
  // A relative program, which the desktop would look up in PATH, never counts as this executable.
  return program && program->is_absolute() && same_file(*program, exe);
}

bool entry_is_installed(const std::string& text) {
  std::string mark = XdgDeepLinks::kInstalledMark;
  auto eq = mark.find('=');
  // The installed mark is a "key=value" line; it is split at its first '=' and the entry's value
  // for that key compared.
  return entry_value(text, mark.substr(0, eq)) == mark.substr(eq + 1);
}

}  // namespace

XdgDeepLinks::XdgDeepLinks(DeepLinkConfig config, const std::vector<std::string>& launch_args)
    : config_(std::move(config)) {
  std::vector<std::string> links;
  // Only arguments that parse as URLs with a configured scheme are kept, in serialized form;
  // current_ is assigned only when at least one matched.
  for (const auto& arg : launch_args) {
    auto url = parse_url(arg);
    if (!url) continue;
    if (std::find(config_.schemes.begin(), config_.schemes.end(), url->scheme()) ==
        config_.schemes.end()) {
      continue;
    }
    links.push_back(url->href());
  }
  if (!links.empty()) current_ = std::move(links);
}

// Looser than the constructor's filter: reads_as_scheme accepts an argument whose scheme matches
// even if the rest does not parse.
bool XdgDeepLinks::is_link_argument(std::string_view arg) const {
  for (const auto& scheme : config_.schemes)
    if (reads_as_scheme(arg, scheme)) return true;
  return false;
}

std::string XdgDeepLinks::desktop_entry(bool installed) const {
  std::string mime;
  for (const auto& s : config_.schemes) mime += "x-scheme-handler/" + s + ";";
  std::string text = "[Desktop Entry]\nType=Application\nName=" + config_.app_name + "\n";
  if (!config_.comment.empty()) text += "Comment=" + config_.comment + "\n";
  if (!config_.icon.empty()) text += "Icon=" + config_.icon + "\n";
  text += "Exec=" + desktop_exec_line(config_.executable) +
          "\n"
          "Terminal=false\n"
          "Categories=Utility;Accessibility;\n"
          "Keywords=dictation;speech;voice;transcription;microphone;\n"
          "MimeType=" +
          mime + "\n";
  // A copy run from its build folder takes the links but stays out of the menu.
  text += installed ? std::string(kInstalledMark) + "\n" : std::string("NoDisplay=true\n");
  return text;
}

std::expected<void, std::string> XdgDeepLinks::register_all() {
  if (config_.schemes.empty()) return {};
  const std::string exe = config_.executable.string();
  // The Exec line cannot hold a relative path or a line break, so either is refused before
  // anything is written.
  if (!config_.executable.is_absolute() || exe.find_first_of("\n\r") != std::string::npos) {
    return std::unexpected("cannot register the URL scheme for the program path " + exe);
  }
  auto data = user_data_dir();
  if (!data) return std::unexpected(data.error());
  const std::filesystem::path dir = *data / "applications";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected("cannot create " + dir.string() + ": " + ec.message());
  const std::filesystem::path file = dir / desktop_file_name();
  const auto seen = seen_entry(dir, desktop_file_name());
  const bool ours = seen && entry_runs(seen->text, config_.executable);
  const bool installed = seen && entry_is_installed(seen->text);
  // Another copy's installed entry is left alone; a non-installed entry running another program is
  // overwritten in our folder, which shadows any installation's.
  if (installed && !ours) {
    return std::unexpected("the installed entry " + seen->path.string() +
                           " runs another copy of the program; it keeps the links");
  }
  // An entry elsewhere that runs us serves as it is; our own folder's is brought up to date
  // (keeping an installation's mark).
  const std::string entry = desktop_entry(installed);
  // Cases: no entry, or one not running us, is written; an entry elsewhere that runs us is used as
  // is; our folder's entry that runs us is rewritten only if its text differs.
  const bool write = !ours || (seen->path == file && seen->text != entry);
  // xdg-mime takes a noticeable part of a second: skip it when nothing would change.
  bool current = !write;
  for (const auto& scheme : config_.schemes) {
    // Every scheme must already be the default: with two schemes and one registered, xdg-mime
    // still runs for both.
    current = current && is_default_handler(scheme, desktop_file_name());
  }
  if (current) return {};
  if (write) {
    // The entry is replaced atomically with mode 0644, so a reader never sees half a file.
    if (auto w = write_file_atomically(file, entry, 0644); !w) {
      return std::unexpected(errno_text("cannot write " + file.string(), w.error().err));
    }
  }

  auto xdg_mime = find_in_path("xdg-mime");
  if (!xdg_mime) return std::unexpected(std::string("xdg-mime not found (install xdg-utils)"));
  for (const auto& scheme : config_.schemes) {
    auto rc = run_tool(*xdg_mime, {"default", desktop_file_name(), "x-scheme-handler/" + scheme},
                       std::chrono::seconds(10));
    // The first scheme that fails stops the rest; earlier schemes stay registered.
    if (!rc) return std::unexpected(rc.error());
    if (*rc != 0) {
      return std::unexpected("xdg-mime default failed for x-scheme-handler/" + scheme +
                             " (status " + std::to_string(*rc) + ")");
    }
  }
  // Optional: some desktops only look at the cache.
  if (auto udd = find_in_path("update-desktop-database"); udd && write) {
    (void)run_tool(*udd, {dir.string()}, std::chrono::seconds(10));
  }
  return {};
}

std::optional<std::vector<std::string>> XdgDeepLinks::get_current() const {
  std::lock_guard lk(mu_);
  // The links are copied under the mutex, so the caller gets a snapshot that later set_current
  // calls do not change.
  return current_;
}

void XdgDeepLinks::set_current(std::vector<std::string> links) {
  std::lock_guard lk(mu_);
  current_ = std::move(links);
}

}  // namespace qm::shell
