/*
 * Runs the dialog as a small state machine: phase_ selects what render() builds, and label_, caps_
 * and error_ hold what that phase shows, so they must be set before render() is called.
 * pickAndFetch() turns a picked path into a grid path with gridPathOf(), shows the loading phase,
 * awaits the client and ends in the result or error phase. reset() clears those fields and returns
 * to picking. CopyButton stands apart and gives each capability its own clipboard button with
 * brief feedback.
 */
#include "app/ui/share_link_dialog.hpp"

#include <QClipboard>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include "app/plugin_registry.hpp"
#include "app/services/merva_client.hpp"
#include "app/ui/widgets.hpp"

namespace merva::app {

namespace {

// The path made absolute and normalised, with symbolic links resolved when
// it exists, so a link cannot carry an outside item into the folder.
QString resolved(const QString& path) {
  QFileInfo info(path);
  QString canonical = info.canonicalFilePath();
  // canonicalFilePath() is empty for a missing path. The fallback still folds "..", so "/a/b/../c"
  // becomes "/a/c" and the prefix test in gridPathOf() cannot be misled by such parts.
  return canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
}

}  // namespace

CopyButton::CopyButton(QString text, QWidget* parent) : QToolButton(parent), text_(std::move(text)) {
  setAutoRaise(true);
  showCopied(false);
  connect(this, &QToolButton::clicked, this, [this] { copy(); });
}

void CopyButton::copy() {
  QGuiApplication::clipboard()->setText(text_);
  showCopied(true);
  // With presses at 0 s and 1.5 s, the first timer fires at 2 s holding 1 while presses_ is 2, and
  // does nothing; the second fires at 3.5 s and restores the icon.
  int press = ++presses_;
  QPointer<CopyButton> self(this);
  // Each press starts its own two seconds; only the last one restores.
  QTimer::singleShot(2000, this, [self, press] {
    if (self && self->presses_ == press) self->showCopied(false);
  });
}

void CopyButton::showCopied(bool copied) {
  copied_ = copied;
  setIcon(style()->standardIcon(copied ? QStyle::SP_DialogApplyButton
                                       : QStyle::SP_FileDialogDetailedView));
  setToolTip(copied ? "Copied!" : "Copy to clipboard");
}

ShareLinkDialog::ShareLinkDialog(AppSettings settings, std::shared_ptr<MervaClient> client,
                                 FilePickerPlugin& picker)
    : AppDialog("Get Share Link", 500),
      settings_(std::move(settings)),
      client_(std::move(client)),
      picker_(picker) {
  setObjectName("shareLinkDialog");
  render();
}

std::optional<QString> ShareLinkDialog::gridPathOf(const AppSettings& settings,
                                                   const QString& picked) {
  // Both paths are resolved, so a sync folder that is itself reached through a link still matches
  // the items in it.
  QString folder = resolved(settings.localDirectory);
  QString item = resolved(picked);
  // The closing slash stops a sibling from matching: with the folder "/home/u/Sync",
  // "/home/u/Sync2/a" is refused. A root folder already ends in one and must not get a second.
  QString prefix = folder.endsWith('/') ? folder : folder + "/";
  if (item != folder && !item.startsWith(prefix)) return std::nullopt;
  QStringList segments;
  // For the folder "/home/u/Sync" and the item "/home/u/Sync/docs/a.txt", mid(12) leaves
  // "/docs/a.txt". With "Grid" as the Merva folder, the result is "Grid/docs/a.txt".
  for (const auto& segment : item.mid(folder.size()).split('/', Qt::SkipEmptyParts)) {
    if (segment != ".") segments << segment;
  }
  // No segments means the sync folder itself was picked, which maps to the Merva folder.
  if (segments.isEmpty()) return settings.mervaFolder;
  return settings.mervaFolder + "/" + segments.join('/');
}

void ShareLinkDialog::render() {
  auto* content = new QWidget;
  auto* layout = new QVBoxLayout(content);
  layout->setContentsMargins(0, 0, 0, 0);
  switch (phase_) {
    case Phase::pick: {
      auto* text = new QLabel(
          "Choose a file or folder inside your MervaSync directory to generate a shareable "
          "capability link.");
      text->setWordWrap(true);
      layout->addWidget(text);
      auto* row = new QHBoxLayout;
      auto* folder = button("Choose Folder…", "chooseFolder",
                            [this] { static_cast<void>(pickAndFetch(true)); });
      folder->setIcon(style()->standardIcon(QStyle::SP_DirIcon));
      auto* file = button("Choose File…", "chooseFile",
                          [this] { static_cast<void>(pickAndFetch(false)); });
      file->setIcon(style()->standardIcon(QStyle::SP_FileIcon));
      row->addWidget(folder, 1);
      row->addWidget(file, 1);
      layout->addLayout(row);
      showPhase(content, {button("Cancel", "cancel", [this] { dismiss(); })});
      return;
    }
    case Phase::loading:
      layout->addWidget(spinnerView("Fetching capabilities for \"" + label_ + "\"…"));
      // Cancel has no handler in this phase, so the button cannot cut a running fetch short.
      showPhase(content, {button("Cancel", "cancel", nullptr, false)});
      return;
    case Phase::result:
      layout->addWidget(banner(
          "Anyone who receives one of these links can access this content on the Merva grid. "
          "The Read-Write link also allows modifications. Share only with people you trust.",
          BoxTone::warning));
      // Either capability may be absent, so each is tested before it is dereferenced.
      if (caps_.readWriteCap) {
        layout->addWidget(capField("Read-Write capability", *caps_.readWriteCap, "readWrite"));
      }
      if (caps_.readOnlyCap) {
        layout->addWidget(capField("Read-Only capability", *caps_.readOnlyCap, "readOnly"));
      }
      if (!caps_.readWriteCap && !caps_.readOnlyCap) {
        auto* none = new QLabel("No capabilities found for this item.");
        none->setObjectName("noCaps");
        layout->addWidget(none);
      }
      showPhase(content, {button("Share Another…", "shareAnother", [this] { reset(); }),
                          button("Done", "done", [this] { dismiss(); })});
      return;
    case Phase::error:
      layout->addWidget(errorBox(error_));
      showPhase(content, {button("Try Again", "tryAgain", [this] { reset(); }),
                          button("Close", "close", [this] { dismiss(); })});
      return;
  }
}

QWidget* ShareLinkDialog::capField(const QString& label, const QString& cap, const char* name) {
  auto* field = new QWidget;
  field->setObjectName(name);
  auto* layout = new QVBoxLayout(field);
  layout->setContentsMargins(0, 6, 0, 0);
  layout->addWidget(heading(label));
  auto* row = new QHBoxLayout;
  auto* shown = new ElidedLabel(cap);
  shown->setObjectName("cap");
  shown->setFont(monospaceFont(0.85));
  shown->setStyleSheet("background:#f0f0f0; border-radius:4px; padding:4px;");
  // The button gets the full capability, while the label beside it may show a shortened one.
  auto* copy = new CopyButton(cap);
  copy->setObjectName("copy");
  row->addWidget(shown, 1);
  row->addWidget(copy);
  layout->addLayout(row);
  return field;
}

void ShareLinkDialog::reset() {
  phase_ = Phase::pick;
  // Cleared so that nothing from the previous item can show up in the next round.
  caps_ = {};
  error_.clear();
  label_.clear();
  render();
}

Task<void> ShareLinkDialog::pickAndFetch(bool folder) {
  auto picked = folder ? picker_.getDirectoryPath("Choose a Folder to Share", settings_.localDirectory)
                       : picker_.getOpenPath("Choose a File to Share", QString(),
                                             settings_.localDirectory);
  // Nothing was picked: the phase has not changed yet, so the dialog stays as it is.
  if (!picked) co_return;
  auto gridPath = gridPathOf(settings_, *picked);
  if (!gridPath) {
    phase_ = Phase::error;
    error_ = "The selected item is not inside your MervaSync folder.\n\nMervaSync folder:\n" +
             settings_.localDirectory;
    render();
    co_return;
  }
  QString last = picked->section('/', -1);
  // A path ending in a slash has an empty last section, so the label falls back to the Merva
  // folder's name.
  label_ = last.isEmpty() ? settings_.mervaFolder : last;
  phase_ = Phase::loading;
  // Rendered before the wait, so the spinner replaces the pick buttons while the request runs.
  render();
  QPointer<ShareLinkDialog> self(this);
  // This shared reference keeps the client alive until the request ends, even if the dialog and
  // its own reference go first.
  auto client = client_;
  std::optional<MervaCaps> caps;
  QString failure;
  try {
    caps = co_await client->getCaps(*gridPath);
  } catch (...) {
    failure = failureText(std::current_exception());
  }
  // The dialog may have been destroyed during the wait; only locals may be used before this check.
  if (!self) co_return;
  // An empty optional means the call threw. A reply with neither capability still counts as a
  // result, and render() words that case itself.
  if (caps) {
    phase_ = Phase::result;
    caps_ = *caps;
  } else {
    phase_ = Phase::error;
    error_ = failure;
  }
  render();
}

}  // namespace merva::app
