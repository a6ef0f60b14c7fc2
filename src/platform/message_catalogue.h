// The message catalogue: user texts by numeric id, UTF-8, with their inline markup tags
// ("<009,700,255,035,011>") and printf placeholders as they stand.
#pragma once
#include <cstdint>
#include <string>

namespace kelvara {

// The text of id, or " " (one space) for an id that is not in the catalogue.
std::string GetMessageText(uint32_t id);
bool HasMessageText(uint32_t id);

}  // namespace kelvara
