/*
 * Keeps the window's content in step with the app's state and runs the sync's start and stop as
 * coroutines. Changes land in settings_, bootError_, showWizard_ and the tray's state; render()
 * then derives the view from them, so fields are set first and render() is called after. Engine
 * states come back through updateState() to both tray and window. startGeneration_ and starting_
 * decide which of several overlapping starts may go on. The shell can be destroyed while a
 * coroutine is suspended, hence the QPointer checks before members are used again.
 */
#include "app/app_shell.hpp"

#include <QCoreApplication>
#include <QProcess>
#include <QProgressBar>
#include <QVBoxLayout>

#include "app/services/app_log.hpp"
#include "app/services/gateway_manager.hpp"
#include "app/services/merva_client.hpp"
#include "app/services/node_setup_service.hpp"
#include "app/services/sync_engine.hpp"
#include "app/ui/boot_error_screen.hpp"
#include "app/ui/dialog_opener.hpp"
#include "app/ui/first_run_wizard.hpp"
#include "app/ui/main_host_window.hpp"
#include "app/ui/settings_window.hpp"
#include "app/ui/widgets.hpp"

namespace merva::app {

namespace {

QWidget* progressView() {
  auto* view = new QWidget;
  view->setObjectName("progressView");
  auto* layout = new QVBoxLayout(view);
  layout->addStretch();
  layout->addWidget(spinner(), 0, Qt::AlignHCenter);
  layout->addStretch();
  return view;
}

}  // namespace

// An empty `exit` is replaced here, so quit() can call exit_ without a check. The registry is kept
// by reference and must outlive the shell; get() throws if the window or tray plug-in is not
// registered.
AppShell::AppShell(PluginRegistry& registry, std::unique_ptr<DialogOpener> dialogs,
                   std::function<void(int)> exit)
    : registry_(registry),
      window_(registry.get<WindowManagerPlugin>()),
      trayPlugin_(registry.get<TrayPlugin>()),
      dialogs_(std::move(dialogs)),
      exit_(exit ? std::move(exit) : [](int status) { QCoreApplication::exit(status); }),
      tray_(registry.get<TrayPlugin>()) {
  window_.addListener(this);
  window_.setPreventClose(true);
}

// The listener goes first, so the window keeps no pointer to a dead shell. The engine is disposed
// of before the client it works with.
AppShell::~AppShell() {
  window_.removeListener(this);
  if (engine_) engine_->dispose();
  if (client_) client_->dispose();
  tray_.dispose();
}

// The tray host is asked for at each close, so the answer follows a tray that came or went since
// the boot.
void AppShell::onWindowClose() {
  if (!trayHost()) {
    static_cast<void>(quit());
    return;
  }
  window_.hide();
}

void AppShell::hideWindow() {
  if (trayHost()) window_.hide();
}

// The note's first line comes from tray_.state(), so the tray must hold the new state before
// render() is called.
void AppShell::showTrayNote() {
  if (trayHost()) {
    window_.window().setNote({});
    return;
  }
  window_.window().setNote(TrayController::statusLine(tray_.state()) + "\n" + NO_TRAY_NOTE);
}

// view_ records which class content_ points to, and render() casts by it, so the two must change
// together. content_ turns null by itself if the widget is destroyed.
void AppShell::setView(View view, QWidget* content) {
  view_ = view;
  content_ = content;
  window_.window().setContentView(content);
}

// The first match wins: boot error, no settings yet, wizard, settings window. A view already in
// place is kept rather than rebuilt, so the frequent calls from sync updates don't replace a
// widget in use.
void AppShell::render() {
  if (bootError_) {
    if (view_ == View::error && content_) {
      static_cast<BootErrorScreen*>(content_.data())->setError(*bootError_);
    } else {
      setView(View::error, new BootErrorScreen(*bootError_, [this] { static_cast<void>(boot()); }));
    }
  } else if (!settings_) {
    if (view_ != View::progress || !content_) setView(View::progress, progressView());
  } else if (showWizard_) {
    if (view_ != View::wizard || !content_) {
      setView(View::wizard,
              new FirstRunWizard(*settings_, registry_.get<FilePickerPlugin>(),
                                 [this](AppSettings settings) { onWizardComplete(settings); }));
    }
  } else {
    std::vector<SyncEvent> events;
    // Between a stop and the next engine there is none to ask, and the list is empty.
    if (engine_) events = engine_->recentEvents();
    if (view_ == View::settings && content_) {
      static_cast<SettingsWindow*>(content_.data())->setRecentEvents(std::move(events));
    } else {
      setView(View::settings,
              new SettingsWindow(
                  *settings_, std::move(events), registry_.get<FilePickerPlugin>(),
                  [this](AppSettings settings) { return onSettingsSaved(settings); },
                  [this] { hideWindow(); }));
    }
  }
  showTrayNote();
}

void AppShell::setTrayCallbacks() {
  tray_.onOpenFolder = [this] { openFolder(); };
  tray_.onSettings = [this] { openSettings(); };
  tray_.onShareLink = [this] { openShareLink(); };
  tray_.onAcceptShare = [this] { openAcceptShare(); };
  tray_.onExportBackup = [this] { openExportBackup(); };
  tray_.onImportBackup = [this] { openImportBackup(); };
  tray_.onQuit = [this] { static_cast<void>(quit()); };
}

// Also the retry action of the error screen, which is why an earlier bootError_ is cleared once
// the settings load.
Task<void> AppShell::boot() {
  QPointer<AppShell> self(this);
  try {
    AppSettings settings = settingsService_.load();
    settings_ = settings;
    bootError_.reset();
    render();
    tray_.init();
    setTrayCallbacks();
    // Both must hold: a saved FURL whose node directory is not set up still leads to the wizard.
    if (settings.isConfigured() && NodeSetupService::isConfigured(settings.gatewayDataDir)) {
      if (!trayHost()) window_.show();
      // Gateway and root directory failures become an error state inside this call; what still
      // throws, for instance from the engine's start(), reaches the handler below.
      co_await startGatewayAndSync(settings);
    } else {
      showWizard_ = true;
      render();
      window_.show();
    }
  } catch (...) {
    QString text = failureText(std::current_exception());
    appLog("MervaSync boot error: " + text);
    if (self) {
      bootError_ = text;
      render();
      window_.show();
    }
  }
}

// Each member is emptied before its object is stopped, so a second call during the shutdown finds
// nothing to stop twice. The local pointer keeps the gateway manager alive while shutdown() is
// awaited, and no member is touched afterwards.
Task<void> AppShell::stopCurrent() {
  if (auto engine = std::exchange(engine_, nullptr)) engine->dispose();
  if (auto client = std::exchange(client_, nullptr)) client->dispose();
  if (auto gateway = std::exchange(gateway_, nullptr)) co_await gateway->shutdown();
}

// Example: start 1 waits in ensureRunning() when start 2 raises the generation to 2, stops the
// gateway and waits for startEnded. Start 1 resumes, finds 1 != 2 and returns; its EndOfStart
// wakes start 2, which goes on. `settings` is taken by value, so it lasts across the suspensions.
Task<void> AppShell::startGatewayAndSync(AppSettings settings) {
  QPointer<AppShell> self(this);
  int mine = ++startGeneration_;
  co_await stopCurrent();
  // The flag is tested again after each wake-up, as another start may have set it meanwhile.
  while (self && starting_) {
    co_await Resumption([&](auto resume) {
      connect(this, &AppShell::startEnded, this, resume, Qt::SingleShotConnection);
    });
  }
  // A later start, or Quit, has taken over.
  if (!self || mine != startGeneration_ || quitting_) co_return;

  // This start owns the shell's gateway, client and engine until it ends.
  starting_ = true;
  // A destructor covers each way out of the coroutine, early returns and exceptions included; a
  // missed reset would leave later starts waiting.
  class EndOfStart {
   public:
    explicit EndOfStart(AppShell* shell) : shell_(shell) {}
    ~EndOfStart() {
      if (!shell_) return;
      // Cleared before the signal, because the woken starts test it again.
      shell_->starting_ = false;
      emit shell_->startEnded();
    }

   private:
    QPointer<AppShell> shell_;
  };
  EndOfStart endOfStart(this);
  auto superseded = [self, mine] { return !self || mine != self->startGeneration_; };

  std::shared_ptr<GatewayManager> gateway;
  if (settings.autoStartGateway) {
    gateway = std::make_shared<ManagedGatewayManager>(settings.gatewayUrl, settings.gatewayDataDir);
  } else {
    gateway = std::make_shared<ExternalGatewayManager>(settings.gatewayUrl);
  }
  // Stored before the first wait on it, so that a later start or Quit can reach it through
  // stopCurrent(). The local copy keeps it alive when the member is emptied.
  gateway_ = gateway;
  // A named sink: GCC 12 destroys a lambda temporary of a co_await
  // expression twice.
  ProgressSink progress = [self, superseded](const QString& text) {
    if (superseded()) return;
    self->tray_.updateState(SyncState(SyncStatus::startingGateway, text));
    self->render();
  };
  // The failure is kept until the superseded check has run; otherwise an error caused by being
  // stopped would show as the newer start's state.
  std::exception_ptr failure;
  try {
    co_await gateway->ensureRunning(progress);
  } catch (...) {
    failure = std::current_exception();
  }
  if (superseded()) co_return;
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const GatewayException& e) {
      appLog("[boot] GatewayException: " + e.message());
      updateState(SyncState(SyncStatus::error, e.message()));
    } catch (...) {
      QString text = failureText(std::current_exception());
      appLog("[boot] Unexpected error: " + text);
      updateState(SyncState(SyncStatus::error, "Unexpected error: " + text));
    }
    co_return;
  }

  auto client = std::make_shared<MervaClient>(settings.gatewayUrl, settings.gatewayDataDir);
  client_ = client;
  updateState(SyncState(SyncStatus::startingGateway, "Creating root directory…"));
  try {
    co_await client->ensureRootAlias();
  } catch (...) {
    failure = std::current_exception();
  }
  if (superseded()) co_return;
  if (failure) {
    QString text = failureText(failure);
    appLog("[boot] ensureRootAlias error: " + text);
    updateState(SyncState(SyncStatus::error, "Could not create root directory: " + text));
    co_return;
  }

  auto engine = std::make_shared<SyncEngine>(settings.localDirectory, settings.syncIntervalSeconds,
                                             client, settings.mervaFolder);
  // Set, and subscribed to, before start() runs: stopCurrent() can then dispose of it midway, and
  // its first states are not missed.
  engine_ = engine;
  engine->subscribe([self](const SyncState& state) {
    if (self) self->updateState(state);
  });
  co_await engine->start();
}

