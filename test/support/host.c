/* A stand-in host: loads a Node.js addon file with the system loader and
   prints the module record that the addon registers, as JSON. Built with
   -DNO_REGISTER it is a host that lacks node_module_register. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>

struct node_module {
  int nm_version;
  unsigned int nm_flags;
  void* nm_dso_handle;
  const char* nm_filename;
  void* nm_register_func;
  void* nm_context_register_func;
  const char* nm_modname;
  void* nm_priv;
  struct node_module* nm_link;
};

static int registrations;
static struct node_module record;

#ifndef NO_REGISTER
void node_module_register(void* module) {
  registrations++;
  record = *(struct node_module*)module;
}
#endif

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  void* addon = dlopen(argv[1], RTLD_LAZY | RTLD_LOCAL);
  if (addon == NULL) {
    fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  /* The register function is local to the addon: give its offset in the
     file's image, for the caller to match against the symbol table. */
  Dl_info where = {0};
  const int found = record.nm_register_func && dladdr(record.nm_register_func, &where);
  const unsigned long offset =
      found ? (unsigned long)((char*)record.nm_register_func - (char*)where.dli_fbase) : 0;
  printf(
      "{\"registrations\": %d, \"version\": %d, \"flags\": %u, \"dsoHandle\": %s, "
      "\"filename\": \"%s\", \"registerFunctionOffset\": %lu, \"contextRegisterFunction\": %s, "
      "\"modname\": \"%s\", \"priv\": %s, \"link\": %s}\n",
      registrations, record.nm_version, record.nm_flags, record.nm_dso_handle ? "true" : "null",
      record.nm_filename ? record.nm_filename : "", offset,
      record.nm_context_register_func ? "true" : "null", record.nm_modname ? record.nm_modname : "",
      record.nm_priv ? "true" : "null", record.nm_link ? "true" : "null");
  return 0;
}
