#pragma once
// The Airdock service's share of the engine state: flights handed to a flight task, their
// runner processes, the scheduler's wake-up and the flights waiting to start. All empty at
// start-up and kept in memory only; the records themselves live in the Airdock store.
//
// Each table has its own mutex, held for a few operations and never across a wait. The only
// nesting: the queue's mutex while the store is read. The running table's mutex is never
// held while the queue's is taken.
#include <io/channel.hpp>
#include <io/keyed_mutex.hpp>
#include <io/notify.hpp>
#include <io/process_ref.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace zorvelle_engine::airdock_api {

struct RunningFlight {
  std::string bot_id;
  // Lines for the flight's runner; the flight's run holds the receiving end.
  io::Channel<std::string>::Sender lines;
  // Asks the running flight to ground; a signal given while it is busy waits for it.
  std::shared_ptr<io::Notify> ground = std::make_shared<io::Notify>();
};

struct AirdockRuns {
  std::mutex running_mu;
  std::unordered_map<std::string, RunningFlight> running;  // flight id -> entry

  std::mutex runners_mu;
  // flight id -> runner process, held so that the stop never signals a pid given to another
  std::unordered_map<std::string, io::ProcessRef> runners;

  // Wakes the scheduler; several signals while it is busy count as one.
  io::Notify scheduler;

  std::mutex queue_mu;
  std::deque<std::string> queue;  // flight ids queued in the store, oldest first

  // Per bot, held by a launch or a ground from its change until its answer is made, so the
  // answer shows what that request set and not an overlapping one's.
  io::KeyedMutex lifecycle;

  // Set once when the engine stops. Flight tasks write their records under this mutex and
  // not at all once it is set, so a run cut short never overwrites the stop's record.
  std::mutex stop_mu;
  bool stopping = false;
};

}  // namespace zorvelle_engine::airdock_api
