#include "serve/serve.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include <spdlog/spdlog.h>

#include "runtime/cancel.h"
#include "runtime/queue.h"
#include "runtime/thread.h"
#include "serve/lanes.h"
#include "serve/messages.h"
#include "serve/outgoing.h"
#include "serve/request.h"
#include "serve/request_pool.h"
#include "serve/stdio.h"

namespace rpc {

namespace {

constexpr auto kWriterDrainLimit = std::chrono::seconds(5);

struct WriterStopped {
  std::string report;  // empty: clean stop
};
struct RequestFinished {
  std::optional<std::string> failure;  // set when the request ended abnormally
};
// Everything the serve loop waits for arrives through one queue.
using ServeEvent = std::variant<StdinLine, StdinTooLong, StdinReadFailed, StdinEnded,
                                WriterStopped, RequestFinished>;
using EventSender = runtime::QueueSender<ServeEvent>;

// Requests in progress, shared with the request threads. A finished request wakes the serve
// loop only when it has something to report (an abnormal end) or when the loop is draining at
// shutdown; otherwise the count alone tells.
struct InFlight {
  std::atomic<size_t> running{0};
  std::atomic<bool> draining{false};
};

// What one request carries from the serve loop to its slot thread and back.
struct RequestTask {
  state::SharedStateHandle state;
  std::shared_ptr<const ServeWiring> wiring;
  Outgoing out;
  IncomingRequest req;
  EventSender events;
  std::shared_ptr<InFlight> in_flight;
  std::optional<std::string> failure;
};

PoolJob make_job(std::shared_ptr<RequestTask> task) {
  PoolJob job;
  job.run = [task] {
    return run_request(task->state, *task->wiring, std::move(task->out), std::move(task->req),
                       task->failure);
  };
  job.after = [task] {
    EventSender events = std::move(task->events);
    std::shared_ptr<InFlight> in_flight = std::move(task->in_flight);
    task->state.reset();
    task->wiring.reset();
    in_flight->running.fetch_sub(1);
    if (task->failure || in_flight->draining.load())
      events.send(RequestFinished{std::move(task->failure)});
  };
  return job;
}

std::string writer_stop_error(const std::string& report) {
  return report.empty() ? std::string("host stdout writer stopped")
                        : "host stdout write failed: " + report;
}

// The background sync loop on a thread of its own, cancellable at shutdown.
class BackgroundSync {
 public:
  BackgroundSync(const ServeWiring& wiring, state::SharedStateHandle state, Outgoing out)
      : ctx_(runtime::RequestCtx::make()) {
    if (!wiring.background) return;
    auto started = runtime::spawn_thread(
        "tarn-config-sync", [ctx = ctx_, loop = wiring.background, state = std::move(state),
                             out = std::move(out)]() mutable {
          runtime::CtxScope scope(ctx);
          try {
            loop(std::move(state), std::move(out));
          } catch (const runtime::Cancelled&) {
            // the normal end at shutdown
          }
        });
    if (started) {
      thread_ = std::move(*started);
    } else {
      spdlog::error("config sync loop unavailable error={}", started.error().message);
    }
  }
  // Cancels the loop and waits until it has ended.
  void stop() {
    ctx_->cancel();
    if (thread_.joinable()) thread_.join();
  }
  ~BackgroundSync() { stop(); }

 private:
  std::shared_ptr<runtime::RequestCtx> ctx_;
  std::thread thread_;
};

class ServeLoop {
 public:
  ServeLoop(state::SharedStateHandle state, ServeWiring wiring)
      : state_(std::move(state)), wiring_(std::make_shared<const ServeWiring>(std::move(wiring))) {}

