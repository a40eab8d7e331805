/*
 * Passes samples from the thread that calls Add to one worker per sink through a ring of chunks.
 * HandOver publishes a chunk by setting its count and raising handed_ under mutex_; Serve compares
 * handed_ with its own done to find its next slot, then reads the samples without the lock. That
 * is sound because HandOver returns only when the slot to be filled next has been released by the
 * slowest worker.
 */
#include "sink_threads.h"

#include <algorithm>
#include <stdexcept>

#include "async_signals.h"

namespace qmx::tool {

SinkThreads::SinkThreads(const std::vector<SampleSink*>& sinks, size_t chunkSamples, size_t chunks)
    : chunkSamples_(chunkSamples),
      chunks_(chunks),
      storage_(chunkSamples * chunks),
      counts_(chunks),
      workers_(sinks.size()) {
  if (chunkSamples == 0 || chunks == 0)
    throw std::invalid_argument("SinkThreads: a chunk holds a sample at least, and one is needed");
  for (size_t k = 0; k < sinks.size(); ++k) workers_[k].sink = sinks[k];
  try {
    const AsyncSignalsBlocked blocked;
    for (Worker& w : workers_) w.thread = std::thread([this, &w] { Serve(w); });
  } catch (...) {
    // The destructor does not run when a constructor throws, and destroying a joinable std::thread
    // ends the process, so the threads already started are joined here.
    Stop();
    throw;
  }
}

SinkThreads::~SinkThreads() {
  try {
    Finish();
  } catch (...) {
  }
}

void SinkThreads::HandOver() {
  {
    std::unique_lock lock(mutex_);
    counts_[slot_] = filled_;
    ++handed_;
    work_.notify_all();
    // The next slot is free once every sink is done with the chunk it held.
    room_.wait(lock, [&] {
      uint64_t slowest = handed_;
      for (const Worker& w : workers_) slowest = std::min(slowest, w.done);
      // With 4 chunks, handed_ 7 and slowest 3, slot 7 % 4 = 3 still holds chunk 3, so the wait
      // lasts until slowest is 4.
      return handed_ - slowest < chunks_;
    });
  }
  slot_ = (slot_ + 1) % chunks_;
  filled_ = 0;
}

void SinkThreads::Serve(Worker& w) {
  for (;;) {
    size_t slot, count;
    {
      std::unique_lock lock(mutex_);
      work_.wait(lock, [&] { return handed_ > w.done || closing_; });
      if (handed_ == w.done) return;
      slot = w.done % chunks_;
      count = counts_[slot];
    }
    // After a throw the chunks are still counted as done, or HandOver would wait for this worker
    // forever.
    if (!w.error) {
      try {
        const Sample* chunk = storage_.data() + slot * chunkSamples_;
        for (size_t i = 0; i < count; ++i) w.sink->OnSample(chunk[i]);
      } catch (...) {
        w.error = std::current_exception();
      }
    }
    {
      std::lock_guard lock(mutex_);
      ++w.done;
    }
    room_.notify_one();
  }
}

void SinkThreads::Stop() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  work_.notify_all();
  for (Worker& w : workers_)
    if (w.thread.joinable()) w.thread.join();
}

void SinkThreads::Finish() {
  if (finished_) return;
  finished_ = true;
  if (filled_ > 0) {
    // Its slot is free: HandOver waited for that before it was filled.
    std::lock_guard lock(mutex_);
    counts_[slot_] = filled_;
    ++handed_;
    filled_ = 0;
  }
  Stop();
  for (Worker& w : workers_)
    if (w.error) std::rethrow_exception(w.error);
}

}  // namespace qmx::tool
