// The context is built on a thread of its own with an 8 MiB stack; std::thread cannot set a
// stack size, so this uses pthreads directly.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "config/app_context.h"

namespace qm {
namespace {

constexpr size_t kContextStackSize = 8 * 1024 * 1024;

struct ContextJob {
  AppContext (*body)(WebAssets);
  WebAssets assets;
  std::optional<AppContext> context;
  bool failed = false;
};

void* context_thread_entry(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->context.emplace(job->body(std::move(job->assets)));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "context thread failed: %s\n", e.what());
    job->failed = true;
  } catch (...) {
    std::fputs("context thread failed\n", stderr);
    job->failed = true;
  }
  return nullptr;
}

[[noreturn]] void fatal(const char* message, int error) {
  std::fprintf(stderr, "%s: %s\n", message, std::strerror(error));
  std::fflush(stderr);
  std::_Exit(101);
}

}  // namespace

AppContext build_context_on_startup_thread(WebAssets web_assets, AppContext (*body)(WebAssets)) {
  ContextJob job{body, std::move(web_assets), std::nullopt, false};
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) rc = pthread_attr_setstacksize(&attr, kContextStackSize);
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, context_thread_entry, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal("unable to create thread with 8MiB stack", rc);
  rc = pthread_join(thread, nullptr);
  if (rc != 0) fatal("unable to join the context thread", rc);
  if (job.failed || !job.context) {
    // The thread has written its own report; start-up ends here without unwinding.
    std::fputs("the generated context failed during its creation\n", stderr);
    std::fflush(stderr);
    std::_Exit(101);
  }
  return std::move(*job.context);
}

}  // namespace qm
