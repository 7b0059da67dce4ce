/*
 * Builds the settings form in one pass and then moves values through it in one direction: the
 * constructor fills the fields from settings_, collect() reads them into a fresh AppSettings, and
 * save() checks that copy and passes it to onSave_. The collected result is not written back to
 * settings_. saving_ spans the callback's run and blocks a second save, while saveError_ is shared
 * by failed checks, failed callbacks and showError(). The event list is separate:
 * setRecentEvents() rebuilds it whole and needs events_, so the constructor calls it last.
 */
#include "app/ui/settings_window.hpp"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/plugin_registry.hpp"
#include "app/services/atomic_file.hpp"
#include "app/services/node_setup_service.hpp"
#include "app/ui/widgets.hpp"

namespace merva::app {

namespace {

// The trimmed field as a decimal integer, or `fallback` when it is not one.
int numberOr(const QLineEdit* field, int fallback) {
  bool ok = false;
  int value = field->text().trimmed().toInt(&ok);
  // toInt clears ok for empty text, stray characters and values beyond int, so " 5 " gives 5 while
  // "5x" and "" give the fallback.
  return ok ? value : fallback;
}

// Read in 64 bits, so that a long run of digits is held to the bound rather
// than wrapping or falling back.
int intervalOf(const QLineEdit* field) {
  bool ok = false;
  qint64 value = field->text().trimmed().toLongLong(&ok);
  // Empty or non-numeric text gives 30, the number the field shows as its hint. A parsed value
  // still passes through the bound, so the collected interval can differ from the typed one.
  return ok ? AppSettings::boundedSyncInterval(value) : 30;
}

QFrame* divider() {
  auto* line = new QFrame;
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  return line;
}

}  // namespace

// The picker is held by reference and must outlive the window. onHide must hold a callable, since
// the close button and Cancel call it unchecked; neither button hides the window or resets the
// fields itself. Most widgets are made without a parent and get one when their layout or container
// takes them, after which Qt's parent chain frees them.
SettingsWindow::SettingsWindow(AppSettings settings, std::vector<SyncEvent> events,
                               FilePickerPlugin& picker, SaveCallback onSave,
                               std::function<void()> onHide, QWidget* parent)
    : QWidget(parent),
      settings_(std::move(settings)),
      picker_(picker),
      onSave_(std::move(onSave)),
      onHide_(std::move(onHide)) {
  setObjectName("settingsWindow");
  auto* outer = new QVBoxLayout(this);

  auto* bar = new QHBoxLayout;
  bar->addWidget(heading("MervaSync Settings", 1.3), 1);
  auto* close = new QToolButton;
  close->setObjectName("close");
  close->setText("×");
  connect(close, &QToolButton::clicked, this, [this] { onHide_(); });
  bar->addWidget(close);
  outer->addLayout(bar);

  auto* content = new QWidget;
  auto* layout = new QVBoxLayout(content);
  // Reads the member, not the parameter, which was moved from in the initialiser list.
  const auto& s = settings_;

  layout->addWidget(heading("Sync"));
  localDir_ = dirField(layout, "Local folder", "localDirectory", s.localDirectory);
  mervaFolder_ = field(layout, "Merva folder name", "mervaFolder", s.mervaFolder, "MervaSync");
  syncInterval_ = field(layout, "Sync every (seconds)", "syncInterval",
                        QString::number(s.syncIntervalSeconds), "30");
  // The hint only suggests a digit keyboard to input methods. It does not filter what is typed, so
  // intervalOf() still has to cope with other text.
  syncInterval_->setInputMethodHints(Qt::ImhDigitsOnly);

  auto* grid = new QWidget;
  auto* gridLayout = new QVBoxLayout(grid);
  furl_ = field(gridLayout, "Introducer FURL", "furl", s.introducerFurl,
                "pb://…@hostname:port/introducer");
  furl_->setFont(monospaceFont());
  auto* shares = new QHBoxLayout;
  // Capturing locals by reference is sound because the lambda runs only while the constructor
  // does. The equal stretch of 1 gives the three columns an even share of the row.
  auto shareField = [&](const QString& label, const char* name, int value) {
    auto* column = new QVBoxLayout;
    auto* edit = field(column, label, name, QString::number(value));
    edit->setInputMethodHints(Qt::ImhDigitsOnly);
    shares->addLayout(column, 1);
    return edit;
  };
  sharesNeeded_ = shareField("Shares needed", "sharesNeeded", s.sharesNeeded);
  sharesHappy_ = shareField("Shares happy", "sharesHappy", s.sharesHappy);
  sharesTotal_ = shareField("Shares total", "sharesTotal", s.sharesTotal);
  gridLayout->addLayout(shares);
  layout->addWidget(group("Grid connection", "gridGroup", grid));

  auto* advanced = new QWidget;
  auto* advancedLayout = new QVBoxLayout(advanced);
  gatewayUrl_ =
      field(advancedLayout, "Gateway URL", "gatewayUrl", s.gatewayUrl, "http://localhost:3456");
  gatewayDataDir_ =
      dirField(advancedLayout, "Gateway data directory", "gatewayDataDir", s.gatewayDataDir);
  autoStart_ = new QCheckBox("Auto-start gateway");
  autoStart_->setObjectName("autoStartGateway");
  autoStart_->setChecked(s.autoStartGateway);
  connect(autoStart_, &QCheckBox::toggled, this,
          [this](bool on) { settings_ = settings_.copyWith({.autoStartGateway = on}); });
  advancedLayout->addWidget(autoStart_);
  advancedLayout->addWidget(greyNote("Launch \"merva run\" if the gateway is not already running"));
  layout->addWidget(group("Advanced", "advancedGroup", advanced));

  layout->addWidget(divider());
  layout->addWidget(heading("Recent activity"));
  auto* eventsBox = new QWidget;
  eventsBox->setObjectName("recentActivity");
  events_ = new QVBoxLayout(eventsBox);
  events_->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(eventsBox);
  layout->addStretch();

  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidget(content);
  outer->addWidget(scroll, 1);

  // The error box and the buttons sit below the scroll area, not in it, so they stay in view
  // wherever the form is scrolled.
  saveError_ = errorBox({});
  saveError_->setObjectName("saveError");
  saveError_->hide();
  outer->addWidget(saveError_);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  auto* cancel = new QPushButton("Cancel");
  cancel->setObjectName("cancel");
  connect(cancel, &QPushButton::clicked, this, [this] { onHide_(); });
  saveButton_ = new QPushButton("Save");
  saveButton_->setObjectName("save");
  saveButton_->setDefault(true);
  connect(saveButton_, &QPushButton::clicked, this, [this] { static_cast<void>(save()); });
  buttons->addWidget(cancel);
  buttons->addWidget(saveButton_);
  outer->addLayout(buttons);

  setRecentEvents(std::move(events));
}

// The hint is only a placeholder shown while the field is empty; it is never the field's text. An
// emptied folder name is therefore collected as an empty string, not as the hint.
QLineEdit* SettingsWindow::field(QVBoxLayout* layout, const QString& label, const char* name,
                                 const QString& value, const QString& hint) {
  layout->addWidget(new QLabel(label));
  auto* edit = new QLineEdit(value);
  edit->setObjectName(name);
  edit->setPlaceholderText(hint);
  layout->addWidget(edit);
  return edit;
}

QLineEdit* SettingsWindow::dirField(QVBoxLayout* layout, const QString& label, const char* name,
                                    const QString& value) {
  layout->addWidget(new QLabel(label));
  auto* row = new QHBoxLayout;
  auto* edit = new QLineEdit(value);
  edit->setObjectName(name);
  auto* browse = new QPushButton("Browse…");
  browse->setObjectName(QString(name) + "Browse");
  // The picker starts from what the field holds now, including an edit not yet saved. Without a
  // choice the text stays as it was, and a chosen path is stored only by a later save.
  connect(browse, &QPushButton::clicked, this, [this, edit] {
    auto chosen = picker_.getDirectoryPath("Choose a Folder", edit->text().trimmed());
    if (chosen) edit->setText(*chosen);
  });
  row->addWidget(edit, 1);
  row->addWidget(browse);
  layout->addLayout(row);
  return edit;
}

QWidget* SettingsWindow::group(const QString& title, const char* name, QWidget* body) {
  auto* box = new QWidget;
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* toggle = new QToolButton;
  toggle->setObjectName(name);
  toggle->setText(title);
  toggle->setCheckable(true);
  toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  toggle->setArrowType(Qt::RightArrow);
  toggle->setAutoRaise(true);
  // Hidden explicitly, so showing the window later does not reveal the body. This matches the
  // unchecked toggle and its right arrow; the three must agree at the start, since the handler
  // below runs only on a change.
  body->setVisible(false);
  // The body is the connection's context object, so the handler is dropped if the body is
  // destroyed before the toggle.
  connect(toggle, &QToolButton::toggled, body, [toggle, body](bool open) {
    toggle->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
    body->setVisible(open);
  });
  layout->addWidget(toggle);
  layout->addWidget(body);
  return box;
}

QString SettingsWindow::glyphOf(SyncEventType type) {
  switch (type) {
    case SyncEventType::upload:
      return "↑";
    case SyncEventType::download:
      return "↓";
    case SyncEventType::delete_:
      return "✕";
    case SyncEventType::error:
      return "!";
    case SyncEventType::info:
      // info leaves the switch and shares the final return with any value outside the enum, so the
      // function has a result on every path.
      break;
  }
  return "i";
}

QColor SettingsWindow::colourOf(SyncEventType type) {
  switch (type) {
    case SyncEventType::upload:
      return QColor("#1565c0");
    case SyncEventType::download:
      return QColor("#2e7d32");
    case SyncEventType::delete_:
      return QColor("#ef6c00");
    case SyncEventType::error:
      return QColor("#c62828");
    case SyncEventType::info:
      break;
  }
  return QColor("#757575");
}

QWidget* SettingsWindow::eventTile(const SyncEvent& event) {
  auto* row = new QWidget;
  row->setObjectName("eventTile");
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 2, 0, 2);
  auto* glyph = new QLabel(glyphOf(event.type));
  glyph->setObjectName("glyph");
  QFont bold = glyph->font();
  bold.setBold(true);
  glyph->setFont(bold);
  // name() turns the colour into "#rrggbb" text, the form a style sheet takes; an upload gives
  // "color:#1565c0;".
  glyph->setStyleSheet("color:" + colourOf(event.type).name() + ";");
  // A fixed width lines the messages up across rows, though the glyphs differ in width.
  glyph->setFixedWidth(16);
  auto* message = new ElidedLabel(event.message);
  message->setObjectName("message");
  auto* time = greyNote(event.timestamp.toString("HH:mm"));
  time->setObjectName("time");
  time->setWordWrap(false);
  layout->addWidget(glyph);
  layout->addWidget(message, 1);
  layout->addWidget(time);
  return row;
}

