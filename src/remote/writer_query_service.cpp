/*
 * Lets another process on the machine learn whether a remote client is writing to a volume. Start
 * listens on a device and serves it from a thread, which checks and decodes each request and puts
 * it to the manager. AskLocalServerWriterQuery is the asking side and packs the same little-endian
 * layout, so a change of layout must reach both.
 */
#include "remote/writer_query_service.h"

#include <cstring>
#include <vector>

#include "remote/remote_server.h"

namespace kelvara {
namespace {

constexpr uint32_t kRequestSize = 12;
constexpr uint32_t kAnswerSize = 4;

void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutU64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// Walks from the highest byte down, so the bytes 34 12 (hex) give 0x1234.
uint64_t GetLE(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

}  // namespace

WinError WriterQueryService::Start(const MachineRoot& root, RemoteManager* manager) {
  Stop();
  if (WinError err = DeviceServer::Listen(root, kWriterQueryDevice, &server_)) return err;
  // The thread keeps this raw pointer, valid because Stop joins before it resets server_; manager
  // must likewise live until Stop returns.
  DeviceServer* server = server_.get();
  thread_ = std::thread([server, manager] {
    server->Serve([manager](uint32_t code, const std::vector<uint8_t>& in, std::vector<uint8_t>* out,
                            uint32_t* bytesReturned) -> WinError {
      *bytesReturned = 0;
      if (code != kWriterQueryCode) return ERROR_INVALID_FUNCTION;
      if (in.size() != kRequestSize || out->size() != kAnswerSize) return ERROR_INVALID_PARAMETER;
      const auto disk = static_cast<uint32_t>(GetLE(in.data(), 4));
      const uint64_t regionStart = GetLE(in.data() + 4, 8);
      const bool writer = manager->Listening() && manager->RemoteWriterQuery(disk, regionStart);
      PutU32(out->data(), writer ? 1 : 0);
      *bytesReturned = kAnswerSize;
      return ERROR_SUCCESS;
    });
  });
  return ERROR_SUCCESS;
}

void WriterQueryService::Stop() {
  // The server is told to stop before the join waits for Serve to return, and is freed only once
  // the thread has ended. A repeated call finds both members empty and does nothing.
  if (server_) server_->Stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

WriterQueryAnswer AskLocalServerWriterQuery(const MachineRoot& root, uint32_t diskNumber, uint64_t regionStart) {
  std::unique_ptr<DeviceHandle> handle;
  if (DeviceHandle::Open(root, kWriterQueryDevice, &handle) != ERROR_SUCCESS) return WriterQueryAnswer::kNoServer;
  uint8_t request[kRequestSize];
  PutU32(request, diskNumber);
  PutU64(request + 4, regionStart);
  uint8_t answer[kAnswerSize] = {};
  uint32_t returned = 0;
  // A server that answers but cannot say counts as a writer: a read-only login is the side that
  // cannot corrupt the volume.
  if (handle->Control(kWriterQueryCode, request, kRequestSize, answer, kAnswerSize, &returned) != ERROR_SUCCESS ||
      returned != kAnswerSize)
    return WriterQueryAnswer::kWriter;
  return GetLE(answer, 4) ? WriterQueryAnswer::kWriter : WriterQueryAnswer::kNoWriter;
}

}  // namespace kelvara