void AppShell::updateState(const SyncState& state) {
  tray_.updateState(state);
  render();
}

// A failed save does not stop the sync from starting. With showWizard_ off, render() puts up the
// settings window, where the failure is shown.
void AppShell::onWizardComplete(AppSettings settings) {
  std::optional<QString> notSaved;
  try {
    settingsService_.save(settings);
  } catch (...) {
    notSaved = failureText(std::current_exception());
    appLog("[boot] could not save the settings: " + *notSaved);
  }
  settings_ = settings;
  showWizard_ = false;
  bootError_.reset();
  render();
  if (notSaved) {
    // The sync runs on these settings, but the next start would not know them.
    if (auto* window = qobject_cast<SettingsWindow*>(content_.data())) {
      window->showError("The settings could not be saved; press Save to try again.\n" + *notSaved);
    }
    window_.show();
  } else {
    hideWindow();
  }
  static_cast<void>(startGatewayAndSync(settings));
}

// Saving comes first: if it throws, settings_ and the running sync stay as they were and the
// exception goes to whoever awaits the task. An empty FURL leaves the node's own one alone.
Task<void> AppShell::onSettingsSaved(AppSettings settings) {
  QPointer<AppShell> self(this);
  settingsService_.save(settings);
  if (!settings.introducerFurl.isEmpty() &&
      NodeSetupService::isConfigured(settings.gatewayDataDir)) {
    NodeSetupService::updateIntroducerFurl(settings.gatewayDataDir, settings.introducerFurl);
  }
  if (!self) co_return;
  settings_ = settings;
  bootError_.reset();
  render();
  co_await startGatewayAndSync(settings);
  if (self) hideWindow();
}

