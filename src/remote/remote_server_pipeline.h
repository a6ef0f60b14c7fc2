// The block requests of one server data connection, worked on several at once. The
// connection's worker thread reads each ReadBlocks/WriteBlocks off the stream, checks it and
// queues it here; disk threads read (and CRC) or write the queued requests, each one as soon as
// no earlier unfinished request that overlaps it is a write or is overlapped by its write (so a
// read after a write of the same sectors sees the write, and a write never overtakes an earlier
// read of its sectors); one sender thread sends the answers strictly in the order the requests
// came. So the disk reads the next blocks while the last answer is still going out.
//
// The protocol has no flush message, so the disks this connection wrote are synced (Flush:
// fdatasync) once the connection has been quiet for syncQuietMs after a write, and when it ends.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "remote/remote_protocol.h"

namespace kelvara {

struct RemoteDiskHandle;

// What the data connections' disk syncs have done, for a whole server (shared by its
// connections, read by status reports, benchmarks and tests).
struct DiskSyncCounters {
  std::atomic<uint64_t> syncs{0};           // completed syncs (each covers the writes done before it began)
  std::atomic<uint64_t> failures{0};        // syncs that failed (the writes stay due)
  std::atomic<uint64_t> unsyncedWrites{0};  // writes done and not yet covered by a completed sync
  std::atomic<uint64_t> lastSyncMicros{0};  // how long the last completed sync took
};

struct BlockPipelineOptions {
  unsigned diskThreads = 2;
  size_t maxQueued = 16;              // requests queued or unsent at once; more wait for room
  size_t maxQueuedBytes = 32u << 20;  // their data
  uint32_t syncQuietMs = 1000;        // a written disk is synced after this long without a write
};

class BlockRequestPipeline {
 public:
  // send: sends one whole frame on the connection (false: the stream is broken).
  using SendFrame = std::function<bool(const uint8_t* frame, size_t length)>;
  BlockRequestPipeline(SendFrame send, BlockPipelineOptions options, DiskSyncCounters* counters);
  ~BlockRequestPipeline();  // Finish()
  BlockRequestPipeline(const BlockRequestPipeline&) = delete;
  BlockRequestPipeline& operator=(const BlockRequestPipeline&) = delete;

  // Each queues one request, answered after every request queued before it. They wait while
  // the queue is full, and return false once answers cannot go out any more (a send failed):
  // the connection is over then. The handle must outlive the pipeline.
  // A ReadBlocks already checked against the handle's region: BlockData or ReadFailed.
  bool QueueRead(RemoteDiskHandle* handle, const BlockRequestWire& request);
  // A WriteBlocks checked against the handle's region and access, with its data; the CRC is
  // checked by the disk thread: WriteDone or WriteFailed.
  bool QueueWrite(RemoteDiskHandle* handle, const BlockRequestWire& request, std::unique_ptr<uint8_t[]> data,
                  uint32_t length);
  // An answer that needs no disk (a refusal), in its place among the others.
  bool QueueAnswer(RemoteMessage type);

  // Sends the answers still due (as far as the stream takes them), ends the threads and syncs
  // the disks written since their last sync. Idempotent; called by the worker as it ends.
  void Finish();

 private:
  enum class State : uint8_t { Waiting, Working, Done };
  struct Job {
    bool read = false;
    bool write = false;
    RemoteDiskHandle* handle = nullptr;
    BlockRequestWire request{};
    uint32_t length = 0;
    std::unique_ptr<uint8_t[]> data;   // the write's data, or the whole BlockData frame
    size_t frameLength = 0;            // of data, when it holds the answer frame
    std::vector<uint8_t> answer;       // a short answer frame
    State state = State::Waiting;
  };

  bool Queue(std::unique_ptr<Job> job);
  Job* NextRunnableLocked();
  bool Run(Job& job);
  void SyncWritten(std::unique_lock<std::mutex>& lock);
  void DiskMain();
  void SenderMain();

  SendFrame send_;
  BlockPipelineOptions options_;
  DiskSyncCounters* counters_;
  std::mutex mutex_;
  std::condition_variable work_;      // disk threads: a job may run, a sync is due, or the end
  std::condition_variable sendable_;  // sender: the oldest answer is ready, or the end
  std::condition_variable room_;      // the worker: room in the queue, or the stream broke
  std::deque<std::unique_ptr<Job>> queue_;  // in request order, until the answer went out
  size_t queuedBytes_ = 0;
  bool finishing_ = false;
  bool finished_ = false;
  bool broken_ = false;
  bool syncing_ = false;
  std::vector<RemoteDiskHandle*> written_;  // handles written since their last sync
  uint64_t writesDone_ = 0;
  uint64_t writesSynced_ = 0;
  uint32_t lastWrite_ = 0;
  std::vector<std::thread> diskThreads_;
  std::thread sender_;
};

}  // namespace kelvara