void SettingsWindow::setRecentEvents(std::vector<SyncEvent> events) {
  // takeAt() hands over the layout item but not its widget, so both are freed here: the item at
  // once, the widget from the event loop. Dropping only the items would leave the old rows on
  // screen as children of the box.
  while (auto* item = events_->takeAt(0)) {
    if (auto* widget = item->widget()) widget->deleteLater();
    delete item;
  }
  if (events.empty()) {
    auto* none = greyNote("No activity yet.");
    none->setObjectName("noActivity");
    events_->addWidget(none);
    return;
  }
  // Walks the list backwards, so it must arrive oldest first: events A, B, C give the rows C, B,
  // A.
  for (auto it = events.rbegin(); it != events.rend(); ++it) events_->addWidget(eventTile(*it));
}

AppSettings SettingsWindow::collect() const {
  // Builds on settings_ and leaves it unchanged, so collecting has no side effect and can be
  // repeated. A share count that is not a number becomes 2, 2 or 3 for needed, happy and total.
  return settings_.copyWith({
      .localDirectory = localDir_->text().trimmed(),
      .gatewayUrl = gatewayUrl_->text().trimmed(),
      .mervaFolder = mervaFolder_->text().trimmed(),
      .gatewayDataDir = gatewayDataDir_->text().trimmed(),
      .autoStartGateway = autoStart_->isChecked(),
      .syncIntervalSeconds = intervalOf(syncInterval_),
      .introducerFurl = furl_->text().trimmed(),
      .sharesNeeded = numberOr(sharesNeeded_, 2),
      .sharesHappy = numberOr(sharesHappy_, 2),
      .sharesTotal = numberOr(sharesTotal_, 3),
  });
}

