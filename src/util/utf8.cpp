#include "util/utf8.h"

namespace brumeau {
namespace {

// The length of the valid UTF-8 sequence that starts at `i`, or 0 with `end` at the first byte
// that cannot belong to it.
std::size_t sequence_at(std::string_view bytes, std::size_t i, std::size_t& end) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  unsigned char lead = byte(i);
  end = i + 1;
  if (lead < 0x80) return 1;
  // The length of the sequence and the range its second byte must fall in (overlong forms,
  // surrogates and code points above U+10FFFF are ruled out there).
  std::size_t length = 0;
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
  if (length == 0) return 0;
  while (end < bytes.size() && end < i + length) {
    unsigned char c = byte(end);
    bool first = end == i + 1;
    if (c < (first ? low : 0x80) || c > (first ? high : 0xbf)) break;
    ++end;
  }
  return end == i + length ? length : 0;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  constexpr std::string_view REPLACEMENT = "\xef\xbf\xbd";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t end = i;
    std::size_t length = sequence_at(bytes, i, end);
    if (length != 0)
      out.append(bytes.substr(i, length));
    else
      out.append(REPLACEMENT);
    i = end;
  }
  return out;
}

bool valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t end = i;
    if (sequence_at(bytes, i, end) == 0) return false;
    i = end;
  }
  return true;
}

}  // namespace brumeau
