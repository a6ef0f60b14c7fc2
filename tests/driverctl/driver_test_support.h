// Shared by the driver-control and driver tests: a machine root with both builds of the driver
// and of the driver-control library installed where the program puts them (the drivers folder
// and the working folder), and DriverKeyBlocks made for a test.
#pragma once
#include <dlfcn.h>

#include <array>
#include <cstring>
#include <filesystem>

#include "driverctl/driver_binding.h"
#include "driverctl/driver_control.h"
#include "machine_root_fixture.h"
#include "platform/service_manager.h"

namespace kelvara::testing {

class DriverFixture : public MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    for (const char* sys : {"NorvaultNI.sys", "Norvault.sys"})
      std::filesystem::copy_file(BuildPath(std::string("src/driver/") + sys), Machine().DriversDir() / sys);
    for (const char* dll : {"NorvaultNI.dll", "Norvault.dll"})
      std::filesystem::copy_file(BuildPath(std::string("src/driverctl/library/") + dll),
                                 driver::DriverBinding::LibraryFolder() / dll);
  }
  void TearDown() override {
    // Every daemon a test started goes with its root.
    ServiceManager sm(Machine());
    ServiceStatus st;
    for (const char* name : {"NorvaultNI", "Norvault"})
      if (sm.QueryStatus(name, &st) == ERROR_SUCCESS && st.state != kServiceStopped) sm.Stop(name, &st);
    MachineRootTest::TearDown();
  }
};

// A DriverKeyBlock that carries its master key unwrapped (iterations 0x8FFFFFFF).
inline std::array<uint8_t, 128> RawKeyBlock(uint8_t cipher, const uint8_t key[32], uint8_t ratio = 0,
                                            bool readOnly = false) {
  std::array<uint8_t, 128> b{};
  uint32_t magic = driver::kKeyBlockMagic, iterations = driver::kRawKeyIterations;
  std::memcpy(b.data(), &magic, 4);
  std::memcpy(b.data() + 4, key, 32);
  std::memcpy(b.data() + 99, &iterations, 4);
  b[121] = 1;
  b[122] = cipher;
  b[123] = ratio;
  b[124] = readOnly ? 1 : 0;
  return b;
}

// One build loaded straight with dlopen and bound with the installation's access string.
class LoadedLibrary {
 public:
  explicit LoadedLibrary(const char* file) {
    module_ = ::dlopen((driver::DriverBinding::LibraryFolder() / file).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module_) exported_ = reinterpret_cast<driver::ExportFunction>(::dlsym(module_, driver::kExportName));
  }
  ~LoadedLibrary() {
    if (module_) ::dlclose(module_);
  }
  driver::ExportFunction Export() const { return exported_; }
  bool Bind(driver::DriverOps* ops, const std::string& access);

 private:
  void* module_ = nullptr;
  driver::ExportFunction exported_ = nullptr;
};

inline bool LoadedLibrary::Bind(driver::DriverOps* ops, const std::string& access) {
  return exported_ && exported_(ops, sizeof *ops, access.c_str()) == 1;
}

}  // namespace kelvara::testing
