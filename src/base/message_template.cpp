/*
 * Finds the conversions of a template and fills it into a new string.
 */
#include "base/message_template.h"

namespace setupvt {

std::size_t next_conversion(std::string_view text) {
  // Passes over a "%" that starts no conversion: "5% of %d" gives 6.
  for (std::size_t at = text.find('%'); at != std::string_view::npos; at = text.find('%', at + 1)) {
    if (at + 1 < text.size() && (text[at + 1] == 's' || text[at + 1] == 'd' || text[at + 1] == 'p')) return at;
  }
  return std::string_view::npos;
}

std::string fill_template(std::string_view message_template, std::initializer_list<std::string_view> values) {
  std::string text;
  fill_template(message_template, values, text);
  return text;
}

}  // namespace setupvt
