/*
 * Finds a function in a shared module of the parts' folder, loading the module at the first call
 * that asks for it and keeping its handle for later ones, under one lock.
 */
#include "modules/loader.h"

#include <dlfcn.h>

#include <map>
#include <mutex>

void* partFunction(const char* part, const char* function, std::string& why) {
  static std::mutex mutex;
  static std::map<std::string, void*> loaded;
  const std::lock_guard<std::mutex> lock(mutex);
  // A new part starts as null, and stays null when dlopen fails, so that the next call tries
  // again.
  void*& handle = loaded[part];
  const std::string folder = partsFolder();
  if (folder.empty()) {
    why = std::string("cannot find the server's part ") + part +
          ": the program's folder is not known";
    return nullptr;
  }
  const std::string path = folder + "/" + part;
  if (handle == nullptr) {
    // Never closed: what a part made (a camera) lives on in the server.
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  }
  if (handle == nullptr) {
    const char* error = dlerror();
    why = "cannot load the server's part: " + std::string(error != nullptr ? error : path);
    return nullptr;
  }
  void* found = dlsym(handle, function);
  if (found == nullptr) {
    why = "the server's part " + path + " has no " + function + " (from another version?)";
  }
  return found;
}
