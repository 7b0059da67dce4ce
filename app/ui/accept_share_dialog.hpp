// AcceptShareDialog, "Accept Share Link": takes a cap someone shared and an
// alias name, has the gateway confirm the cap names something on this grid,
// then adds the pair to the node's aliases file (never replacing an alias of
// that name), so that `merva ls NAME:` reaches the item. Loop-thread only.
#pragma once

#include <memory>
#include <optional>

#include "app/services/task.hpp"
#include "app/ui/app_dialog.hpp"

namespace merva::app {

class MervaClient;

class AcceptShareDialog : public AppDialog {
  Q_OBJECT
 public:
  enum class Phase { input, loading, success, error };

  explicit AcceptShareDialog(std::shared_ptr<MervaClient> client);
  Phase phase() const { return phase_; }

  struct InputErrors {
    std::optional<QString> cap;
    std::optional<QString> name;
  };
  // The checks of a submit, on the trimmed texts.
  static InputErrors validateInputs(const QString& cap, const QString& name);

 protected:
  void render() override;

 private:
  Task<void> submit();
  void reset();

  std::shared_ptr<MervaClient> client_;
  Phase phase_ = Phase::input;
  QString cap_;
  QString name_;
  InputErrors inputErrors_;
  QString error_;
  QString description_;
};

}  // namespace merva::app
