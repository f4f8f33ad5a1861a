#pragma once
// Waits for SIGINT or SIGTERM on a thread of its own and runs an operation once.

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <functional>
#include <string>
#include <thread>

namespace shaperstat::app {

// The system's short description of a signal ("interrupt", "terminated").
std::string SignalName(int signal_number);

class SignalWatcher {
 public:
  // From here on a broken pipe (standard output closed by its reader) is an
  // error of the write, not the end of the process, and SIGHUP is held for
  // the watcher, which logs and ignores it.
  SignalWatcher();
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // Subscribes to SIGINT and SIGTERM and starts waiting. The first signal is
  // logged and runs `operation`; later ones are logged and ignored, so a second
  // signal during the stop sequence cannot disturb it.
  void HandleSignals(std::function<void()> operation);

 private:
  void Wait();

  boost::asio::io_context io_;
  boost::asio::signal_set signals_{io_};
  std::function<void()> operation_;
  bool ran_ = false;
  std::jthread thread_;
};

}  // namespace shaperstat::app
