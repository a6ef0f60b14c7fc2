#include "frame_scenes.h"

namespace kelvara::gallery {

// The dialogs' pictures come with the dialogs.
std::vector<Scene> RenderDialogScenes() { return {}; }

}  // namespace kelvara::gallery
