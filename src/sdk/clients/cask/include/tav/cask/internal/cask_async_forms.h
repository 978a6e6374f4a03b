// The Callable and Async forms of the object store's operations: one task on the client's executor
// that runs the synchronous operation on its own copy of the request and reports through a future or
// a handler.
//
// Every call completes exactly once:
// - on a client that is shut down, or has no executor, at once on the caller's thread with the
//   not-initialised outcome (code 25);
// - when the executor refuses the task, at once with the refusal outcome (code 1, "TASK_REFUSED");
// - when the task runs, with the operation's outcome;
// - when the task is dropped unrun (an executor that discards its queue), or runs after its client was
//   destroyed, with the not-initialised outcome; a handler then receives no client (nullptr).
// The client's destructor closes its task gate first: it waits for the tasks that are running and
// cancels the ones still queued, so no task ever reaches a destroyed client.
//
// Not part of the client's interface. The gate is thread-safe; a task's state belongs to that task.
#pragma once

#include <condition_variable>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <utility>

#include <tav/cask/cask_errors.h>
#include <tav/core/client/core_errors.h>
#include <tav/core/client/tav_error.h>
#include <tav/core/tav_service_request.h>
#include <tav/core/utils/logging/log_macros.h>
#include <tav/core/utils/threading/executor.h>

