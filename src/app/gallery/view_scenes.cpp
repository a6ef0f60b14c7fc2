#include "frame_scenes.h"

namespace kelvara::gallery {

// The disk view's pictures come with the disk map.
std::vector<Scene> RenderViewScenes() { return {}; }

}  // namespace kelvara::gallery
