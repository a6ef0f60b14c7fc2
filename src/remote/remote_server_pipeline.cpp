// Block requests of a data connection, several at once (see remote_server_pipeline.h).
#include "remote/remote_server_pipeline.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

#include "remote/remote_server.h"

namespace kelvara {
namespace {

using Clock = std::chrono::steady_clock;

uint64_t NowMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
}

bool Overlap(uint64_t a, uint64_t aLength, uint64_t b, uint64_t bLength) { return a < b + bLength && b < a + aLength; }

}  // namespace

BlockRequestPipeline::BlockRequestPipeline(SendFrame send, BlockPipelineOptions options, DiskSyncCounters* counters)
    : send_(std::move(send)), options_(options), counters_(counters) {
  options_.diskThreads = std::max(options_.diskThreads, 1u);
  options_.maxQueued = std::max<size_t>(options_.maxQueued, 1);
  for (unsigned i = 0; i < options_.diskThreads; ++i) diskThreads_.emplace_back([this] { DiskMain(); });
  sender_ = std::thread([this] { SenderMain(); });
}

BlockRequestPipeline::~BlockRequestPipeline() { Finish(); }

bool BlockRequestPipeline::QueueRead(RemoteDiskHandle* handle, const BlockRequestWire& request) {
  auto job = std::make_unique<Job>();
  job->read = true;
  job->handle = handle;
  job->request = request;
  job->length = request.dataLength;
  return Queue(std::move(job));
}

bool BlockRequestPipeline::QueueWrite(RemoteDiskHandle* handle, const BlockRequestWire& request,
                                      std::unique_ptr<uint8_t[]> data, uint32_t length) {
  auto job = std::make_unique<Job>();
  job->write = true;
  job->handle = handle;
  job->request = request;
  job->length = length;
  job->data = std::move(data);
  return Queue(std::move(job));
}

bool BlockRequestPipeline::QueueAnswer(RemoteMessage type) {
  auto job = std::make_unique<Job>();
  job->answer = MakeRemoteFrame(type);
  job->state = State::Done;
  return Queue(std::move(job));
}

bool BlockRequestPipeline::Queue(std::unique_ptr<Job> job) {
  std::unique_lock lock(mutex_);
  // One request larger than the byte budget still goes, alone.
  room_.wait(lock, [&] {
    return broken_ || finishing_ ||
           (queue_.size() < options_.maxQueued &&
            (queue_.empty() || queuedBytes_ + job->length <= options_.maxQueuedBytes));
  });
  if (broken_ || finishing_) return false;
  queuedBytes_ += job->length;
  const bool done = job->state == State::Done;
  queue_.push_back(std::move(job));
  if (done) sendable_.notify_one();
  else work_.notify_one();
  return true;
}

// The oldest waiting job that no earlier unfinished job conflicts with: two jobs conflict when
// their sectors overlap and one of them writes. Under mutex_.
BlockRequestPipeline::Job* BlockRequestPipeline::NextRunnableLocked() {
  for (size_t i = 0; i < queue_.size(); ++i) {
    Job& job = *queue_[i];
    if (job.state != State::Waiting) continue;
    bool blocked = false;
    for (size_t j = 0; j < i && !blocked; ++j) {
      const Job& earlier = *queue_[j];
      if (earlier.state == State::Done || !(earlier.write || job.write)) continue;
      blocked = Overlap(earlier.request.byteOffset, earlier.length, job.request.byteOffset, job.length);
    }
    if (!blocked) return &job;
  }
  return nullptr;
}

// The disk work of one job and its answer; true when it wrote to the disk. Reads need no handle lock: they are positioned and
// move no file pointer; writes take it, as every write of the handle does.
bool BlockRequestPipeline::Run(Job& job) {
  RemoteDiskHandle& h = *job.handle;
  if (job.read) {
    const BlockRequestWire& r = job.request;
    const size_t frameLength = kFrameHeaderSize + sizeof r + r.dataLength;
    // Filled completely below, so left uninitialised (up to 1 MiB per request).
    std::unique_ptr<uint8_t[]> frame(new (std::nothrow) uint8_t[frameLength]);
    uint8_t* data = frame ? frame.get() + kFrameHeaderSize + sizeof r : nullptr;
    if (!frame || !h.drive || h.drive->ReadExact(r.byteOffset, data, r.dataLength) != ERROR_SUCCESS) {
      job.answer = MakeRemoteFrame(RemoteMessage::ReadFailed);
      return false;
    }
    BlockRequestWire echo = r;
    echo.crc = BlockCrc(data, r.dataLength);
    FrameHeaderWire header{static_cast<uint8_t>(RemoteMessage::BlockData),
                           static_cast<uint32_t>(sizeof r + r.dataLength)};
    std::memcpy(frame.get(), &header, sizeof header);
    std::memcpy(frame.get() + kFrameHeaderSize, &echo, sizeof echo);
    job.data = std::move(frame);
    job.frameLength = frameLength;
    return false;
  }
  bool ok = false;
  const bool attempted = BlockCrc(job.data.get(), job.length) == job.request.crc && h.drive && !h.readOnly;
  if (attempted) {
    std::lock_guard handleLock(h.lock);
    ok = h.drive->WriteExact(job.request.byteOffset, job.data.get(), job.length) == ERROR_SUCCESS;
  }
  job.data.reset();
  if (ok) {
    BlockRequestWire done{0, job.request.diskNumber, job.request.byteOffset, job.request.dataLength};
    job.answer = MakeRemoteFrame(RemoteMessage::WriteDone, &done, sizeof done);
  } else {
    job.answer = MakeRemoteFrame(RemoteMessage::WriteFailed);
  }
  return attempted;
}

