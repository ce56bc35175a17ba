// Message templates: texts in which each "%s", "%d" or "%p" stands for a
// value. Filling one puts the values in, in their order, byte for byte: a
// value is never searched for conversions of its own, so a "%" in a path
// stays as it is. Conversions left when the values run out stay as written.
// Converting a template to the locale's code set is a step of its own
// (base/failure_texts.h), taken before filling; the run's own messages are
// filled as they stand.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace setupvt {

// Where the next conversion of `text` starts, or npos.
std::size_t next_conversion(std::string_view text);

// Appends the filled template to `out`, which has append(std::string_view).
// Takes no memory of its own, so that the failure report can be filled into
// a fixed buffer.
template <class Out>
void fill_template(std::string_view message_template, std::initializer_list<std::string_view> values, Out& out) {
  for (const std::string_view value : values) {
    const std::size_t at = next_conversion(message_template);
    if (at == std::string_view::npos) break;
    out.append(message_template.substr(0, at));
    out.append(value);
    message_template.remove_prefix(at + 2);
  }
  out.append(message_template);
}

// The filled template as a text.
std::string fill_template(std::string_view message_template, std::initializer_list<std::string_view> values);

}  // namespace setupvt