  Status run() {
    auto [out_tx, out_rx] = runtime::make_queue<std::string>();
    auto [ev_tx, ev_rx] = runtime::make_queue<ServeEvent>();
    out_ = std::move(out_tx);
    events_ = std::move(ev_tx);
    auto lines = std::make_shared<OutgoingReceiver>(std::move(out_rx));

    auto writer = spawn_stdout_writer(
        [lines](std::vector<std::string>& batch) {
          std::optional<std::string> first = lines->recv();
          if (!first) return false;
          batch.push_back(std::move(*first));
          while (auto more = lines->try_recv()) batch.push_back(std::move(*more));
          return true;
        },
                                      [events = events_](std::string report) mutable {
                                        events.send(WriterStopped{std::move(report)});
                                      });
    if (!writer) return fail_text("host stdout writer unavailable: " + writer.error().message);
    writer->detach();

    auto reader = spawn_stdin_reader([events = events_](StdinEvent ev) mutable {
      return std::visit([&](auto&& e) { return events.send(ServeEvent(std::move(e))); },
                        std::move(ev));
    });
    if (!reader) {
      out_.reset();
      while (auto ev = ev_rx.recv()) {
        if (std::holds_alternative<WriterStopped>(*ev)) break;
      }
      return fail_text("host stdin reader unavailable: " + reader.error().message);
    }
    reader->detach();

    auto pool = std::make_unique<RequestPool>(out_);
    pool_ = pool.get();
    BackgroundSync sync(*wiring_, state_, out_);

    while (serving_) {
      std::optional<ServeEvent> ev = ev_rx.recv();
      if (!ev) break;  // cannot happen while the loop holds a sender; treat as end of input
      std::visit([&](auto&& e) { on_event(std::move(e)); }, std::move(*ev));
    }

    // Shutdown.
    shutting_down_ = true;
    sync.stop();
    {
      auto st = state_->lock();
      st->shutdown();
    }
    in_flight_->draining.store(true);
    while (in_flight_->running.load() > 0) {
      std::optional<ServeEvent> ev = ev_rx.recv();
      if (!ev) break;
      std::visit([&](auto&& e) { on_event(std::move(e)); }, std::move(*ev));
    }
    pool_ = nullptr;
    pool.reset();
    out_.reset();
    if (!writer_reported_) {
      const auto until = runtime::Clock::now() + kWriterDrainLimit;
      for (;;) {
        auto ev = ev_rx.recv_until(until);
        if (!ev) {
          spdlog::warn("host stdout writer did not stop after stdin closed");
          if (!final_error_) final_error_ = "host stdout writer did not stop after stdin closed";
          break;
        }
        if (auto* w = std::get_if<WriterStopped>(&*ev)) {
          if (!w->report.empty()) final_error_ = "host stdout write failed: " + w->report;
          break;
        }
      }
    }
    events_.reset();
    if (final_error_) return fail_text(*final_error_);
    return {};
  }

 private:
  void on_event(StdinLine&& line) {
    if (shutting_down_) return;  // input that arrives after shutdown began is not read
    LineOutcome outcome = handle_line(line.text);
    if (auto* answer = std::get_if<std::string>(&outcome)) {
      out_.send(std::move(*answer));
    } else if (auto* req = std::get_if<IncomingRequest>(&outcome)) {
      start(std::move(*req));
    }
  }
  void on_event(StdinTooLong&& e) {
    if (shutting_down_) return;
    out_.send(too_long_answer(e.id));
  }
  void on_event(StdinReadFailed&& e) {
    if (shutting_down_) return;
    final_error_ = "host stdin read failed: " + e.error;
    serving_ = false;
  }
  void on_event(StdinEnded&&) { serving_ = false; }
  void on_event(WriterStopped&& e) {
    writer_reported_ = true;
    if (!shutting_down_ || !e.report.empty()) final_error_ = writer_stop_error(e.report);
    serving_ = false;
  }
  void on_event(RequestFinished&& e) {
    if (e.failure) {
      if (shutting_down_)
        spdlog::warn("RPC request task failed during shutdown error={}", *e.failure);
      else
        spdlog::warn("RPC request task failed error={}", *e.failure);
    }
  }

  void start(IncomingRequest req) {
    const bool answer = is_answer_method(req.method);
    auto task = std::make_shared<RequestTask>();
    task->state = state_;
    task->wiring = wiring_;
    task->out = out_;
    task->events = events_;
    task->in_flight = in_flight_;
    task->req = std::move(req);
    // Counted before it can finish, so the count never drops below zero.
    in_flight_->running.fetch_add(1);
    if (answer) {
      pool_->start_answer(make_job(std::move(task)));
    } else if (!pool_->try_start(make_job(task))) {
      in_flight_->running.fetch_sub(1);
      out_.send(response_line(JsonRpcResponse{
          std::move(task->req.id),
          rpc_err(-32029, "host RPC capacity is exhausted", "HOST_OVERLOADED")}));
      return;
    }
  }

  state::SharedStateHandle state_;
  std::shared_ptr<const ServeWiring> wiring_;
  Outgoing out_;
  EventSender events_;
  RequestPool* pool_ = nullptr;
  std::shared_ptr<InFlight> in_flight_ = std::make_shared<InFlight>();
  bool serving_ = true;
  bool shutting_down_ = false;
  bool writer_reported_ = false;
  std::optional<std::string> final_error_;
};

}  // namespace

Status serve(state::SharedStateHandle state, ServeWiring wiring) {
  ServeLoop loop(std::move(state), std::move(wiring));
  return loop.run();
}

}  // namespace rpc
