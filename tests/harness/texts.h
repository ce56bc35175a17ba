// The texts a run shows on its console and writes into its files, each once,
// for the tests to compare whole.
#pragma once

#include <string>
#include <string_view>

namespace harness {

inline const std::string kBanner = "Installing Vorlanta - setup by the Vorlanta developers";
inline const std::string kPrompt = "Please enter your Kylix 3-location: ";
// Standard output of a run up to and including the prompt.
inline const std::string kDialogue = "\n\n" + kBanner + "\n" + kPrompt;
inline const std::string kClosingLines =
    "Setup of Vorlanta was successfully.\n"
    "To start Vorlanta execute ./startVT in a shell!\n";
// Standard output of a successful run.
inline const std::string kSuccess = kDialogue + kClosingLines;

// The line of a failed check, without its LF: "Directory %s does not
// exist!" and "Cannot find file %s!".
std::string directory_missing(std::string_view directory);
std::string file_missing(std::string_view path);

// Text as a terminal shows it: every LF as CR LF.
std::string on_screen(std::string_view text);

// The start script for a Kylix directory (ending in "/") and a current
// directory, both made of characters that need no quoting.
std::string plain_script(std::string_view kylix_directory, std::string_view current_directory);
// The settings file a run creates where there was none.
std::string new_settings(std::string_view resbind_path);
// The desktop entry whose Exec line holds `exec_value`.
std::string desktop_entry_text(std::string_view exec_value);

}  // namespace harness
