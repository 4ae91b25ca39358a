#include "common/console_colour.h"

#include <string_view>

#include "common/text_rules.h"

namespace {

// Windows colour bits are blue 1, green 2, red 4; ANSI numbers red 1, green 2, blue 4.
int AnsiHue(int32_t colour) { return ((colour & 1) << 2) | (colour & 2) | ((colour & 4) >> 2); }

}  // namespace

std::string AnsiColourSequence(int32_t foreground, int32_t background) {
  std::string sequence = "\x1b[";
  sequence += std::to_string(((foreground & 8) ? 90 : 30) + AnsiHue(foreground));
  // Background 0 keeps the terminal's own background.
  if (background != 0) {
    sequence += ';';
    sequence += std::to_string(((background & 8) ? 100 : 40) + AnsiHue(background));
  } else {
    sequence += ";49";
  }
  sequence += 'm';
  return sequence;
}

std::string AnsiTitleSequence(std::string_view title) {
  // Control bytes, C1 ones included, would end or corrupt the sequence.
  std::string sequence = "\x1b]0;";
  sequence += WithoutControlCharacters(title);
  sequence += '\x07';
  return sequence;
}
