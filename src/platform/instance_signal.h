// How a second start finds the running program and brings its window forward (the stand-in for
// finding the top-level window by its caption): the running copy listens on a local stream
// socket named after the caption in the machine root's run folder; a later process connects and
// sends the one request "show". Only a peer of the same uid (SO_PEERCRED) is heard, and anything
// but that request is dropped.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/win_error.h"

namespace kelvara {

class InstanceSignalListener {
 public:
  // Listens for caption (replacing a stale socket of a process that is gone). onShow runs on the
  // listener's own thread for every accepted "show" request.
  static WinError Listen(std::string_view caption, std::function<void()> onShow,
                         std::unique_ptr<InstanceSignalListener>* out);
  ~InstanceSignalListener();  // stops listening and removes the socket file
  InstanceSignalListener(const InstanceSignalListener&) = delete;
  InstanceSignalListener& operator=(const InstanceSignalListener&) = delete;
  const std::filesystem::path& SocketPath() const;

 private:
  struct State;
  explicit InstanceSignalListener(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The socket file for caption (run folder + "window/" + the escaped caption).
std::filesystem::path InstanceSignalPath(std::string_view caption);
// Asks the running copy with that caption to show its window. True when it answered.
bool SignalRunningInstance(std::string_view caption, unsigned timeoutMs = 2000);

}  // namespace kelvara
