// The windows the main frame opens for its commands: every dialog registers here under the frame
// command or menu command that opens it, so the frame itself knows none of them.
#pragma once
#include <memory>

#include "app/frame/main_frame.h"

namespace kelvara {

namespace driver {
class DriverBinding;
}

struct DialogContext {
  std::shared_ptr<driver::DriverBinding> binding;
};

// Adds the dialogs to services.dialogs (and the connect dialog to services.connectDialog).
void RegisterProgramDialogs(FrameServices& services, const DialogContext& context);

}  // namespace kelvara
