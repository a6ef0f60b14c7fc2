/*
 * Keeps the program-wide object that windows and workers reach through Instance(), from its
 * construction until its destruction. Workers leave texts here under a lock, and the main window
 * takes them out, which empties the slot so that a text is shown once.
 */
#include "app/frame/application.h"

#include "app/resources.h"
#include "app/skin_picture.h"

namespace kelvara {

namespace {
Application* gApplication = nullptr;
}

Application::Application() {
  RegistryStore store;
  settings = ReadCachedSettings(store);
  gApplication = this;
}

Application::~Application() {
  // A newer object may have registered itself meanwhile; its registration is kept.
  if (gApplication == this) gApplication = nullptr;
}

Application* Application::Instance() { return gApplication; }

void Application::SetPendingBalloon(const std::string& text) {
  std::lock_guard guard(textLock_);
  pendingBalloon_ = text;
}

std::string Application::TakePendingBalloon() {
  std::lock_guard guard(textLock_);
  return std::exchange(pendingBalloon_, std::string());
}

void Application::SetPendingError(const PendingError& error) {
  std::lock_guard guard(textLock_);
  pendingError_ = error;
}

// The text alone decides: an error with just a caption or a code counts as none.
bool Application::HasPendingError() {
  std::lock_guard guard(textLock_);
  return !pendingError_.text.empty();
}

PendingError Application::TakePendingError() {
  std::lock_guard guard(textLock_);
  return std::exchange(pendingError_, PendingError{});
}

void Application::LoadIconsAndSkins() {
  const uint32_t ids[] = {148, 168, 221, 196};
  for (size_t i = 0; i < icons.size(); ++i) icons[i] = LoadIconResource(ids[i]);
  (void)Skins();  // the skin set loads every picture in its start-up order on first use
}

}  // namespace kelvara
