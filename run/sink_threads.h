// The sinks of a run, each on a thread of its own, so that formatting the
// trace and thinning the plot cost the runner's thread only a copy of each
// sample. Samples go over in chunks of storage that is reused: one lock per
// chunk, not per sample, and a bounded number of chunks between the runner
// and the slowest sink, which the runner waits for when it falls behind.
// Every sink gets every sample once, in the order given.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "runner.h"

namespace qmx::tool {

class SinkThreads {
 public:
  static constexpr size_t kChunkSamples = 1024;  // 4 s of a card playing every slice
  static constexpr size_t kChunks = 4;

  explicit SinkThreads(const std::vector<SampleSink*>& sinks, size_t chunkSamples = kChunkSamples,
                       size_t chunks = kChunks);
  // Finishes; a sink's exception is dropped then, so call Finish to see it.
  ~SinkThreads();
  SinkThreads(const SinkThreads&) = delete;
  SinkThreads& operator=(const SinkThreads&) = delete;

  // On the thread that made this; not after Finish.
  void Add(const Sample& s) {
    storage_[slot_ * chunkSamples_ + filled_] = s;
    if (++filled_ == chunkSamples_) HandOver();
  }
  // Delivers every sample added and joins the threads; then rethrows the
  // first exception a sink threw (in the order of the sinks), whose later
  // samples it did not get. Once only: later calls do nothing.
  void Finish();

 private:
  struct Worker {
    SampleSink* sink = nullptr;
    uint64_t done = 0;  // chunks taken care of; under mutex_
    std::exception_ptr error;
    std::thread thread;
  };
  void HandOver();  // the chunk being filled to the sinks; waits for room
  void Serve(Worker& w);
  void Stop();  // the threads end once they have caught up; joins them

  const size_t chunkSamples_, chunks_;
  std::vector<Sample> storage_;   // chunks_ chunks of chunkSamples_, reused in turn
  std::vector<size_t> counts_;    // samples in each chunk handed over; under mutex_
  size_t slot_ = 0, filled_ = 0;  // the chunk being filled
  std::vector<Worker> workers_;
  std::mutex mutex_;
  std::condition_variable work_, room_;
  uint64_t handed_ = 0;  // chunks handed over; under mutex_
  bool closing_ = false;
  bool finished_ = false;
};

}  // namespace qmx::tool
