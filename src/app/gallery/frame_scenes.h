// The gallery's pictures of the program's own windows: the main frame in both modes and the
// busy popup. Rendered on a machine root of the gallery's own (KELVARA_ROOT).
#pragma once
#include <vector>

#include "gallery_scenes.h"

namespace kelvara::gallery {

std::vector<Scene> RenderFrameScenes();
// The disk view on its fixture (view_scenes.cpp) and every dialog (dialog_scenes.cpp).
std::vector<Scene> RenderViewScenes();
std::vector<Scene> RenderDialogScenes();

}  // namespace kelvara::gallery
