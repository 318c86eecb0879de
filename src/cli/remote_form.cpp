// The full-screen terminal form of `remote-conf`.
#include <final/final.h>

#include "cli/commands.h"
#include "util/crypto.h"

namespace tunlab::cli {
namespace {

using finalcut::FPoint;
using finalcut::FSize;

class RemoteConfDialog final : public finalcut::FDialog {
 public:
  RemoteConfDialog(finalcut::FWidget* parent, config::Config& config, util::Error& save_error)
      : finalcut::FDialog(parent), config_(config), save_error_(save_error) {
    setText(" Remote Management ");
    setResizeable(false);
    setMinimizable(false);
    unsetTitlebarButtonVisibility();

    mode_.setLabelText("Remote Management");
    mode_.insert(finalcut::FString("Enable"));
    mode_.insert(finalcut::FString("Disable"));
    mode_.setCurrentItem(1);  // list positions count from 1: "Enable"

    token_.setLabelText("Token");
    token_.setInputType(finalcut::FLineEdit::InputType::Password);
    token_.setText(finalcut::FString(config_.Token));
    key_.setLabelText("Remote Management Key");
    key_.setInputType(finalcut::FLineEdit::InputType::Password);

    save_.addCallback("clicked", this, &RemoteConfDialog::onSave);
    quit_.addCallback("clicked", this, &RemoteConfDialog::onQuit);
  }

  // Fills the whole terminal; the fields take all the width there is.
  void Layout() {
    const std::size_t w = getDesktopWidth();
    const std::size_t h = getDesktopHeight();
    setGeometry(FPoint{1, 1}, FSize{w, h}, false);
    const int label_col = 25;
    // At 80 columns the fields are 80 - 25 - 3 = 52 wide. Up to 29 columns the width stays at 1,
    // because the unsigned subtraction would wrap around on a very narrow terminal.
    const std::size_t field_w = w > static_cast<std::size_t>(label_col) + 4 ? w - label_col - 3 : 1;
    mode_.setGeometry(FPoint{label_col, 2}, FSize{field_w, 1});
    token_.setGeometry(FPoint{label_col, 4}, FSize{field_w, 1});
    key_.setGeometry(FPoint{label_col, 6}, FSize{field_w, 1});
    save_.setGeometry(FPoint{label_col, 8}, FSize{10, 1});
    quit_.setGeometry(FPoint{label_col + 12, 8}, FSize{10, 1});
  }

 private:
  void onSave() {
    const std::string key = key_.getText().toString();
    config_.Lock();
    config_.RemoteManagement = mode_.getText() == finalcut::FString("Enable");
    config_.Token = token_.getText().toString();
    config_.RemoteManagementKey = util::DeriveRemoteMgmtKey(key);
    config_.Unlock();
    save_error_ = config_.Save();
    finalcut::FApplication::getApplicationObject()->quit();
  }

  void onQuit() { finalcut::FApplication::getApplicationObject()->quit(); }

  config::Config& config_;
  util::Error& save_error_;
  // Each control is created with the dialog as its parent widget but is owned as a member, so it
  // is destroyed before the FDialog base.
  finalcut::FComboBox mode_{this};
  finalcut::FLineEdit token_{this};
  finalcut::FLineEdit key_{this};
  finalcut::FButton save_{"&Save", this};
  finalcut::FButton quit_{"&Quit", this};
};

}  // namespace

util::Error RunRemoteConfForm(config::Config& config) {
  // Declared outside the block so that it survives the dialog and the application, which are torn
  // down in that order before the function returns.
  util::Error save_error;
  {
    int argc = 1;
    // A writable array, since argv holds char* and not const char*.
    char name[] = "tunlab-service";
    char* argv[] = {name, nullptr};
    finalcut::FApplication app(argc, argv);
    RemoteConfDialog dialog(&app, config, save_error);
    dialog.Layout();
    finalcut::FWidget::setMainWidget(&dialog);
    dialog.show();
    (void)app.exec();  // how the toolkit ends does not matter
  }
  return save_error;
}

}  // namespace tunlab::cli