// There is no folder to open until settings have loaded. The detached process is not tied to the
// app's lifetime.
void AppShell::openFolder() {
  if (!settings_) return;
  // One argument, no shell: the folder's name is never parsed as a command.
  QProcess::startDetached("xdg-open", {settings_->localDirectory});
}

void AppShell::openSettings() {
  window_.show();
  window_.focus();
}

// Callers test this last, so the window does not come up for an action that lacks its client or
// settings.
bool AppShell::showWindowForDialog() {
  if (!dialogs_) return false;
  window_.show();
  window_.focus();
  return true;
}

// client_ is null until a start has its gateway running, and again after a stop; the click then
// does nothing.
void AppShell::openShareLink() {
  if (!client_ || !settings_ || !showWindowForDialog()) return;
  dialogs_->openShareLink(window_.window(), *settings_, client_);
}

void AppShell::openAcceptShare() {
  if (!client_ || !showWindowForDialog()) return;
  dialogs_->openAcceptShare(window_.window(), client_);
}

void AppShell::openExportBackup() {
  if (!client_ || !settings_ || !showWindowForDialog()) return;
  dialogs_->openExportBackup(window_.window(), *settings_, client_);
}

void AppShell::openImportBackup() {
  if (!client_ || !showWindowForDialog()) return;
  dialogs_->openImportBackup(window_.window(), client_);
}

Task<void> AppShell::quit() {
  if (quitting_) co_return;
  // The raised generation ends starts already under way; this flag also turns away those requested
  // later, which would get a fresh number.
  quitting_ = true;
  QPointer<AppShell> self(this);
  // A start still under way makes nothing more.
  ++startGeneration_;
  co_await stopCurrent();
  if (!self) co_return;
  tray_.dispose();
  // Exit comes after the awaited shutdown, which needs the event loop still running.
  exit_(0);
}

}  // namespace merva::app
