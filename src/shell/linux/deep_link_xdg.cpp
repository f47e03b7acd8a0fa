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
#include "platform/small_file.h"
#include "platform/url.h"

extern char** environ;

namespace qm::shell {

namespace {

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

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
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return std::unexpected("cannot run " + program + ": " + std::strerror(rc));

  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return std::unexpected(program + " ended by signal " + std::to_string(WTERMSIG(status)));
    }
    if (r < 0 && errno != EINTR) return std::unexpected(errno_text("waitpid"));
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return std::unexpected(program + " did not finish in time");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Writes the file through a temporary beside it, so that a reader never sees half of it.
std::expected<void, std::string> write_atomically(const std::filesystem::path& path,
                                                  const std::string& text) {
  std::string tmp = path.string() + ".tmp-" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::unexpected(errno_text("cannot write " + tmp));
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      auto err = errno_text("cannot write " + tmp);
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected(err);
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    auto err = errno_text("cannot write " + tmp);
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto err = errno_text("cannot write " + path.string());
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  }
  return {};
}

std::filesystem::path user_config_dir() {
  const char* v = std::getenv("XDG_CONFIG_HOME");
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
    if (!line.empty() && line[0] == '[') {
      in_defaults = line == "[Default Applications]";
    } else if (in_defaults && (line == want || line == want + ";")) {
      return true;
    }
  }
  return false;
}

}  // namespace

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

XdgDeepLinks::XdgDeepLinks(DeepLinkConfig config, const std::vector<std::string>& launch_args)
    : config_(std::move(config)) {
  std::vector<std::string> links;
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

bool XdgDeepLinks::is_link_argument(std::string_view arg) const {
  // As the URL parser reads it: without leading C0 controls and spaces, and without tabs and
  // line breaks anywhere; the scheme in lower case.
  size_t i = 0;
  while (i < arg.size() && static_cast<unsigned char>(arg[i]) <= 0x20) ++i;
  std::string head;
  for (; i < arg.size() && head.size() < 256; ++i) {
    char c = arg[i];
    if (c == '\t' || c == '\n' || c == '\r') continue;
    head += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  for (const auto& scheme : config_.schemes)
    if (head.starts_with(scheme + ":")) return true;
  return false;
}

std::string XdgDeepLinks::desktop_entry() const {
  std::string mime;
  for (const auto& s : config_.schemes) mime += "x-scheme-handler/" + s + ";";
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" +
         config_.app_name +
         "\n"
         "Exec=" +
         desktop_exec_line(config_.executable) +
         "\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "MimeType=" +
         mime + "\n";
}

std::expected<void, std::string> XdgDeepLinks::register_all() {
  if (config_.schemes.empty()) return {};
  const std::string exe = config_.executable.string();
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
  const std::string entry = desktop_entry();
  // xdg-mime takes a noticeable part of a second: skip it when nothing would change.
  // Our own file, always renamed into place: a link or anything else there is rewritten.
  bool current = read_small_file_or_report(file, Links::Refuse, "deep-link") == entry;
  for (const auto& scheme : config_.schemes) {
    current = current && is_default_handler(scheme, desktop_file_name());
  }
  if (current) return {};
  if (auto w = write_atomically(file, entry); !w) return w;

  auto xdg_mime = find_in_path("xdg-mime");
  if (!xdg_mime) return std::unexpected(std::string("xdg-mime not found (install xdg-utils)"));
  for (const auto& scheme : config_.schemes) {
    auto rc = run_tool(*xdg_mime, {"default", desktop_file_name(), "x-scheme-handler/" + scheme},
                       std::chrono::seconds(10));
    if (!rc) return std::unexpected(rc.error());
    if (*rc != 0) {
      return std::unexpected("xdg-mime default failed for x-scheme-handler/" + scheme +
                             " (status " + std::to_string(*rc) + ")");
    }
  }
  // Optional: some desktops only look at the cache.
  if (auto udd = find_in_path("update-desktop-database")) {
    (void)run_tool(*udd, {dir.string()}, std::chrono::seconds(10));
  }
  return {};
}

std::optional<std::vector<std::string>> XdgDeepLinks::get_current() const {
  std::lock_guard lk(mu_);
  return current_;
}

void XdgDeepLinks::set_current(std::vector<std::string> links) {
  std::lock_guard lk(mu_);
  current_ = std::move(links);
}

}  // namespace qm::shell
