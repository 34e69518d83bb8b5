// Built into the sanitizer build of the executable only (apps/ovalink/CMakeLists.txt).
//
// The desktop module and the libraries it brings (GTK, WebKit, …) keep their thread-local
// data in blocks that the dynamic loader allocates after start. The address checker's runtime
// (GCC 12) follows those blocks by intercepting __tls_get_addr and takes some of them for an
// older loader's layout, reading a size and start from before the block: its leak check at
// exit then scans a wild range and dies ("Tracer caught signal 11"). Without the interception
// the check reaches those blocks as the heap blocks they are (the loader allocates them with
// malloc and keeps them in each thread's vector of blocks). Options given in ASAN_OPTIONS
// still win.

extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }
