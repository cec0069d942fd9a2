#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "api/api.h"
#include "app/hub.h"
#include "app/peers.h"
#include "app/project_relay.h"
#include "app/settings.h"
#include "app/upload.h"
#include "app/user_places.h"
#include "cmd/commands.h"
#include "cmd/setup.h"
#include "platform/archive/zip_writer.h"
#include "platform/fs/fd.h"
#include "platform/fs/stale_temps.h"
#include "shared/ovlog/ovlog.h"
#include "shared/ovlog/stdlog.h"

namespace orvalis::cmd {
namespace {

struct StartFlags {
  std::string port, cert, key;
  std::string pidFile;  // written once the port is bound; empty: none
  // Unset: the BindAddress and TrustedProxies settings.
  std::optional<std::string> bind, trustedProxies;
  AppLimits limits;  // sign-in, thumbnails, shares
  // The server's limits; the defaults are those of ServerOptions and NewServer.
  std::uint64_t bodyLimit = 1ull << 20;
  std::uint64_t formBodyLimit = 64ull << 30;
  unsigned headerTimeout = 30, bodyTimeout = 30, idleTimeout = 60, writeTimeout = 60;  // seconds
  std::uint64_t bodyMinRate = 1024;          // bytes a second
  std::uint64_t bodyMemory = 256ull << 20;   // over all bodies arriving
  std::size_t maxConnections = 0;  // 0: three quarters of the descriptor limit
  std::size_t maxConnectionsPerAddress = 256;
  std::size_t workers = 0;  // 0: from the cores and the store pools' sizes (NewServer)
  std::size_t streamWorkers = 16;
  std::size_t ioThreads = 0;       // 0: from the cores, 2 to 8 (ServerOptions)
  std::size_t deflateThreads = 0;  // 0: one per core (NewServer)
  std::size_t websocketsPerUser = kWebSocketsPerUser;
  std::size_t archivesPerUser = kArchivesPerUser;
  std::int64_t unfinishedUploadHours = 24;
  std::int64_t idleMultipartMinutes = 15;
  ovlog::LogRotation logRotation;
  // Seconds a stop signal leaves what is in flight to finish; within the service unit's
  // TimeoutStopSec, after which the service manager kills the process.
  unsigned stopGrace = 30;
};

void applyLimits(const StartFlags& f, Server& server) {
  auto& o = server.Options;
  o.bodyLimit = f.bodyLimit;
  o.formBodyLimit = f.formBodyLimit;
  o.headerTimeout = std::chrono::seconds(f.headerTimeout);
  o.bodyTimeout = std::chrono::seconds(f.bodyTimeout);
  o.bodyMinRate = f.bodyMinRate;
  o.bodyMemory = f.bodyMemory;
  o.idleTimeout = std::chrono::seconds(f.idleTimeout);
  o.writeTimeout = std::chrono::seconds(f.writeTimeout);
  o.maxConnections = f.maxConnections;
  o.maxConnectionsPerAddress = f.maxConnectionsPerAddress;
  if (f.workers != 0) {
    o.workers = f.workers;
  }
  o.streamWorkers = f.streamWorkers;
  o.ioThreads = f.ioThreads;
  if (f.deflateThreads != 0) {
    server.ArchivePool = std::make_shared<platform::archive::DeflatePool>(f.deflateThreads);
  }
  server.WebSocketSlots = std::make_shared<UserPlaces>(kWebSocketPlaces, f.websocketsPerUser);
  server.ArchiveSlots = std::make_shared<UserPlaces>(kArchivePlaces, f.archivesPerUser);
}

// The HTTP server's limits.
void addServerLimitFlags(CLI::App& c, StartFlags& f) {
  c.add_option("--body-limit", f.bodyLimit, "Largest body held in memory (JSON), bytes")
      ->capture_default_str();
  c.add_option("--form-body-limit", f.formBodyLimit, "Largest form body (uploads), bytes")
      ->capture_default_str();
  c.add_option("--header-timeout", f.headerTimeout, "Seconds to send a request header")
      ->capture_default_str();
  c.add_option("--body-timeout", f.bodyTimeout, "Seconds a body may stop arriving")
      ->capture_default_str();
  c.add_option("--body-min-rate", f.bodyMinRate,
               "Slowest average a body may arrive at, bytes a second, after --body-timeout of "
               "grace (0: none)")
      ->capture_default_str();
  c.add_option("--body-memory", f.bodyMemory,
               "Bytes all bodies still arriving may hold in memory; past it new bodies are 503")
      ->capture_default_str();
  c.add_option("--idle-timeout", f.idleTimeout, "Seconds a keep-alive connection may idle")
      ->capture_default_str();
  c.add_option("--write-timeout", f.writeTimeout, "Seconds a write may make no progress")
      ->capture_default_str();
  c.add_option("--max-connections", f.maxConnections,
               "Open connections at most (0: three quarters of the descriptor limit)")
      ->capture_default_str();
  c.add_option("--max-connections-per-address", f.maxConnectionsPerAddress,
               "Open connections per client address")
      ->capture_default_str();
  c.add_option("--workers", f.workers,
               "Threads that run requests which wait on the stores (0: eight per core, at most "
               "the store pools' size)")
      ->capture_default_str();
  c.add_option("--stream-workers", f.streamWorkers, "Threads that write archives")
      ->capture_default_str();
  c.add_option("--io-threads", f.ioThreads,
               "Threads that read and write the connections (0: one per core, 2 to 8)")
      ->capture_default_str();
  c.add_option("--deflate-threads", f.deflateThreads,
               "Threads that compress folder archives (0: one per core)")
      ->capture_default_str();
  c.add_option("--websockets-per-user", f.websocketsPerUser,
               "Open websockets per user, notification and project pages together")
      ->capture_default_str();
  c.add_option("--archives-per-user", f.archivesPerUser, "Folder archives at once per user")
      ->capture_default_str();
  c.add_option("--log-max-bytes", f.logRotation.maxBytes,
               "Size past which logs/orvalis.log is moved aside to orvalis.log.1 (0: never)")
      ->capture_default_str();
  c.add_option("--log-keep", f.logRotation.keep, "Old log files kept (orvalis.log.1 to .N)")
      ->capture_default_str();
  c.add_option("--stop-grace", f.stopGrace,
               "Seconds a stop signal (SIGTERM, SIGINT) leaves requests in flight to finish")
      ->capture_default_str();
  c.add_option("--unfinished-upload-hours", f.unfinishedUploadHours,
               "Hours after which an unfinished upload's parts and record are removed")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  c.add_option("--idle-multipart-minutes", f.idleMultipartMinutes,
               "Minutes after which the sweep aborts an S3 multipart upload that no upload's "
               "finish is composing (left by a killed process)")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
}

// SIGTERM and SIGINT: blocked in every thread (the mask is set before the start makes any, and
// threads inherit it) and taken by one thread of their own. Before serving, and for a second
// signal, the process ends as the signal would end it; the first signal while serving asks for
// a graceful stop.
class StopSignals {
 public:
  StopSignals() {
    ::sigemptyset(&set_);
    ::sigaddset(&set_, SIGTERM);
    ::sigaddset(&set_, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    std::thread([this] { run(); }).detach();  // lives as long as the process
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  void Serving() { serving_ = true; }
  // Blocks until the signal that asks for the graceful stop; its number.
  int Wait() {
    std::unique_lock lock(mutex_);
    asked_.wait(lock, [this] { return signal_ != 0; });
    return signal_;
  }

 private:
  void run() {
    int sig = 0;
    ::sigwait(&set_, &sig);
    if (serving_) {
      {
        const std::lock_guard lock(mutex_);
        signal_ = sig;
      }
      asked_.notify_all();
      ::sigwait(&set_, &sig);
    }
    endAsSignalled(sig);
  }

  [[noreturn]] static void endAsSignalled(int sig) {
    ::signal(sig, SIG_DFL);
    sigset_t one;
    ::sigemptyset(&one);
    ::sigaddset(&one, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
    std::_Exit(128 + sig);
  }

  sigset_t set_{};
  std::atomic<bool> serving_{false};
  std::mutex mutex_;
  std::condition_variable asked_;
  int signal_ = 0;
};

// Serves until the first stop signal, then stops gracefully: no new connections, websockets
// closed with 1001 "going away", what is in flight finished within the grace; then the process
// ends with status 0.
[[noreturn]] void serveUntilStopped(App& app, StopSignals& signals,
                                    std::unique_ptr<platform::http::HttpServer> server,
                                    unsigned graceSeconds) {
  signals.Serving();
  const int sig = signals.Wait();
  ovlog::Info("stopping on %s: no new connections, finishing what is in flight for %d s at most "
              "(a second signal ends at once)",
              sig == SIGINT ? "SIGINT" : "SIGTERM", graceSeconds);
  if (app.Server.NotificationHub) app.Server.NotificationHub->CloseAllGoingAway();
  if (app.Projects) app.Projects->Hub().CloseAllGoingAway();
  if (server->Drain(std::chrono::seconds(graceSeconds))) {
    ovlog::Info("stopped");
  } else {
    ovlog::Warn("stopped after %d s with transfers still in flight: they were cut", graceSeconds);
  }
  // The log writer's queue is written out first: _Exit runs no exit handlers.
  if (app.Logger) app.Logger->Close();
  std::fflush(nullptr);
  // The pools, loops and subscriptions end with the process, as they would on a kill.
  std::_Exit(0);
}

// The address as the server binds it: ":port" for every interface, "host:port", and an IPv6
// host in brackets.
std::string listenAddress(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos && !host.starts_with('[')) {
    return "[" + host + "]:" + port;
  }
  return host + ":" + port;
}

// Only the process that holds the port writes its ID: a second start that fails to bind leaves
// the running server's. Replaced whole, so a reader never sees half an ID.
void writePidFile(const std::string& path) {
  const std::string text = std::to_string(::getpid()) + "\n";
  if (auto done = platform::fs::ReplaceFile(path, text); !done) {
    ovlog::Error("cannot write the pid file %q: %s", path,
                 platform::fs::ErrnoText(done.error().code));
  }
}

bool isPortNumber(std::string_view port) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  return ec == std::errc{} && end == port.data() + port.size() && value >= 1 && value <= 65535;
}

void startServer(const StartFlags& flags) {
  static StopSignals signals;  // before any thread
  SetupCmd();
  App& app = *cmdConfig.App;
  if (auto missing = CheckNodeDirectories(app)) {
    ovlog::Error("cannot start: %s", *missing);
    stdlog::Fatal("cannot start: " + *missing);
  }
  // Configuration writes killed half-way leave full copies, secrets included.
  for (const auto& name : platform::fs::RemoveStaleTemps(cmdConfig.ConfigStore->Dir)) {
    ovlog::Info("removed %s/%s, left by a configuration write that did not finish",
                cmdConfig.ConfigStore->Dir, name);
  }
  app.Logger->SetRotation(flags.logRotation);
  app.Limits = flags.limits;
  app.UnfinishedUploadSeconds = flags.unfinishedUploadHours * 3600;
  app.IdleMultipartSeconds = flags.idleMultipartMinutes * 60;
  const ServerSettings& settings = cmdConfig.ConfigStore->Config->ServerSettings;
  std::string port = flags.port;
  if (port.empty()) {
    port = settings.Port.value_or("3000");
  }
  // The resolver would take a larger number modulo 65536 and listen elsewhere than the log says.
  if (!isPortNumber(port)) {
    ovlog::Error("cannot start: the port %q is not a number from 1 to 65535", port);
    stdlog::Fatal("cannot start: the port \"" + port + "\" is not a number from 1 to 65535");
  }
  const std::string address =
      listenAddress(flags.bind.value_or(settings.BindAddress.value_or("")), port);
  auto proxies = platform::http::TrustedProxies::Parse(
      flags.trustedProxies.value_or(settings.TrustedProxies.value_or("")));
  if (!proxies) {
    stdlog::Fatal("trusted proxies: " + proxies.error());
  }
  app.Server.TrustedProxies = std::move(*proxies);
  app.Server.Options.onError = [](std::string_view line) { ovlog::Error("%s", line); };
  applyLimits(flags, app.Server);
  InitAPI(app);
  migrateUp();
  // A half-made schema would fail requests at random: refuse to serve on it.
  if (auto notReady = schemaNotReady()) {
    ovlog::Error("cannot start: %s", *notReady);
    stdlog::Fatal("cannot start: " + *notReady);
  }
  doRolePermissionsMigration(app);
  // The settings every process of the site shares, taken over from config.json on the first
  // start after the upgrade; a failure leaves config.json's until the watch reads them.
  if (auto err = LoadSystemSettings(app)) ovlog::Error("%s", *err);
  TakeOverImageFiles(app);
  WatchSystemSettings(app);
  // What an earlier process left staged when it died goes before serving.
  RemoveAbandonedStaging(app);
  StartUploadSweep(app);
  // Pushes reach the sockets held by every process on this Redis; without it they stay here.
  if (auto err = StartPeers(app, std::string(kPeersPrefix))) {
    ovlog::Error("peers: %s", *err);
  }
  // Said once the port is ours: a second server on a port in use, or a certificate that does not
  // load, fails without it.
  const auto listening = [&app, &address, &flags] {
    // The port is ours: no live process serves this address on this machine, so the places
    // held under its name are a dead predecessor's.
    const std::string owner = ProcessPlaceOwner(address);
    for (const auto& cap : {app.Server.WebSocketSlots, app.Server.ArchiveSlots}) {
      if (cap) cap->TakeOverPlaces(app.Store.Counters, owner);
    }
    app.Logger->Info("Server listening on port %s", address);
    if (!flags.pidFile.empty()) writePidFile(flags.pidFile);
  };
  std::optional<platform::http::TlsFiles> tls;
  if (!flags.cert.empty() && !flags.key.empty()) {
    tls = platform::http::TlsFiles{flags.cert, flags.key};
  }
  auto server = app.Server.Launch(address, tls);
  if (!server) stdlog::Fatal(server.error());
  listening();
  serveUntilStopped(app, signals, std::move(*server), flags.stopGrace);
}

// The sign-in, thumbnail and share limits, each defaulting to AppLimits' own value.
void addAppLimitFlags(CLI::App& c, AppLimits& l) {
  c.add_option("--password-threads", l.PasswordThreads,
               "bcrypt workers for sign-in (0: one per core)");
  c.add_option("--password-queue", l.PasswordQueue,
               "Sign-ins that may wait for a bcrypt worker (0: twice the workers)");
  c.add_option("--login-failures-per-address", l.LoginFailuresPerAddress,
               "Failed sign-ins to one address from one client before that pair is locked")
      ->check(CLI::PositiveNumber);
  c.add_option("--login-failures-per-client", l.LoginFailuresPerClient,
               "Failed sign-ins from one client address before it is locked")
      ->check(CLI::PositiveNumber);
  c.add_option("--login-failure-window", l.LoginFailureWindowSeconds,
               "Seconds after which a failed sign-in is forgotten")
      ->check(CLI::PositiveNumber);
  c.add_option("--login-lockout", l.LoginLockoutSeconds,
               "Seconds a locked address or client is refused")
      ->check(CLI::PositiveNumber);
  c.add_option("--thumbnail-jobs", l.ThumbnailJobs, "Thumbnails made at the same time")
      ->check(CLI::PositiveNumber);
  c.add_option("--thumbnail-max-decoded-bytes", l.ThumbnailMaxDecodedBytes,
               "Pictures larger than this decoded get no thumbnail")
      ->check(CLI::PositiveNumber);
  c.add_option("--share-max-users", l.ShareMaxUsers, "Distinct recipients of one share request")
      ->check(CLI::PositiveNumber);
}

}  // namespace

void AddStartCmd(CLI::App& root) {
  auto* c = root.add_subcommand("start", "Starts orvalis server");
  auto flags = std::make_shared<StartFlags>();
  c->add_option("--port", flags->port, "Port number");
  c->add_option("--cert", flags->cert, "Path to certificate");
  c->add_option("--key", flags->key, "Required if cert flag is set. Path to key");
  c->add_option("--bind", flags->bind,
                "Address to listen on, e.g. 127.0.0.1 behind a proxy (default: every interface)");
  c->add_option("--pid-file", flags->pidFile,
                "File to write the process ID into once the port is bound (e.g. for scripts)");
  c->add_option("--trusted-proxies", flags->trustedProxies,
                "Proxies (addresses or networks, comma-separated) whose X-Forwarded-For names "
                "the client");
  addServerLimitFlags(*c, *flags);
  addAppLimitFlags(*c, flags->limits);
  c->callback([flags] { startServer(*flags); });
}

}  // namespace orvalis::cmd
