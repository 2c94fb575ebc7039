/*
 * Steps through UTF-8 by lead byte and decodes a character only to ask whether it is white space.
 * Trimming and splitting return views into the caller's text, which must outlive them, while
 * take_chars returns a copy. Nothing here validates the encoding; the bounds checks keep each walk
 * inside the text when its last sequence is incomplete.
 */
#include "update/unicode.h"

#include <cstdint>

namespace kovan_gateway::update {

namespace {

// Length of the UTF-8 sequence that starts with `lead`; 1 for a stray byte,
// so a walk over bad input still ends.
size_t sequence_length(uint8_t lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// The caller ensures that n bytes are present from i. The bytes C2 A0 give (0x02 << 6) | 0x20 =
// 0xA0, the no-break space.
uint32_t decode_at(std::string_view s, size_t i, size_t n) {
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(s[i + k])); };
  switch (n) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

bool is_white_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t n = sequence_length(static_cast<uint8_t>(text[begin]));
    if (begin + n > text.size() || !is_white_space(decode_at(text, begin, n))) break;
    begin += n;
  }
  size_t end = text.size();
  while (end > begin) {
    // From the last byte, step back over continuation bytes to the lead byte. A length that
    // disagrees with that lead byte ends the trimming.
    size_t start = end - 1;
    while (start > begin && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    size_t n = end - start;
    if (sequence_length(static_cast<uint8_t>(text[start])) != n || !is_white_space(decode_at(text, start, n))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  size_t start = std::string_view::npos;
  size_t i = 0;
  while (i < text.size()) {
    size_t n = sequence_length(static_cast<uint8_t>(text[i]));
    // A sequence cut off by the end of the text is shortened to what is there and counts as part
    // of a word.
    if (i + n > text.size()) n = text.size() - i;
    const bool space = n == sequence_length(static_cast<uint8_t>(text[i])) && is_white_space(decode_at(text, i, n));
    if (space && start != std::string_view::npos) {
      words.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

std::string take_chars(std::string_view text, size_t count) {
  size_t i = 0;
  for (size_t taken = 0; taken < count && i < text.size(); ++taken) {
    i += sequence_length(static_cast<uint8_t>(text[i]));
  }
  // The last step may pass the end when the final sequence is incomplete.
  if (i > text.size()) i = text.size();
  return std::string(text.substr(0, i));
}

}  // namespace kovan_gateway::update
