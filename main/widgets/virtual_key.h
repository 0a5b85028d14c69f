// Keys as shortcuts see them: a letter key is named by its place on the
// keyboard (its letter on the US layout), whatever layout is active, as
// "Ctrl+F" must work where the keyboard has only a Russian layout.
#pragma once

#include <QKeyEvent>

namespace qv {

// `key` when it is no letter of another alphabet or its place is unknown;
// else the Latin letter key at the place of `nativeScanCode` (an X or
// evdev+8 key code, as the desktop platforms report it).
int VirtualKey(int key, quint32 nativeScanCode);
inline int VirtualKey(const QKeyEvent& e) { return VirtualKey(e.key(), e.nativeScanCode()); }

}  // namespace qv
