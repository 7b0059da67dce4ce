/*
 * Leads a new user from a welcome page through the grid details and the sync folder to a page that
 * runs the setup. The pages are built once in the constructor and kept in a stack; handlers change
 * the state in page_, counts_, status_ and error_, and redraw() brings the widgets in line with
 * it. The FURL and the folder live in their line edits, where runSetup() reads them. When the
 * setup succeeds, the finished settings go to onComplete_; when it fails, the last page offers
 * Retry or the way back to the grid details.
 */
#include "app/ui/first_run_wizard.hpp"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStyle>
#include <QVBoxLayout>

#include "app/plugin_registry.hpp"
#include "app/services/atomic_file.hpp"
#include "app/services/node_setup_service.hpp"
#include "app/ui/widgets.hpp"

namespace merva::app {

namespace {

QPushButton* button(const QString& text, const char* name, bool primary = false) {
  auto* b = new QPushButton(text);
  b->setObjectName(name);
  b->setDefault(primary);
  return b;
}

QLabel* fieldLabel(const QString& text) {
  auto* label = new QLabel(text);
  QFont font = label->font();
  font.setBold(true);
  label->setFont(font);
  return label;
}

// The port a created node's gateway listens on: the one the app will ask.
int webPortOf(const QString& gatewayUrl) { return QUrl(gatewayUrl).port(3456); }

}  // namespace

FirstRunWizard::FirstRunWizard(AppSettings settings, FilePickerPlugin& picker,
                               std::function<void(AppSettings)> onComplete, QWidget* parent)
    : QWidget(parent),
      settings_(std::move(settings)),
      picker_(picker),
      onComplete_(std::move(onComplete)) {
  setObjectName("firstRunWizard");
  auto* layout = new QVBoxLayout(this);
  pages_ = new QStackedWidget;
  // The order of these calls gives the index that redraw() passes to setCurrentIndex(), so it must
  // match the values of welcome, gridConnection, syncFolder and progress. redraw() comes after
  // them because it touches widgets of several pages.
  pages_->addWidget(welcomePage());
  pages_->addWidget(gridConfigPage());
  pages_->addWidget(syncFolderPage());
  pages_->addWidget(progressPage());
  layout->addWidget(pages_);
  redraw();
}

QWidget* FirstRunWizard::frame(const QString& title, const QString& subtitle, QWidget* content,
                               QList<QPushButton*> buttons) {
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);
  layout->addWidget(heading(title, 1.6));
  layout->addWidget(greyNote(subtitle));
  layout->addSpacing(8);
  layout->addWidget(content, 1);
  auto* row = new QHBoxLayout;
  row->addStretch();
  for (auto* b : buttons) row->addWidget(b);
  layout->addLayout(row);
  return page;
}

QWidget* FirstRunWizard::welcomePage() {
  auto* content = new QWidget;
  auto* layout = new QVBoxLayout(content);
  layout->addWidget(tintedBox(
      "MervaSync keeps a local folder in sync with your private storage grid. Files are "
      "encrypted before leaving your device — only you can read them.",
      BoxTone::info));
  layout->addWidget(tintedBox(
      "You'll need the connection details for your Merva grid. Your grid administrator will "
      "provide the Introducer FURL and storage settings.",
      BoxTone::info));
  layout->addStretch();
  auto* start = button("Get Started", "getStarted", true);
  connect(start, &QPushButton::clicked, this, [this] { goTo(gridConnection); });
  return frame("Welcome to MervaSync", "Secure file sync for your private Merva-NUSK grid.",
               content, {start});
}

QLineEdit* FirstRunWizard::sharesSpinner(int index, const QString& name) {
  auto* field = new QLineEdit;
  field->setObjectName(name);
  field->setMaximumWidth(80);
  field->setInputMethodHints(Qt::ImhDigitsOnly);
  // Only a whole number of 1 or more becomes the count; anything else is
  // left in the field until the next redraw shows the count again.
  connect(field, &QLineEdit::textEdited, this, [this, index](const QString& text) {
    // Typing "12" sets the count to 1 and then to 12. "0", an empty field or a number too big for
    // int leaves the last good count in counts_, and that is what runSetup() uses.
    bool ok = false;
    int value = text.toInt(&ok);
    if (ok && value >= 1) counts_[index] = value;
  });
  connect(field, &QLineEdit::editingFinished, this, [this] { redraw(); });
  countFields_[index] = field;
  return field;
}

