// FORMAT.COM, the stand-in for the Windows command-line formatter (see platform/format_tool.h).
#include <string>
#include <vector>

#include "platform/format_tool.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return kelvara::RunFormatTool(args);
}
