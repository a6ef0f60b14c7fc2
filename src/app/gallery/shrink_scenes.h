// The gallery's pictures of the shrink dialog (shrink_scenes.cpp).
#pragma once
#include <vector>

#include "gallery_scenes.h"

namespace kelvara::gallery {

// The dialog once its query has answered: a 10,000 MB volume that can give up 7,442 MB, with
// 2,500 MB typed in; and one that can give up nothing.
std::vector<Scene> RenderShrinkScenes();

}  // namespace kelvara::gallery