void SettingsWindow::showError(const QString& text) {
  saveError_->setText(text);
  saveError_->show();
}

// The flag and the button change together: the flag is what save() tests, the disabled button is
// what the user sees.
void SettingsWindow::setSaving(bool saving) {
  saving_ = saving;
  saveButton_->setEnabled(!saving);
  saveButton_->setText(saving ? "Saving…" : "Save");
}

Task<void> SettingsWindow::save() {
  // There is no suspension between this test and setSaving(true), so on the loop thread a second
  // click cannot slip in between.
  if (saving_) co_return;
  QPointer<SettingsWindow> self(this);
  AppSettings settings = collect();
  saveError_->hide();
  try {
    // The FURL goes into the node's introducer list and the folder is where
    // the sync writes: refuse what would break either before storing it.
    if (!settings.introducerFurl.isEmpty()) NodeSetupService::validateFurl(settings.introducerFurl);
    // This creates the folder before the callback runs, and nothing here removes it again if the
    // callback then fails.
    if (!settings.localDirectory.isEmpty()) makeDirectories(settings.localDirectory);
  } catch (...) {
    saveError_->setText(failureText(std::current_exception()));
    saveError_->show();
    co_return;
  }
  setSaving(true);
  // The copy lives in the coroutine frame, so the callable and its captures outlast the window if
  // that is destroyed during the wait.
  auto callback = onSave_;
  // Kept for later, because the window may be gone by the time the callback fails; the error box
  // can be touched only after the check on self.
  std::exception_ptr failure;
  try {
    co_await callback(settings);
  } catch (...) {
    failure = std::current_exception();
  }
  // From here on members are used again, so a window destroyed during the wait must end the
  // coroutine first. Its failure, if any, then goes unshown.
  if (!self) co_return;
  setSaving(false);
  if (failure) {
    saveError_->setText(failureText(failure));
    saveError_->show();
  }
}

}  // namespace merva::app
