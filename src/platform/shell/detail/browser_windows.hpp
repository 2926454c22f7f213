// The Chromium processes the loopback shell starts, and the windows they
// show. No other code includes it.
//
// Each process runs with a DevTools channel on its descriptors 3 and 4
// (Chromium's "--remote-debugging-pipe": one end of a socket pair, read and
// written as JSON texts ended by a NUL byte), in a process group of its own,
// with SIGTERM as its parent-death signal. The channel reports every page of
// the browser (Target.setDiscoverTargets): a window of the shell is a page
// that opened on one of its start pages or on one of its own addresses, and
// it keeps its label ("main", "replay") until it is gone, whatever it shows
// meanwhile; a reload keeps it. A window is gone when its page is destroyed
// (its frame's ×, Ctrl+W, the window manager's close) or when its browser's
// channel ends (the browser ended or crashed).
//
// A start whose browser already runs on the profile hands its window over to
// it and ends; that window then shows on the running browser's channel. A
// start that fails without a word on its channel (a browser that cannot take
// one) is made once more without it: that window opens, but its closing is
// not followed.
//
// The back end ending in any way, a SIGKILL too, ends the browsers: their
// channels end (Chromium closes when its DevTools pipe does) and the kernel
// sends them their parent-death signal. The thread that starts a browser
// lives as long as the browser does (the parent-death signal follows the
// starting thread, not the process).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.hpp"

namespace dl::platform::detail {

class BrowserWindows {
 public:
  // Called on a channel's thread when the last window with `label` is gone;
  // `how` says how ("its page was closed", "its browser ended").
  using Closed = std::function<void(const std::string& label, const std::string& how)>;

  explicit BrowserWindows(Closed on_closed);
  ~BrowserWindows();
  BrowserWindows(const BrowserWindows&) = delete;
  BrowserWindows& operator=(const BrowserWindows&) = delete;

  // The shell's page origin ("http://127.0.0.1:PORT"): a page on it labels its
  // window by its path ("/", "/index.html", "/index": "main"; "/replay.html",
  // "/replay": "replay"; any other: none). Set before the first launch.
  void set_origin(std::string origin);

  // Starts `argv` (argv[0] the browser's path; "--remote-debugging-pipe"
  // among its arguments for the channel). Its window is to open on the start
  // page named `start_page` (a file name in the profile folder), which labels
  // it `label`; until it shows, has(label) holds. Waits while a browser whose
  // last window has just gone is ending; one still running after 5 s is
  // killed (a window handed to it would go with it). The process id, or Err
  // with the reason. Any thread.
  Result<pid_t, std::string> launch(std::vector<std::string> argv, std::string start_page,
                                    std::string label);

  // A window with `label` is open, or opening since a launch not long ago
  // whose browser has not ended without one.
  bool has(std::string_view label);
  // Raises, restores and focuses the newest window with `label` (Chromium's
  // Target.activateTarget); false when there is none to ask.
  bool activate(std::string_view label);

  // Ends every browser still running: SIGTERM, SIGKILL after 5 s (to its
  // whole group); waits for them and their channels. No window is reported
  // closed from here on; launch() fails afterwards.
  void stop();

  // The labels of the open windows (tests, logs).
  std::vector<std::string> open_labels();

 private:
  struct Browser;
  using Started = std::promise<Result<pid_t, std::string>>;
  // The thread of one launch: starts the browser (its pid or failure to
  // `started`), then serves its channel until it has ended.
  void run(std::shared_ptr<Browser> browser, std::vector<std::string> argv, int child_end,
           std::shared_ptr<Started> started);
  void serve(const std::shared_ptr<Browser>& browser);
  void on_message(Browser& browser, std::string_view text);
  void page_seen(Browser& browser, const std::string& target, const std::string& url);
  void page_gone(Browser& browser, const std::string& target, const std::string& how);
  // The label of a page that is at `url`, or empty.
  std::string label_of(const std::string& url);
  // Under mutex_: windows with `label` on all channels.
  std::size_t count(std::string_view label) const;
  bool send(Browser& browser, const std::string& text);

  Closed on_closed_;
  std::mutex mutex_;
  std::string origin_;                              // guarded by mutex_
  std::map<std::string, std::string> start_pages_;  // name -> label; guarded by mutex_
  // Launches whose window has not shown yet: label -> until when it counts
  // as opening. Guarded by mutex_.
  std::map<std::string, std::chrono::steady_clock::time_point> opening_;
  std::vector<std::shared_ptr<Browser>> browsers_;  // running; guarded by mutex_
  // One thread per launch, which starts the browser and serves its channel.
  std::vector<std::pair<std::shared_ptr<Browser>, std::thread>> threads_;  // guarded by mutex_
  std::condition_variable ended_;  // a browser left browsers_
  bool stopping_ = false;          // guarded by mutex_
  std::uint64_t next_id_ = 1;      // guarded by mutex_
};

// The processes of user `uid` in the process table at `proc_root` (laid out
// like /proc) that run a browser on `profile`: one of their arguments is
// exactly "--user-data-dir=" followed by the profile's path.
std::vector<pid_t> browsers_on_profile(const std::filesystem::path& proc_root,
                                       const std::filesystem::path& profile, uid_t uid);

// The profile folder, taken for this run: made (mode 0700) when missing and
// locked, so that the start of another instance on the same profile leaves
// this one's browsers alone.
class ProfileLock {
 public:
  // Null when another running instance holds it; Err when it cannot be
  // taken at all (the folder cannot be made, the lock cannot be asked for).
  static Result<std::unique_ptr<ProfileLock>, std::string> take(
      const std::filesystem::path& profile);
  ~ProfileLock();
  ProfileLock(const ProfileLock&) = delete;
  ProfileLock& operator=(const ProfileLock&) = delete;

 private:
  explicit ProfileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Ends the browsers an earlier run left on `profile` (SIGTERM, then SIGKILL
// to those still there after 5 s); their number. Call with the profile's
// ProfileLock held.
std::size_t end_leftover_browsers(const std::filesystem::path& proc_root,
                                  const std::filesystem::path& profile);

}  // namespace dl::platform::detail
