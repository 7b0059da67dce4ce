#include "app/app_shell.hpp"

#include <QApplication>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QVBoxLayout>

#include "app/services/app_log.hpp"
#include "app/services/node_setup_service.hpp"
#include "app/ui/main_host_window.hpp"

namespace merva::app {

namespace {

QIcon trayIcon() {
  QPixmap pixmap(64, 64);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(QColor(0x2e, 0x7d, 0x32));
  painter.setPen(Qt::NoPen);
  painter.drawEllipse(4, 4, 56, 56);
  return QIcon(pixmap);
}

QWidget* notSetUpView() {
  auto* view = new QWidget;
  auto* layout = new QVBoxLayout(view);
  auto* title = new QLabel("MervaSync");
  auto font = title->font();
  font.setPointSizeF(font.pointSizeF() * 1.6);
  font.setBold(true);
  title->setFont(font);
  layout->addStretch();
  layout->addWidget(title, 0, Qt::AlignHCenter);
  layout->addWidget(new QLabel("This computer is not set up for syncing yet."), 0,
                    Qt::AlignHCenter);
  layout->addStretch();
  return view;
}

}  // namespace

AppShell::AppShell(PluginRegistry& registry)
    : registry_(registry), window_(registry.get<WindowManagerPlugin>()) {
  window_.addListener(this);
  window_.setPreventClose(true);
}

AppShell::~AppShell() { window_.removeListener(this); }

void AppShell::onWindowClose() { window_.hide(); }

void AppShell::initTray() {
  auto& tray = registry_.get<TrayPlugin>();
  tray.setIcon(trayIcon());
  tray.setToolTip("MervaSync");
}

void AppShell::boot() {
  try {
    settings_ = settingsService_.load();
    initTray();
    if (settings_->isConfigured() && NodeSetupService::isConfigured(settings_->gatewayDataDir)) {
      return;
    }
    window_.window().setContentView(notSetUpView());
    window_.show();
  } catch (const std::exception& e) {
    appLog(QString("MervaSync boot error: ") + e.what());
    window_.show();
  }
}

}  // namespace merva::app
