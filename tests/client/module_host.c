/* Loads a module (argv[1]) that attaches through the library, attaches
 * argv[2] through it, prints the results and the directory, and detaches
 * again. The host itself does not link the library: the module brings it. */
#include <dlfcn.h>
#include <stdio.h>

typedef int (*attach_fn)(const char*, char*, int);
typedef int (*detach_fn)(const char*);

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (module == NULL) {
    fprintf(stderr, "%s\n", dlerror());
    return 3;
  }
  attach_fn attach = (attach_fn)dlsym(module, "attach_module_attach");
  detach_fn detach = (detach_fn)dlsym(module, "attach_module_detach");
  if (attach == NULL || detach == NULL) return 4;
  char dir[4096] = "";
  int result = attach(argv[2], dir, (int)sizeof dir);
  printf("attach %d %s\n", result, dir);
  printf("detach %d\n", detach(argv[2]));
  dlclose(module);
  return 0;
}
