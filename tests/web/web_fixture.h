// What the web-service tests share: a machine root whose installation settings point the web
// service at our own server on 127.0.0.1, a publisher key pair made for the test, and a
// recorder of what a worker tells the main window.
#pragma once
#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "http_test_server.h"
#include "machine_root_fixture.h"
#include "platform/frame_sink.h"

namespace kelvara::testing {

class WebTest : public MachineRootTest {
 protected:
  void SetUp() override;

  // Installation settings of the test's machine.
  void SetStringSetting(const char* name, const std::string& value);
  void SetDwordSetting(const char* name, uint32_t value);
  void SetBinarySetting(const char* name, const void* data, size_t size);
  // The web service's host, probe address and port.
  void PointAt(const std::string& host, const std::string& probeAddress, uint16_t port);
  // AppPath of the program's settings.
  void SetAppPath(const std::string& path);

  TestHttpServer server;
};

// An Ed25519 key pair made with libcrypto.
class TestSigningKey {
 public:
  TestSigningKey();
  ~TestSigningKey();
  TestSigningKey(const TestSigningKey&) = delete;
  TestSigningKey& operator=(const TestSigningKey&) = delete;
  std::array<uint8_t, 32> PublicKey() const;
  std::string Sign(const std::string& message) const;  // the 64 signature bytes

 private:
  void* key_ = nullptr;  // EVP_PKEY
};

// Records every call a worker makes, in order, as short texts ("post 34275", "flag 2 1",
// "busy 206", "balloon …", "error …", "wait").
class FrameRecorder : public FrameSink {
 public:
  void PostFrameCommand(uint32_t code) override { Add("post " + std::to_string(code)); }
  void SetPendingBalloon(const std::string& text) override { Add("balloon " + text); }
  void SetPendingError(const PendingError& error) override { Add("error " + error.text); }
  void SetFrameFlag(FrameFlag flag, bool value) override {
    Add("flag " + std::to_string(static_cast<int>(flag)) + (value ? " 1" : " 0"));
  }
  void SetBusyText(uint32_t textId) override { Add("busy " + std::to_string(textId)); }
  void WaitForBusyPopup() override { Add("wait"); }
  std::vector<std::string> Events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  void Add(std::string e) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(e));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

}  // namespace kelvara::testing
