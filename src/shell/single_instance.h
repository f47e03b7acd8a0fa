#pragma once
// One running instance per user. The first launch listens on a Unix socket in the user's
// runtime folder (named after the application identifier; see user_runtime_dir for the
// folder); a later launch connects, hands over its argument list and working folder, and ends
// (exit status 0). Only a peer of the same user is heard (SO_PEERCRED), a message is at most
// kMaxMessage bytes, each connection has kPeerDeadlineMs in all to deliver it, connections are
// served side by side (a slow one holds up no other), and anything malformed is dropped. A
// socket left behind by a crashed run is taken over.
//
// A socket path longer than a Unix socket address holds (a long home folder) is reached
// through an open descriptor of its folder, as /proc/self/fd/N/NAME.
//
// Wiring in the shell:
//   auto r = SingleInstance::acquire(app_id, argv, cwd, post_to_main, on_second);
//   if (!r) -> print r.error() and end with a non-zero status: an instance may be running
//              that did not take this launch, and two must never run side by side
//   else if (r->handed_over) -> exit(0)
//   else keep r->guard for the life of the program. For a restart, pause() it and give the
//   new copy listen_fd(), which it passes to acquire() as `inherited` and serves from its
//   start; resume() it when the new copy did not take over.
#include <atomic>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qm::shell {

class SingleInstance {
 public:
  // Called on the main thread (through PostToMain) with the second launch's argument list,
  // program path first, and its working folder. The second launch ends as handed over as soon
  // as the main thread has taken it, just before this is called; a launch that the main
  // thread never takes (the loop drops the task) is refused, never lost.
  using OnSecondInstance =
      std::function<void(const std::vector<std::string>& argv, const std::string& cwd)>;
  // Runs the task on the main thread; false when the loop no longer takes tasks.
  using PostToMain = std::function<bool(std::function<void()>)>;

  // Room for any command line that Linux can start a program with (its argument and
  // environment strings together are at most 6 MiB), with the length fields of the wire form.
  static constexpr size_t kMaxMessage = 16 * 1024 * 1024;
  // How long one connection may take to deliver its message, all of it together.
  static constexpr int kPeerDeadlineMs = 5000;
  // Connections served at the same time; further ones are closed at once.
  static constexpr size_t kMaxPeers = 16;

  struct Acquired {
    std::unique_ptr<SingleInstance> guard;  // set when this is the first instance
    bool handed_over = false;               // true: another instance has the launch now
  };

  // `folder` replaces the user's runtime folder (tests). `inherited` (owned from here on) is
  // the listening socket that a restart's old copy passed on: when it is one, this launch is
  // the instance at once, without the lock or a hand-over.
  static std::expected<Acquired, std::string> acquire(
      const std::string& app_id, const std::vector<std::string>& argv, const std::string& cwd,
      PostToMain post, OnSecondInstance on_second,
      std::optional<std::filesystem::path> folder = std::nullopt, int inherited = -1);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Stops taking launches while the socket stays bound and open, so that launches wait on it
  // for whoever serves it next (a restart's new copy). Launches already read and waiting for
  // the main thread are taken here, on the calling (main) thread; one still arriving has up
  // to kPauseDrainMs to finish.
  void pause();
  // Takes launches again after pause().
  void resume();
  // Stops listening and removes the socket (at the end of the program); a paused guard leaves
  // the socket to the copy it was passed on to.
  void release();

  const std::filesystem::path& socket_path() const { return path_; }
  int listen_fd() const { return listen_fd_; }

  static constexpr int kPauseDrainMs = 1000;

  // The wire form (exposed for tests): "QMI1", u32 body length, then the body: u32 argc,
  // each argument as u32 length + bytes, the folder as u32 length + bytes (little endian).
  static std::expected<std::string, std::string> encode(const std::vector<std::string>& argv,
                                                        const std::string& cwd);
  static std::optional<std::pair<std::vector<std::string>, std::string>> decode_body(
      std::string_view body);

 private:
  SingleInstance(int listen_fd, std::filesystem::path path, PostToMain post,
                 OnSecondInstance on_second);
  struct Peer;
  struct Launch;
  std::expected<void, std::string> start();
  void stop(bool drain);
  void serve();
  // Reads what has arrived; false when the connection is done with (taken or dropped).
  bool on_readable(Peer& peer);
  // Acknowledges the launch and hands it to on_second, once.
  static void take(Launch& launch, const OnSecondInstance& on_second);

  int listen_fd_;
  int wake_[2] = {-1, -1};
  std::filesystem::path path_;
  unsigned long inode_ = 0;
  PostToMain post_;
  OnSecondInstance on_second_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> drain_{false};
  std::atomic<bool> released_{false};
  bool paused_ = false;  // on the owner's thread
  std::mutex mu_;
  std::vector<std::weak_ptr<Launch>> pending_;  // posted to the main thread, not yet taken
};

}  // namespace qm::shell
