#include "securevol/ansi_text.h"

#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "securevol/secure_memory.h"

namespace kelvara {

namespace {

// How many bytes the CP949 character at the start of `text` takes: a lead byte with a byte that
// can follow it makes two; anything else stands alone. Leads 0x81..0xC6 take the extended
// trail bytes (0x41..0x5A, 0x61..0x7A, 0x81..0xFE), leads 0xC7..0xFE only 0xA1..0xFE.
size_t Cp949CharLength(std::string_view text) {
  const auto lead = static_cast<uint8_t>(text[0]);
  if (lead < 0x81 || lead == 0xFF || text.size() < 2) return 1;
  const auto trail = static_cast<uint8_t>(text[1]);
  if (trail >= 0xA1 && trail <= 0xFE) return 2;
  const bool extended = (trail >= 0x41 && trail <= 0x5A) || (trail >= 0x61 && trail <= 0x7A) || (trail >= 0x81 && trail <= 0xA0);
  return lead <= 0xC6 && extended ? 2 : 1;
}

class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Converter() {
    if (cd_ != reinterpret_cast<iconv_t>(-1)) iconv_close(cd_);
  }
  bool Ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  // Converts all of in; false on an invalid sequence or when out is too small (*full says which).
  bool Run(std::string_view in, char* out, size_t capacity, size_t* written, bool* full = nullptr) {
    char* src = const_cast<char*>(in.data());
    size_t srcLeft = in.size();
    char* dst = out;
    size_t dstLeft = capacity;
    if (full) *full = false;
    if (iconv(cd_, &src, &srcLeft, &dst, &dstLeft) == static_cast<size_t>(-1)) {
      if (full) *full = errno == E2BIG;
      return false;
    }
    *written = capacity - dstLeft;
    return true;
  }
  // CP949 in: converts all of in, each character that has no conversion replaced by '?'; false
  // only when out is too small. Where a conversion fails, glibc leaves its input position in
  // different places (after a pair it lacks, even past the byte that follows), so the text
  // is then taken one character at a time.
  bool RunReplacing(std::string_view in, char* out, size_t capacity, size_t* written) {
    if (Run(in, out, capacity, written)) return true;
    size_t done = 0;
    while (!in.empty()) {
      const size_t length = Cp949CharLength(in);
      size_t n = 0;
      bool full = false;
      if (Run(in.substr(0, length), out + done, capacity - done, &n, &full)) {
        done += n;
      } else {
        if (full || done == capacity) return false;
        out[done++] = '?';
      }
      in.remove_prefix(length);
    }
    *written = done;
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
  if (!c.Run(utf8, out, capacity - 1, &n)) {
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
  if (!c.Ok() || !c.RunReplacing(ansi, buffer.data(), buffer.size(), &n)) return std::string(ansi);
  return std::string(buffer.data(), n);
}

bool AnsiToUtf8(std::string_view ansi, std::string* out) {
  Converter c("UTF-8", "CP949");
  std::vector<char> buffer(ansi.size() * 3 + 4);
  size_t n = 0;
  if (!c.Ok() || !c.Run(ansi, buffer.data(), buffer.size(), &n)) return false;
  out->assign(buffer.data(), n);
  return true;
}

}  // namespace kelvara