void BlockRequestPipeline::DiskMain() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (Job* job = NextRunnableLocked()) {
      job->state = State::Working;
      lock.unlock();
      const bool wrote = Run(*job);
      lock.lock();
      job->state = State::Done;
      if (wrote) {
        // Counted even when it failed half-way: some of it may be on the disk.
        ++writesDone_;
        lastWrite_ = static_cast<uint32_t>(NowMs());
        if (std::find(written_.begin(), written_.end(), job->handle) == written_.end()) written_.push_back(job->handle);
        if (counters_) ++counters_->unsyncedWrites;
      }
      // Waiting jobs may have waited for this one; the answer may be the oldest.
      work_.notify_all();
      sendable_.notify_one();
      continue;
    }
    const bool owed = writesDone_ > writesSynced_ && !syncing_;
    if (owed) {
      const uint32_t quiet = static_cast<uint32_t>(NowMs()) - lastWrite_;
      if (quiet >= options_.syncQuietMs) {
        SyncWritten(lock);
        continue;
      }
    }
    if (finishing_ && std::none_of(queue_.begin(), queue_.end(), [](const auto& j) { return j->state == State::Waiting; }))
      return;
    if (owed) {
      const uint32_t quiet = static_cast<uint32_t>(NowMs()) - lastWrite_;
      work_.wait_for(lock, std::chrono::milliseconds(options_.syncQuietMs - std::min(quiet, options_.syncQuietMs)));
    } else {
      work_.wait(lock);
    }
  }
}

// Syncs every handle written since its last sync; the writes done before it began are covered
// when it succeeds. Under mutex_, which is let go meanwhile (one sync at a time).
void BlockRequestPipeline::SyncWritten(std::unique_lock<std::mutex>& lock) {
  syncing_ = true;
  const uint64_t covered = writesDone_;
  std::vector<RemoteDiskHandle*> handles = written_;
  written_.clear();
  lock.unlock();
  const auto started = Clock::now();
  bool ok = true;
  for (RemoteDiskHandle* h : handles)
    if (h->drive && h->drive->Flush() != ERROR_SUCCESS) ok = false;
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started).count();
  lock.lock();
  syncing_ = false;
  if (ok) {
    if (counters_) {
      counters_->unsyncedWrites -= covered - writesSynced_;
      counters_->lastSyncMicros = static_cast<uint64_t>(micros);
      ++counters_->syncs;
    }
    writesSynced_ = covered;
  } else {
    // Tried again after the next quiet period (or at the end).
    if (counters_) ++counters_->failures;
    for (RemoteDiskHandle* h : handles)
      if (std::find(written_.begin(), written_.end(), h) == written_.end()) written_.push_back(h);
    lastWrite_ = static_cast<uint32_t>(NowMs());
  }
  work_.notify_all();
}

void BlockRequestPipeline::SenderMain() {
  std::unique_lock lock(mutex_);
  for (;;) {
    sendable_.wait(lock, [&] { return (!queue_.empty() && queue_.front()->state == State::Done) || (finishing_ && queue_.empty()); });
    if (queue_.empty()) return;
    std::unique_ptr<Job> job = std::move(queue_.front());
    queue_.pop_front();
    queuedBytes_ -= job->length;
    room_.notify_one();
    if (broken_) continue;  // nobody hears the answers any more: they go
    lock.unlock();
    const bool sent = job->answer.empty() ? send_(job->data.get(), job->frameLength)
                                          : send_(job->answer.data(), job->answer.size());
    job.reset();
    lock.lock();
    if (!sent) {
      broken_ = true;
      room_.notify_all();
    }
  }
}

void BlockRequestPipeline::Finish() {
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = true;
    finishing_ = true;
  }
  work_.notify_all();
  sendable_.notify_all();
  room_.notify_all();
  for (auto& t : diskThreads_) t.join();
  sender_.join();
  // The last writes are synced now, whether or not their quiet period has passed.
  std::unique_lock lock(mutex_);
  if (writesDone_ > writesSynced_ && !written_.empty()) SyncWritten(lock);
}

}  // namespace kelvara