QWidget* FirstRunWizard::gridConfigPage() {
  auto* content = new QWidget;
  auto* layout = new QVBoxLayout(content);
  layout->addWidget(fieldLabel("Introducer FURL"));
  furl_ = new QLineEdit;
  furl_->setObjectName("furl");
  furl_->setFont(monospaceFont());
  furl_->setPlaceholderText("pb://…@hostname:port/introducer");
  connect(furl_, &QLineEdit::textChanged, this, [this] { redraw(); });
  layout->addWidget(furl_);
  layout->addSpacing(12);
  layout->addWidget(fieldLabel("Storage shares"));
  layout->addWidget(greyNote("Controls how many copies of each piece of data are kept on the grid."));
  auto* row = new QHBoxLayout;
  const char* names[] = {"Needed", "Happy", "Total"};
  const char* keys[] = {"needed", "happy", "total"};
  for (int i = 0; i < 3; ++i) {
    auto* column = new QVBoxLayout;
    column->addWidget(new QLabel(names[i]));
    column->addWidget(sharesSpinner(i, keys[i]));
    row->addLayout(column);
  }
  row->addStretch();
  layout->addLayout(row);
  layout->addStretch();
  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidget(content);

  auto* back = button("Back", "back");
  connect(back, &QPushButton::clicked, this, [this] { goTo(welcome); });
  next_ = button("Next", "next", true);
  connect(next_, &QPushButton::clicked, this, [this] { goTo(syncFolder); });
  return frame("Connect to Your Grid",
               "Enter the connection details your grid administrator gave you.", scroll,
               {back, next_});
}

QWidget* FirstRunWizard::syncFolderPage() {
  auto* content = new QWidget;
  auto* layout = new QVBoxLayout(content);
  layout->addWidget(fieldLabel("Sync folder"));
  auto* row = new QHBoxLayout;
  // The folder is set before textChanged is connected: a redraw() at this point would reach
  // connect_, statusLabel_ and other widgets that do not exist yet.
  folder_ = new QLineEdit(settings_.localDirectory);
  folder_->setObjectName("folder");
  connect(folder_, &QLineEdit::textChanged, this, [this] { redraw(); });
  auto* browse = button("Browse…", "browse");
  connect(browse, &QPushButton::clicked, this, [this] { browseFolder(); });
  row->addWidget(folder_, 1);
  row->addWidget(browse);
  layout->addLayout(row);
  layout->addStretch();

  auto* back = button("Back", "backToGrid");
  connect(back, &QPushButton::clicked, this, [this] { goTo(gridConnection); });
  connect_ = button("Connect", "connect", true);
  connect(connect_, &QPushButton::clicked, this, [this] { static_cast<void>(runSetup()); });
  return frame("Choose a Sync Folder",
               "Files in this folder will be synced to your grid automatically.", content,
               {back, connect_});
}

QWidget* FirstRunWizard::progressPage() {
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);
  layout->addStretch();

  busyView_ = new QWidget;
  auto* busy = new QVBoxLayout(busyView_);
  busy->addWidget(spinner(), 0, Qt::AlignHCenter);
  statusLabel_ = new QLabel;
  statusLabel_->setObjectName("status");
  busy->addWidget(statusLabel_, 0, Qt::AlignHCenter);
  layout->addWidget(busyView_);

  // Both views are on the page from the start; redraw() shows one or the other according to
  // error_.
  failureView_ = new QWidget;
  auto* failure = new QVBoxLayout(failureView_);
  auto* icon = new QLabel;
  icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxCritical).pixmap(40, 40));
  failure->addWidget(icon, 0, Qt::AlignHCenter);
  failure->addWidget(heading("Setup failed", 1.2), 0, Qt::AlignHCenter);
  errorLabel_ = errorBox({});
  errorLabel_->setObjectName("error");
  failure->addWidget(errorLabel_);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  auto* change = button("Change settings", "changeSettings");
  connect(change, &QPushButton::clicked, this, [this] { goTo(gridConnection); });
  auto* retry = button("Retry", "retry", true);
  connect(retry, &QPushButton::clicked, this, [this] { static_cast<void>(runSetup()); });
  buttons->addWidget(change);
  buttons->addWidget(retry);
  buttons->addStretch();
  failure->addLayout(buttons);
  layout->addWidget(failureView_);

  layout->addStretch();
  return page;
}

