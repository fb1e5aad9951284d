// Linked into the fully static executable only. OpenSSL's DSO code
// (dso_dlfcn.c) refers to the C library's dynamic loader, which it would use
// only to load engines or providers from shared objects: the program loads
// none, and OpenSSL starts without reading a configuration file that could
// name one. A static glibc that ran dlopen would need the shared libraries
// of the glibc it was linked with at run time, and the linker warns about
// it. The link wraps those references (-Wl,--wrap) onto these definitions,
// which fail without loading anything, so the loader's entry points are not
// linked at all.
#include <dlfcn.h>

extern "C" {

void* __wrap_dlopen(const char*, int);
void* __wrap_dlsym(void*, const char*);
int __wrap_dlclose(void*);
int __wrap_dladdr(const void*, Dl_info*);
char* __wrap_dlerror();

void* __wrap_dlopen(const char*, int) { return nullptr; }

void* __wrap_dlsym(void*, const char*) { return nullptr; }

int __wrap_dlclose(void*) { return -1; }

int __wrap_dladdr(const void*, Dl_info*) { return 0; }

// OpenSSL puts this text into its error queue after a failed dlopen.
char* __wrap_dlerror() {
  static char text[] = "dynamic loading is not available in a static program";
  return text;
}

}  // extern "C"
