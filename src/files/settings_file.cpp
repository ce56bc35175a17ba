#include "files/settings_file.h"

#include "base/error_boundary.h"
#include "base/system_calls.h"
#include "files/settings_errors.h"
#include "files/settings_load.h"
#include "files/undo_journal.h"

namespace setupvt {

void set_value(const std::string& path, const SettingValue& value, void (*interruption_point)(), ChangeOutput* output) {
  OpenedSettings opened = open_settings(path);
  // Whatever stops the step, a signal included: a file this run made goes
  // again.
  const OnError give_up([&] { give_up_created(opened, path); });
  UndoJournal journal(opened.file.get(), opened.status, {opened.holder.get(), opened.holder_path, opened.name}, path,
                      opened.lock_error);
  if (opened.regular) journal.recover(opened.write_error);
  const Bytes old = read_settings(opened);
  const std::string now = normal_form(old.view(), value);
  interruption_point();
  // A file the load could only open for reading is not written: any other
  // open of it could reach another file, put at the path meanwhile.
  if (!opened.writable()) raise_create_error(path, opened.write_error, position_here());
  const bool changed = opened.regular
                           ? change_file(opened.file.get(), old.view(), now, &journal, output)
                           : system_calls::write_fully(opened.file.get(), now, system_calls::Interruption::kPoint);
  if (!changed) raise_write_error(position_here());
  opened.file.reset();
}

void record_resbind_location(const std::string& path, std::string_view resbind_path, void (*interruption_point)()) {
  set_value(path, {"Options", "ResbindLocation", resbind_path}, interruption_point);
}

}  // namespace setupvt
