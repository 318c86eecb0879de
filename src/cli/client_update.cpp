// `update`: checks for an update, follows its download, and installs it
// after a confirmation (the daemon then stops so that the new files take over).
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include <fmt/core.h>

#include "cli/client.h"
#include "cli/commands.h"
#include "util/helpers.h"

namespace tunlab::cli {

namespace {

// The download's progress: a bar on a terminal, a line per tenth otherwise.
class Progress {
 public:
  Progress() : tty_(::isatty(STDOUT_FILENO) == 1) {}
  ~Progress() {
    if (drawn_) fmt::print("\n");
  }

  void Show(const ::SoftwareUpdate& u) {
    const std::uint64_t total = u.download_total(), done = std::min(u.download_completed(), u.download_total());
    const int percent = total ? static_cast<int>(done * 100 / total) : 0;
    const std::string figures = fmt::format("{} / {}", util::HumanSize(done), util::HumanSize(total));
    if (tty_) {
      constexpr int kWidth = 30;
      const int filled = percent * kWidth / 100;
      fmt::print("\rdownloading [{}{}] {:3}% {}", std::string(filled, '#'), std::string(kWidth - filled, '-'), percent,
                 figures);
      std::fflush(stdout);
      drawn_ = true;
    } else if (percent / 10 != last_tenth_) {
      last_tenth_ = percent / 10;
      fmt::print("downloading: {}% ({})\n", percent, figures);
      std::fflush(stdout);
    }
  }

 private:
  const bool tty_;
  bool drawn_ = false;
  int last_tenth_ = -1;
};

// Follows the state stream until the download has ended; the state then.
util::Result<::SoftwareUpdate> followDownload(Daemon& d) {
  grpc::ClientContext ctx;
  auto reader = d.Control().StreamUpdate(&ctx, ::Empty());
  Progress progress;
  ::StateUpdate m;
  while (reader->Read(&m)) {
    if (!m.has_update()) continue;
    if (m.update().status() != ::SoftwareUpdate_Status_Downloading) {
      ctx.TryCancel();
      (void)reader->Finish();
      return m.update();
    }
    progress.Show(m.update());
  }
  return CallError(reader->Finish());
}

bool confirmed() {
  fmt::print("install it now? the daemon stops to install it [y/N] ");
  std::fflush(stdout);
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  return answer == "y" || answer == "Y" || answer == "yes";
}

void printOffer(const ::SoftwareUpdate& u) {
  if (!u.release_note().empty()) fmt::print("{}\n", u.release_note());
}

}  // namespace

util::Error RunUpdate(const Invocation& in) {
  if (!in.args.empty()) return Usage("update takes no arguments");
  auto daemon = Daemon::Connect(in.flags.client.socket);
  if (!daemon) return daemon.Err();
  Daemon& d = **daemon;
  auto st = d.GetStatus();
  if (!st) return st.Err();
  if (st->update_interval() <= 0) {
    return util::Error::New("update checks are off in the daemon's configuration (update_interval)");
  }
  ::SoftwareUpdate u = st->update();
  // A finished download is not thrown away by a new check.
  if (u.status() != ::SoftwareUpdate_Status_Ready && u.status() != ::SoftwareUpdate_Status_Downloading) {
    auto ctx = CallContext(std::chrono::seconds(300));
    if (grpc::Status s = d.Control().CheckUpdate(ctx.get(), ::Empty(), &u); !s.ok()) return CallError(s);
  }
  fmt::print("installed: tunlab-service {}, frpc {}\n", u.service_version(), u.frpc_version());
  switch (u.status()) {
    case ::SoftwareUpdate_Status_NoUpdate:
      fmt::print("no update is offered\n");
      return {};
    case ::SoftwareUpdate_Status_Failed:
      return util::Error::New("the update check or download failed; the daemon's log says why");
    case ::SoftwareUpdate_Status_Downloading:
      fmt::print("an update is offered ({}); the daemon is downloading it\n", util::HumanSize(u.download_total()));
      if (in.flags.client.check) return {};
      if (auto done = followDownload(d); done) {
        u = *done;
      } else {
        return done.Err();
      }
      if (u.status() != ::SoftwareUpdate_Status_Ready) {
        return util::Error::New("the download failed; the daemon's log says why");
      }
      break;
    default:
      break;
  }
  fmt::print("an update is ready:\n");
  printOffer(u);
  if (!u.update_url().empty()) {
    fmt::print("it is installed by hand: {}\n", u.update_url());
    return {};
  }
  if (in.flags.client.check) return {};
  if (!in.flags.client.yes) {
    if (::isatty(STDIN_FILENO) != 1) return util::Error::New("not installed: confirm with --yes");
    if (!confirmed()) return util::Error::New("not installed");
  }
  util::Error err = AskAndAwaitStop(d, [&] {
    ::Empty reply;
    auto ctx = CallContext();
    return d.Control().ConfirmUpdate(ctx.get(), ::Empty(), &reply);
  });
  if (err) return err;
  fmt::print("installed; the daemon has stopped so that the new files take over (start it again)\n");
  return {};
}

}  // namespace tunlab::cli
