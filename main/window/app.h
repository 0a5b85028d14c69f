// The windowed program: a QApplication whose event loop carries the main
// loop, the main window hidden in the tray, and the gateway inside.
#pragma once

#include <functional>
#include <string>

namespace qv {

// Where neither DISPLAY nor WAYLAND_DISPLAY is set (and QT_QPA_PLATFORM
// does not choose), Qt's offscreen platform is used; with a display, the
// offscreen platform is the fallback when the display cannot be opened.
// True when the offscreen platform was chosen here.
bool ChooseQtPlatform();

// The fatal report's box: `show` (caption, text) runs on the main thread,
// which the failing thread waits for before the program ends.
void InstallFatalBox(std::function<void(const std::string&, const std::string&)> show);

// Once the QApplication exists: the program's icon on every window (message
// boxes too) and Qt's own texts (the buttons of message boxes) in Russian,
// from Debian's qt6-translations-l10n. False when those texts are missing
// (the buttons then stay English; a line on standard error says so).
bool PrepareApplication();

// The entry: returns the exit code.
int RunWindowed(int argc, char** argv);

}  // namespace qv
