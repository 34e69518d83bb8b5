// Test programs that run GTK and WebKit in their own process: fontconfig's cache and
// JavaScriptCore keep allocations to the end of the process by design. The leak checker is
// told so here, for those two system libraries only; our own code stays fully checked.

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n";
}
