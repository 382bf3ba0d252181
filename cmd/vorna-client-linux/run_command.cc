/*
 * Wires the daemon's start-up and then supervises its run loop. The factory builds the client. The
 * physical uplink is recorded, the process may hand itself over to the systemd service, and a
 * pending-reconnect marker is honoured. The route watch, the updater, the web page and the local
 * listeners are set up only when the factory returns the full client. SetRestartHooks couples the
 * updater to the client through a shared shutdown count, so that a failed self-restart reopens the
 * client only when no later shutdown came in between.
 */
#include "cmd/vorna-client-linux/run_command.h"

#include "daemon/config/config.h"
#include "daemon/config/reconnect_flag.h"
#include "daemon/dataplane/linux_host.h"
#include "daemon/dataplane/routewatch_linux.h"
#include "daemon/dataplane/uplink_linux.h"
#include "daemon/local/metrics_http.h"
#include "daemon/loop/daemon.h"
#include "daemon/updater/auto_updater.h"
#include "daemon/updater/update_residues.h"
#include "daemon/web/webui.h"
#include "pkg/base/log.h"
#include "pkg/iproute/iproute.h"
#include "pkg/netbind/underlay.h"
#include "pkg/official/official.h"
#include "pkg/sdwan/stun.h"

namespace vorna::daemon {

// The counter is shared between both hooks and outlives this call; `client` is held by reference
// and must outlive the updater.
void SetRestartHooks(AutoUpdaterOptions& uo, Client& client, std::function<void()> wake) {
  // Which Shutdown was the update's: a stop signal that shuts the client down again meanwhile
  // must win over the recovery.
  auto ours = std::make_shared<std::atomic<uint64_t>>(0);
  uo.BeforeRestart = [&client, ours] {
    logInfo("升级前关信令+数据面，重启后自动重连");
    (void)client.Shutdown();
    // Read after the Shutdown, so the stored count includes the update's own shutdown; Reopen
    // compares against it.
    ours->store(client.ShutdownCount());
  };
  uo.OnRestartFailed = [&client, ours, wake = std::move(wake)] {
    // When Reopen refuses the recorded count, the hook does nothing more: no warning, no reconnect
    // flag and no wake.
    if (!client.Reopen(ours->load())) return;
    logWarn("升级后未能重启，本进程继续运行并重新入网");
    // What the restarted program would have done with the marker.
    if (consumePendingReconnect()) client.EnableForceAutoAfterUpdate();
    if (wake) wake();
  };
}

Result<RunClient> NewRunClient(const std::string& cfg_path, ClientEnv env) {
  auto c = Client::NewClient(cfg_path, std::move(env));
  if (!c) return Fail(c.error());
  Client* full = c->get();
  // `full` is read before the move; moving the unique_ptr moves only the pointer, so `full` still
  // names the object that `loop` now owns.
  return RunClient{.loop = std::move(*c), .full = full};
}

Result<RunClient> NewRunClient(const std::string& cfg_path) {
  return NewRunClient(cfg_path, ClientEnv{.make_host = NewLinuxHost});
}

ServiceEnv DaemonServiceEnv() {
  return ServiceEnv{.config_dir = ConfigDir, .default_config_path = DefaultConfigPath};
}

Status cmdRunDaemon(const RunClientFactory& factory, RunHooks hooks) {
  // Sockets that carry the overlay must leave through the physical uplink, never through vorna0.
  netbind::Install(sdwan::SocketControl);

  const std::string cfg_path = DefaultConfigPath();
  auto client = factory(cfg_path);
  if (!client) return Fail(client.error());
  LoopClient& c = *client->loop;
  Client* real = client->full;
  logInfo("配置: {}  version={}", cfg_path, kVersion);

  // The uplink is recorded before the route watch starts, because the watch compares its fresh
  // reads with CurrentUplink.
  CaptureUplink(UplinkProbe{.exec = iproute::FastExec()});

  ServiceManager svc(DaemonServiceEnv());
  if (real != nullptr) {
    // A true value means the service has taken over and this process returns; an error is only
    // logged and the process stays in the foreground.
    auto handed = svc.MaybeAutoInstallService(real->ConfigCopy().auto_install_service, cfg_path);
    if (!handed) {
      logWarn("自动安装服务失败（继续前台运行）: {}", handed.error());
    } else if (*handed) {
      logInfo("已交由 systemd 服务运行，本进程退出");
      return Ok();
    }
  }
  svc.EnsureUnitFileCurrent();

  // The marker is consumed here, once per start.
  if (consumePendingReconnect()) {
    c.EnableForceAutoAfterUpdate();
    logInfo("检测到升级后待重连标记，将自动入网");
  }

  Daemon d(c);
  // The network may move under a long-running daemon: the uplink is recorded again and what was
  // bound to the old one follows, without a restart.
  std::unique_ptr<RouteWatch> routes;
  if (real != nullptr) {
    auto w = RouteWatch::Start(RouteWatchOptions{
        .read = [] { return ReadUplink(UplinkProbe{.exec = iproute::FastExec()}); },
        .recorded = CurrentUplink,
        .changed =
            [real](const Uplink& before, const Uplink& after) {
              // The new uplink is recorded before the client is told, and the log shows "(无)" when
              // no device was recorded before.
              SetUplink(after);
              logInfo(
                  "网络变化: 物理上行 {} via {} src {} -> {} via {} src {}，"
                  "重连信令与中继并重做 STUN",
                  before.device.empty() ? "(无)" : before.device, before.gateway, before.source,
                  after.device, after.gateway, after.source);
              real->OnUplinkChanged();
            }});
    if (w) {
      routes = std::move(*w);
    } else {
      // Without a route watch the daemon still runs; it just does not rebind when the network
      // moves.
      logWarn("{}（网络变化后需重启才能重新绑定）", w.error());
    }
  }
  std::unique_ptr<AutoUpdater> updater;
  std::unique_ptr<WebUI> web;
  LiveListeners live;
  if (real != nullptr) {
    ClientConfig cfg = real->ConfigCopy();
    AutoUpdaterOptions uo;
    uo.CurrentVersion = std::string(kVersion);
    uo.ServerURL = official::ResolveServerURL(cfg.api_mode, cfg.server_url);
    uo.isConnected = [real] { return real->IsConnected(); };
    // The wake reaches `d`, which is declared before `updater` and so is destroyed after it.
    SetRestartHooks(uo, *real, [&d] { d.wakeUp(); });
    uo.OnCatalogCurrent = [real] { real->ClearForceUpdate(); };
    uo.config_dir = ConfigDir();
    uo.service = ServiceHooksFor(svc);
    updater = NewAutoUpdater(std::move(uo));
    // The page and the signalling handlers may call these as soon as the server listens.
    AutoUpdater* up = updater.get();
    real->OnOta = [up](signal::OtaMsg m) { (void)up->ApplyFromOta(m); };
    real->OnSettingsSaved = [up](std::string url) { up->SetServerURL(url); };
    if (hooks.web_starting) hooks.web_starting(*real);
    auto started = StartWebUI(
        WebUIEnv{.daemon = d, .client = *real, .updater = updater.get(), .service = &svc},
        cfg.ui_listen);
    // Returning here leaves the updater built but never started.
    if (!started) return Fail(started.error());
    web = std::move(*started);
    // The background updater starts only after the web server is up; the live listeners follow it.
    updater->StartBackground();
    live = StartLiveListeners(*real, cfg.metrics_listen, updater.get(), cfg.ui_allowed_hosts);
  }
  CleanupUpdateResidues();

  SignalTask signals(c);
  std::stop_source forever;
  // The stop source is never requested, so nothing here ends supervision.
  d.Supervise(forever.get_token());
  return Ok();
}

}  // namespace vorna::daemon