namespace Tav {
namespace Cask {
namespace Internal {

// Admits the client's tasks while the client lives.
class AsyncTaskGate {
 public:
  // True (and counted as running) while the gate is open.
  bool Enter() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_open) return false;
    ++m_running;
    return true;
  }
  void Leave() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (--m_running == 0) m_idle.notify_all();
  }
  // Admits no more tasks and waits until none is running.
  void CloseAndWait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_open = false;
    m_idle.wait(lock, [this] { return m_running == 0; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_idle;
  bool m_open = true;
  int m_running = 0;
};

template <typename OUTCOME>
OUTCOME NotInitializedOutcome() {
  return OUTCOME(CaskError(
      Tav::Client::TAVError<Tav::Client::CoreErrors>(Tav::Client::CoreErrors::NOT_INITIALIZED, "NOT_INITIALIZED",
                                                     "Client is not initialized or already terminated", false)));
}

template <typename OUTCOME>
OUTCOME RefusedOutcome() {
  return OUTCOME(CaskError(Tav::Client::TAVError<Tav::Client::CoreErrors>(
      Tav::Client::CoreErrors::INTERNAL_FAILURE, "TASK_REFUSED", "The client's executor refused the task", false)));
}

// One submitted call: the client, its copy of the request and where the outcome goes. `Finish` hands
// over the outcome once; the destructor finishes an unrun call with the not-initialised outcome.
template <typename CLIENT, typename REQUEST, typename OUTCOME, typename SINK>
class AsyncCall {
 public:
  using Operation = OUTCOME (CLIENT::*)(const REQUEST&) const;
  AsyncCall(const CLIENT* client, Operation operation, const REQUEST& request, std::shared_ptr<AsyncTaskGate> gate,
            SINK sink)
      : m_client(client),
        m_operation(operation),
        m_request(request),
        m_gate(std::move(gate)),
        m_sink(std::move(sink)) {}
  AsyncCall(const AsyncCall&) = delete;
  AsyncCall& operator=(const AsyncCall&) = delete;
  ~AsyncCall() {
    if (!m_done) Cancel();
  }

  void Run() {
    if (m_done) return;
    if (!m_gate->Enter()) {
      Cancel();
      return;
    }
    m_done = true;
    try {
      m_sink.Deliver(m_client, m_request, (m_client->*m_operation)(m_request));
    } catch (...) {
      m_sink.Fail(std::current_exception());
    }
    m_gate->Leave();
  }

  // Completes at once with `outcome`, the client still alive.
  void Complete(OUTCOME&& outcome) {
    m_done = true;
    m_sink.Deliver(m_client, m_request, std::move(outcome));
  }

 private:
  void Cancel() {
    m_done = true;
    if (m_gate->Enter()) {
      m_sink.Deliver(m_client, m_request, NotInitializedOutcome<OUTCOME>());
      m_gate->Leave();
    } else {
      m_sink.Deliver(nullptr, m_request, NotInitializedOutcome<OUTCOME>());
    }
  }

  const CLIENT* m_client;
  Operation m_operation;
  REQUEST m_request;
  std::shared_ptr<AsyncTaskGate> m_gate;
  SINK m_sink;
  bool m_done = false;
};

template <typename CLIENT, typename REQUEST, typename OUTCOME>
struct PromiseSink {
  std::promise<OUTCOME> promise;
  void Deliver(const CLIENT*, const REQUEST&, OUTCOME&& outcome) { promise.set_value(std::move(outcome)); }
  void Fail(std::exception_ptr error) { promise.set_exception(error); }
};

template <typename CLIENT, typename REQUEST, typename OUTCOME, typename HANDLER>
struct HandlerSink {
  HANDLER handler;
  std::shared_ptr<const Tav::Client::AsyncCallerContext> context;
  void Deliver(const CLIENT* client, const REQUEST& request, OUTCOME&& outcome) {
    handler(client, request, std::move(outcome), context);
  }
  // An exception that leaves the operation ends the task; the handler is not called.
  void Fail(std::exception_ptr) {}
};

// Submits `call` to `executor`, or completes it at once when there is nothing to run it on.
template <typename CALL, typename OUTCOME>
void Submit(const char* operationName, bool initialized,
            const std::shared_ptr<Tav::Utils::Threading::Executor>& executor, const std::shared_ptr<CALL>& call) {
  if (!initialized || !executor) {
    TAV_LOG_ERROR(operationName, "Unable to call %s: client is not initialized (or already terminated)", operationName);
    call->Complete(NotInitializedOutcome<OUTCOME>());
    return;
  }
  std::shared_ptr<CALL> task = call;
  if (!executor->Submit([task]() { task->Run(); })) {
    TAV_LOG_ERROR(operationName, "The client's executor refused the task of %s", operationName);
    call->Complete(RefusedOutcome<OUTCOME>());
  }
}

template <typename CLIENT, typename REQUEST, typename OUTCOME>
std::future<OUTCOME> SubmitCallable(const char* operationName, const CLIENT* client,
                                    OUTCOME (CLIENT::*operation)(const REQUEST&) const, const REQUEST& request,
                                    bool initialized, const std::shared_ptr<Tav::Utils::Threading::Executor>& executor,
                                    const std::shared_ptr<AsyncTaskGate>& gate) {
  using Sink = PromiseSink<CLIENT, REQUEST, OUTCOME>;
  using Call = AsyncCall<CLIENT, REQUEST, OUTCOME, Sink>;
  Sink sink;
  std::future<OUTCOME> future = sink.promise.get_future();
  auto call = std::make_shared<Call>(client, operation, request, gate, std::move(sink));
  Submit<Call, OUTCOME>(operationName, initialized, executor, call);
  return future;
}

template <typename CLIENT, typename REQUEST, typename OUTCOME, typename HANDLER>
void SubmitAsync(const char* operationName, const CLIENT* client, OUTCOME (CLIENT::*operation)(const REQUEST&) const,
                 const REQUEST& request, const HANDLER& handler,
                 const std::shared_ptr<const Tav::Client::AsyncCallerContext>& context, bool initialized,
                 const std::shared_ptr<Tav::Utils::Threading::Executor>& executor,
                 const std::shared_ptr<AsyncTaskGate>& gate) {
  using Sink = HandlerSink<CLIENT, REQUEST, OUTCOME, HANDLER>;
  using Call = AsyncCall<CLIENT, REQUEST, OUTCOME, Sink>;
  auto call = std::make_shared<Call>(client, operation, request, gate, Sink{handler, context});
  Submit<Call, OUTCOME>(operationName, initialized, executor, call);
}

}  // namespace Internal
}  // namespace Cask
}  // namespace Tav