void FirstRunWizard::goTo(int page) {
  // redraw() runs even when the page stays the same, but the fade needs a real change. runSetup()
  // sets page_ itself and so reaches the progress page without a fade.
  bool changed = page != page_;
  page_ = page;
  redraw();
  if (!changed) return;
  // The new page fades in over 180 ms.
  auto* shown = pages_->currentWidget();
  auto* effect = new QGraphicsOpacityEffect(shown);
  shown->setGraphicsEffect(effect);
  auto* fade = new QPropertyAnimation(effect, "opacity", shown);
  fade->setDuration(180);
  fade->setStartValue(0.0);
  fade->setEndValue(1.0);
  // Removing the effect at the end deletes it and lets the page paint directly again. The
  // animation is a child of the page and deletes itself when it stops.
  connect(fade, &QPropertyAnimation::finished, shown, [shown] { shown->setGraphicsEffect(nullptr); });
  fade->start(QAbstractAnimation::DeleteWhenStopped);
}

void FirstRunWizard::redraw() {
  pages_->setCurrentIndex(page_);
  for (int i = 0; i < 3; ++i) {
    auto* field = countFields_[i];
    QString shown = QString::number(counts_[i]);
    // The field being typed in keeps what it holds until the typing ends.
    if (field->text() != shown && !field->hasFocus()) {
      // setText() emits textChanged but not textEdited, so writing the count here does not feed
      // back into counts_. A field left holding "0" with a count of 3 shows 3 once a redraw finds
      // it without focus.
      field->setText(shown);
      field->setCursorPosition(shown.size());
    }
  }
  // The buttons test the trimmed text, the same form that runSetup() reads, so a field of spaces
  // counts as empty.
  next_->setEnabled(!furl_->text().trimmed().isEmpty());
  connect_->setEnabled(!folder_->text().trimmed().isEmpty());
  statusLabel_->setText(status_);
  busyView_->setVisible(!error_);
  failureView_->setVisible(error_.has_value());
  // An error_ holding an empty string is still a failure, so the view needs a text of its own for
  // it.
  if (error_) errorLabel_->setText(error_->isEmpty() ? "Unknown error" : *error_);
}

void FirstRunWizard::browseFolder() {
  auto chosen = picker_.getDirectoryPath("Choose a Sync Folder", folder_->text().trimmed());
  // A cancelled picker leaves the typed folder. Otherwise setText() fires textChanged, and the
  // redraw brings Connect up to date.
  if (chosen) folder_->setText(*chosen);
}

Task<void> FirstRunWizard::runSetup() {
  // The wizard may be destroyed while createNode() is awaited; self then turns null, and the
  // coroutine ends without touching the members.
  QPointer<FirstRunWizard> self(this);
  page_ = progress;
  error_.reset();
  status_ = "Creating sync folder…";
  redraw();
  try {
    // settings_ itself is not changed: each attempt, Retry included, builds its settings from the
    // fields as they stand, so values corrected after a failure are picked up.
    AppSettings settings = settings_.copyWith({
        .localDirectory = folder_->text().trimmed(),
        .autoStartGateway = true,
        .introducerFurl = furl_->text().trimmed(),
        .sharesNeeded = counts_[0],
        .sharesHappy = counts_[1],
        .sharesTotal = counts_[2],
    });
    makeDirectories(settings.localDirectory);
    status_ = "Setting up Merva node…";
    redraw();
    // A data directory reported as configured skips the creation, and the setup completes with the
    // settings from the fields. webPortOf() takes the port from the gateway URL: one ending in
    // ":4000" gives 4000, and one without a port gives 3456.
    if (!NodeSetupService::isConfigured(settings.gatewayDataDir)) {
      co_await NodeSetupService::createNode(settings.introducerFurl, settings.gatewayDataDir,
                                            settings.sharesNeeded, settings.sharesHappy,
                                            settings.sharesTotal, webPortOf(settings.gatewayUrl));
    }
    if (!self) co_return;
    // The callback replaces this wizard: nothing here runs after it.
    auto complete = onComplete_;
    // The local copy keeps the function alive while the wizard, and onComplete_ with it, is
    // destroyed. The callback may also throw after that, which is why the handler below tests self
    // again.
    complete(settings);
  } catch (...) {
    if (self) {
      error_ = failureText(std::current_exception());
      redraw();
    }
  }
}

}  // namespace merva::app
