#include "util/utf8.h"

namespace brumeau {

std::string lossy_utf8(std::string_view bytes) {
  constexpr std::string_view REPLACEMENT = "\xef\xbf\xbd";
  std::string out;
  out.reserve(bytes.size());
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  size_t i = 0;
  while (i < bytes.size()) {
    unsigned char lead = byte(i);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    // The length of the sequence and the range its second byte must fall in (overlong forms,
    // surrogates and code points above U+10FFFF are ruled out there).
    size_t length = 0;
    unsigned char low = 0x80, high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
      length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      length = 3;
      if (lead == 0xe0) low = 0xa0;
      if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      length = 4;
      if (lead == 0xf0) low = 0x90;
      if (lead == 0xf4) high = 0x8f;
    }
    size_t end = i + 1;
    if (length != 0) {
      while (end < bytes.size() && end < i + length) {
        unsigned char c = byte(end);
        bool first = end == i + 1;
        if (c < (first ? low : 0x80) || c > (first ? high : 0xbf)) break;
        ++end;
      }
    }
    if (length != 0 && end == i + length) {
      out.append(bytes.substr(i, length));
    } else {
      out.append(REPLACEMENT);
    }
    i = end;
  }
  return out;
}

}  // namespace brumeau
