// Under LeakSanitizer: allocations that the desktop's libraries keep for
// the life of the process (font configuration caches, display connections)
// are theirs, not leaks of ours.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libxcb\n"
         "leak:libX11\n"
         "leak:libdbus-1\n"
         "leak:libglib-2.0\n";
}
