// The module loaded into a process that did not link it, as a host loads a plugin: its
// per-thread caches sit in the static thread storage, which a library loaded later must still
// find room in.
#include <dlfcn.h>

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(LoadedLater, TheModuleLoadsIntoARunningProcess) {
  void* module = dlopen(ACCOUNTI_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, module) << dlerror();
  // A setting item made and let go through the loaded module: its implementation comes from
  // the thread's cache and goes back to it. Constructor and destructor take the object's address
  // as their one argument.
  using Member = void (*)(void*);
  auto make = reinterpret_cast<Member>(dlsym(module, "_ZN3zam5iface8accounti11SettingItemC1Ev"));
  auto unmake = reinterpret_cast<Member>(dlsym(module, "_ZN3zam5iface8accounti11SettingItemD1Ev"));
  ASSERT_NE(nullptr, make);
  ASSERT_NE(nullptr, unmake);
  for (int i = 0; i < 3; ++i) {
    alignas(16) unsigned char item[64];  // more than a SettingItem (a function and a shared pointer)
    make(item);
    unmake(item);
  }
  EXPECT_EQ(0, dlclose(module));
}

}  // namespace
