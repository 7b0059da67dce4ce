/*
 * Runs a small state machine: input leads to loading, then to success or error, and reset() leads
 * from error back to input. render() builds fresh widgets for the current phase, so whatever must
 * survive a phase change lives in members, which the edit handlers keep up to date. submit()
 * drives the change and waits for the gateway in between, during which the dialog may be deleted.
 */
#include "app/ui/accept_share_dialog.hpp"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

#include "app/services/merva_client.hpp"
#include "app/ui/widgets.hpp"

namespace merva::app {

namespace {

// Compiled once, on first use. "shared-docs" matches; "2docs" and "my docs" do not.
const QRegularExpression& namePattern() {
  static const QRegularExpression pattern("^[a-zA-Z][a-zA-Z0-9_-]*$");
  return pattern;
}

QLabel* fieldError(const QString& text, const char* name) {
  auto* label = new QLabel(text);
  label->setObjectName(name);
  label->setWordWrap(true);
  label->setStyleSheet("color:#c62828;");
  return label;
}

}  // namespace

AcceptShareDialog::AcceptShareDialog(std::shared_ptr<MervaClient> client)
    : AppDialog("Accept Share Link", 480), client_(std::move(client)) {
  setObjectName("acceptShareDialog");
  render();
}

// The fields are checked independently, so both errors can show at once, while within a field the
// first failed check wins: cap "abc" with name "merva" reports the missing prefix and the reserved
// name. Only the prefix of the cap is checked here; the gateway judges the rest in submit().
AcceptShareDialog::InputErrors AcceptShareDialog::validateInputs(const QString& cap,
                                                                 const QString& name) {
  InputErrors errors;
  if (cap.isEmpty()) {
    errors.cap = "Please paste a capability string.";
  } else if (!cap.startsWith("URI:")) {
    errors.cap = "This does not look like a Merva capability (should start with \"URI:\").";
  }
  if (name.isEmpty()) {
    errors.name = "Please enter a name for this alias.";
  } else if (name == "merva") {
    errors.name = "\"merva\" is reserved — choose a different name.";
  } else if (!namePattern().match(name).hasMatch()) {
    errors.name = "Alias names must start with a letter and contain only letters, digits, _ or -.";
  }
  return errors;
}

// Each phase builds a parentless content widget and hands it to showPhase(), which puts it into
// the dialog and disposes of the previous one.
void AcceptShareDialog::render() {
  auto* content = new QWidget;
  auto* layout = new QVBoxLayout(content);
  layout->setContentsMargins(0, 0, 0, 0);
  switch (phase_) {
    case Phase::input: {
      auto* intro = new QLabel(
          "Paste a capability string shared with you to add it to your Merva aliases. You can "
          "then access it from the command line using the alias name.");
      intro->setWordWrap(true);
      layout->addWidget(intro);
      layout->addWidget(heading("Capability string"));
      // The saved text goes in before textChanged is connected; otherwise filling the field would
      // count as an edit and clear the error about to be shown.
      auto* cap = new QPlainTextEdit(cap_);
      cap->setObjectName("cap");
      cap->setPlaceholderText("URI:DIR2-RO:…");
      cap->setFont(monospaceFont(0.85));
      // Room for three lines of text: with a line spacing of 16 pixels the field is 60 high.
      cap->setFixedHeight(cap->fontMetrics().lineSpacing() * 3 + 12);
      layout->addWidget(cap);
      auto* capError = fieldError(inputErrors_.cap.value_or(""), "capError");
      layout->addWidget(capError);
      // Visibility is set only after the label is in the layout, because showing a widget without
      // a parent would open it as a window of its own.
      capError->setVisible(inputErrors_.cap.has_value());
      // An edit withdraws the error in place. Calling render() here would replace the editor under
      // the user's cursor.
      connect(cap, &QPlainTextEdit::textChanged, this, [this, cap, capError] {
        cap_ = cap->toPlainText();
        inputErrors_.cap.reset();
        capError->hide();
      });

      layout->addWidget(heading("Alias name"));
      auto* name = new QLineEdit(name_);
      name->setObjectName("aliasName");
      name->setPlaceholderText("e.g. shared-docs");
      layout->addWidget(name);
      auto* note = greyNote("Used in CLI commands: merva ls myalias:");
      note->setObjectName("nameNote");
      auto* nameError = fieldError(inputErrors_.name.value_or(""), "nameError");
      layout->addWidget(note);
      layout->addWidget(nameError);
      // The note and the error take turns in the same place: exactly one of them is visible.
      note->setVisible(!inputErrors_.name);
      nameError->setVisible(inputErrors_.name.has_value());
      connect(name, &QLineEdit::textChanged, this, [this, name, note, nameError] {
        name_ = name->text();
        inputErrors_.name.reset();
        nameError->hide();
        note->show();
      });
      // The task is dropped on purpose: its coroutine runs to the end without a handle, and
      // submit() turns failures of the gateway call into the error phase.
      connect(name, &QLineEdit::returnPressed, this, [this] { static_cast<void>(submit()); });
      showPhase(content, {button("Cancel", "cancel", [this] { dismiss(); }),
                          button("Add", "add", [this] { static_cast<void>(submit()); })});
      return;
    }
    case Phase::loading:
      layout->addWidget(spinnerView("Verifying capability and saving alias…"));
      showPhase(content, {button("Cancel", "cancel", nullptr, false)});
      return;
    case Phase::success: {
      // Trimmed as in submit(), so the text shows the alias as it was stored.
      QString name = name_.trimmed();
      auto* done = banner("Added alias \"" + name + "\" → " + description_, BoxTone::success);
      done->setObjectName("success");
      layout->addWidget(done);
      auto* how = greyNote("You can now access this content from the command line:\n  merva ls " +
                               name + ":",
                           true);
      how->setObjectName("howTo");
      layout->addWidget(how);
      showPhase(content, {button("Done", "done", [this] { dismiss(); })});
      return;
    }
    case Phase::error:
      layout->addWidget(errorBox(error_));
      showPhase(content, {button("Try Again", "tryAgain", [this] { reset(); }),
                          button("Close", "close", [this] { dismiss(); })});
      return;
  }
}

// cap_ and name_ are kept, so the form comes back filled in and the user can correct it.
void AcceptShareDialog::reset() {
  phase_ = Phase::input;
  inputErrors_ = {};
  error_.clear();
  render();
}

Task<void> AcceptShareDialog::submit() {
  // Pressing Return twice starts one request: the phase becomes loading before the first
  // suspension, so the second call ends here.
  if (phase_ != Phase::input) co_return;
  QString cap = cap_.trimmed();
  QString name = name_.trimmed();
  inputErrors_ = validateInputs(cap, name);
  if (inputErrors_.cap || inputErrors_.name) {
    render();
    co_return;
  }
  phase_ = Phase::loading;
  render();
  // Dismissing the dialog does not stop this coroutine. Until the check of self below, the code
  // after the wait uses locals only, and the copied pointer keeps the client alive.
  QPointer<AcceptShareDialog> self(this);
  auto client = client_;
  QString description;
  QString failure;
  bool ok = false;
  try {
    description = co_await client->verifyCap(cap);
    // The gateway is asked first: a cap the grid does not know never
    // reaches the aliases file.
    client->addAlias(name, cap);
    // Reached only when both calls succeeded; a throw from either one leads to the error phase.
    ok = true;
  } catch (...) {
    failure = failureText(std::current_exception());
  }
  if (!self) co_return;
  if (ok) {
    phase_ = Phase::success;
    description_ = description;
  } else {
    phase_ = Phase::error;
    error_ = failure;
  }
  render();
}

}  // namespace merva::app
