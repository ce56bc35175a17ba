#include "files/settings_file.h"

#include <cerrno>

#include "base/error_boundary.h"
#include "files/file_edits.h"
#include "files/settings_edits.h"
#include "files/settings_errors.h"
#include "files/settings_load.h"
#include "files/settings_stream.h"

namespace setupvt {
namespace {

// The one edit that sets the value in a text already in normal form.
class ValueEdit : public EditSource {
 public:
  ValueEdit(const ValuePlace& place, const SettingValue& value, std::uint64_t size)
      : edit_(value_edit_in_normal_form(place, value, size)) {}
  bool run(EditSink& sink) const override { return sink.take(edit_); }

 private:
  Edit edit_;
};

// The edits that make loaded bytes their normal form with the value set.
class NormalForm : public EditSource {
 public:
  NormalForm(std::string_view bytes, const SettingValue& value, const ValuePlace& place)
      : bytes_(bytes), value_(value), place_(place) {}
  bool run(EditSink& sink) const override {
    NormalFormEdits pass(value_, &place_);
    return pass.feed(bytes_, 0, sink) && pass.finish(bytes_.size(), sink);
  }

 private:
  std::string_view bytes_;
  const SettingValue& value_;
  const ValuePlace& place_;
};

// Where the value goes in loaded bytes, and what the edits come to. A pass
// that measures the normal form finds the place and the new size; where
// that size is the old one, the writer must also know whether a byte
// differs and how far the edits reach, which a pass that makes them finds.
ValuePlace place_in(std::string_view bytes, const SettingValue& value, EditOutline& outline) {
  struct NoEdits : EditSink {
    bool take(const Edit&) override { return true; }
  } none;
  NormalFormEdits measure = NormalFormEdits::measuring(value);
  measure.feed(bytes, 0, none);
  measure.finish(bytes.size(), none);
  EditOutline measured;
  measured.new_size = measure.size();
  outline = outline_with_value(measured, measure.place(), value, bytes.size());
  if (outline.new_size != bytes.size()) return measure.place();

  struct Tally : EditSink {
    std::int64_t shift = 0;
    EditOutline found;
    bool take(const Edit& edit) override {
      shift += static_cast<std::int64_t>(edit.inserted.size()) - static_cast<std::int64_t>(edit.removed);
      found.reach = edit.at + edit.removed;
      return true;
    }
  } tally;
  NormalFormEdits pass(value, nullptr);
  pass.feed(bytes, 0, tally);
  pass.finish(bytes.size(), tally);
  tally.found.new_size = static_cast<std::uint64_t>(static_cast<std::int64_t>(bytes.size()) + tally.shift);
  outline = outline_with_value(tally.found, pass.place(), value, bytes.size());
  return pass.place();
}

// The change, made in the regular file that `opened` holds open, which
// holds `size` bytes (all of them in `old`, where they were loaded).
void change(OpenedSettings& opened, std::uint64_t size, std::string_view old, const EditSource& edits,
            EditOutput* output, const EditOutline* outline = nullptr) {
  if (edit_file(opened.file.get(), size, old, edits, output, outline) != EditResult::kDone) {
    raise_write_error(position_here());
  }
  opened.file.reset();
}

}  // namespace

void set_value(const std::string& path, const SettingValue& value, void (*interruption_point)(),
               const SettingTuning& tuning) {
  OpenedSettings opened = open_settings(path);
  // Whatever stops the step, a signal included: a file this run made goes
  // again.
  const OnError give_up([&] { give_up_created(opened, path); });

  if (opened.regular && opened.writable()) {
    NormalFormEdits pass(value, nullptr);
    std::uint64_t size = 0;
    const NormalFormCheck check = check_normal_form(opened.file.get(), pass, tuning.check_buffer,
                                                    value.section().size() + value.key().size() + 64, size);
    if (check == NormalFormCheck::kUnreadable) raise_read_error(position_here());
    if (check == NormalFormCheck::kNormal) {
      // Written by a process that ignores the lock: then it is that one's file.
      if (size != 0) opened.created = false;
      const ValueEdit edit(pass.place(), value, size);
      interruption_point();
      change(opened, size, {}, edit, tuning.output);
      return;
    }
  }

  const Bytes bytes = read_settings(opened);
  EditOutline outline;
  const ValuePlace place = place_in(bytes.view(), value, outline);
  const NormalForm edits(bytes.view(), value, place);
  interruption_point();
  // A file the load could only open for reading is not written: any other
  // open of it could reach another file, put at the path meanwhile.
  if (!opened.writable()) raise_create_error(path, opened.write_error, position_here());
  if (!opened.regular) {
    if (!write_edited(opened.file.get(), bytes.view(), edits)) raise_write_error(position_here());
    opened.file.reset();
    return;
  }
  change(opened, bytes.size, bytes.view(), edits, tuning.output, &outline);
}

void record_resbind_location(const std::string& path, std::string_view resbind_path, void (*interruption_point)()) {
  set_value(path, SettingValue("Options", "ResbindLocation", resbind_path), interruption_point);
}

}  // namespace setupvt
