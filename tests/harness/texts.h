// The texts a run shows on its console, each once: the model of a run
// (harness/run_model.h) is made of them, and tests of a run that ends
// before its files state its standard output with them.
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

// The line of a failed check, without its LF: "Directory %s does not
// exist!" and "Cannot find file %s!".
std::string directory_missing(std::string_view directory);
std::string file_missing(std::string_view path);

// Text as a terminal shows it: every LF as CR LF.
std::string on_screen(std::string_view text);

}  // namespace harness
