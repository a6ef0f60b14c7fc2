#include "securevol/ansi_text.h"

#include <iconv.h>

#include <cerrno>
#include <vector>

#include "securevol/secure_memory.h"

namespace kelvara {

namespace {
class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Converter() {
    if (cd_ != reinterpret_cast<iconv_t>(-1)) iconv_close(cd_);
  }
  bool Ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  // Converts all of in; false on an invalid sequence or when out is too small.
  bool Run(std::string_view in, char* out, size_t capacity, size_t* written, bool replaceInvalid) {
    char* src = const_cast<char*>(in.data());
    size_t srcLeft = in.size();
    char* dst = out;
    size_t dstLeft = capacity;
    while (srcLeft) {
      if (iconv(cd_, &src, &srcLeft, &dst, &dstLeft) != static_cast<size_t>(-1)) break;
      if ((errno == EILSEQ || errno == EINVAL) && replaceInvalid && dstLeft) {
        *dst++ = '?', --dstLeft;
        // glibc may report the bad sequence having taken its bytes already: nothing is left to
        // step over then, and stepping anyway ran past the end of the input.
        if (srcLeft == 0) break;
        ++src, --srcLeft;
        continue;
      }
      return false;
    }
    *written = capacity - dstLeft;
    return true;
  }

 private:
  iconv_t cd_;
};
}  // namespace

bool Utf8ToAnsi(std::string_view utf8, char* out, size_t capacity, size_t* written) {
  *written = 0;
  if (capacity == 0) return false;
  Converter c("CP949", "UTF-8");
  if (!c.Ok()) return false;
  size_t n = 0;
  if (!c.Run(utf8, out, capacity - 1, &n, false)) {
    SecureWipe(out, capacity);
    return false;
  }
  out[n] = '\0';
  *written = n;
  return true;
}

bool Utf8ToAnsi(std::string_view utf8, std::string* out) {
  std::vector<char> buffer(utf8.size() * 2 + 1);
  size_t n = 0;
  if (!Utf8ToAnsi(utf8, buffer.data(), buffer.size(), &n)) return false;
  out->assign(buffer.data(), n);
  return true;
}

std::string AnsiToUtf8(std::string_view ansi) {
  Converter c("UTF-8", "CP949");
  std::vector<char> buffer(ansi.size() * 3 + 4);
  size_t n = 0;
  if (!c.Ok() || !c.Run(ansi, buffer.data(), buffer.size(), &n, true)) return std::string(ansi);
  return std::string(buffer.data(), n);
}

bool AnsiToUtf8(std::string_view ansi, std::string* out) {
  Converter c("UTF-8", "CP949");
  std::vector<char> buffer(ansi.size() * 3 + 4);
  size_t n = 0;
  if (!c.Ok() || !c.Run(ansi, buffer.data(), buffer.size(), &n, false)) return false;
  out->assign(buffer.data(), n);
  return true;
}

}  // namespace kelvara
