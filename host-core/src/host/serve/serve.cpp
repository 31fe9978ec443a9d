#include "serve/serve.h"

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
#include "serve/lines.h"
#include "common/outgoing.h"
#include "serve/request.h"
#include "serve/request_pool.h"
#include "serve/stdio.h"

namespace rpc {

namespace {

constexpr auto kWriterDrainLimit = std::chrono::seconds(5);

struct WriterStopped {
  std::string report;  // empty: clean stop
};
struct RequestFailed {
  std::string error;  // a request that ended abnormally (it was still answered, with 1000)
};
// What the serve loop itself waits for; request lines are handled on the reader thread.
using ServeEvent = std::variant<StdinReadFailed, StdinEnded, WriterStopped, RequestFailed>;
using EventSender = runtime::QueueSender<ServeEvent>;

std::string writer_stop_error(const std::string& report) {
  return report.empty() ? std::string("host stdout writer stopped")
                        : "host stdout write failed: " + report;
}

// What every request shares: the state, the wiring, and the way to report an abnormal end to
// the serve loop. Only read while requests run (copying `events` from several threads at once is
// safe); the serve loop clears it once the request threads have ended.
struct Requests {
  state::SharedStateHandle state;
  ServeWiring wiring;
  EventSender events;
};

PoolJob request_job(std::shared_ptr<Requests> shared, IncomingRequest req,
                    runtime::TimePoint admitted_at) {
  return [shared = std::move(shared), req = std::move(req), admitted_at](Outgoing& out) mutable {
    std::optional<std::string> failure;
    std::string line =
        run_request(shared->state, shared->wiring, out, std::move(req), failure, admitted_at);
    if (failure) {
      EventSender events = shared->events;
      events.send(RequestFailed{std::move(*failure)});
    }
    return line;
  };
}

// Line handling and admission, on the reader thread. False once shutdown has begun: input that
// arrives after that is not read, and the reader ends.
bool admit_line(RequestPool& pool, const std::shared_ptr<Requests>& shared, StdinLine& line) {
  LineOutcome outcome = handle_line(line.text);
  if (auto* answer = std::get_if<std::string>(&outcome)) return pool.answer(std::move(*answer));
  auto* req = std::get_if<IncomingRequest>(&outcome);
  if (!req) return true;  // an empty line, or a request without id
  const runtime::TimePoint admitted_at = runtime::Clock::now();
  const Lane lane = is_answer_method(req->method) ? Lane::kAnswer : Lane::kSlot;
  switch (pool.reserve(lane)) {
    case Admission::kAdmitted:
      pool.start(lane, request_job(shared, std::move(*req), admitted_at));
      return true;
    case Admission::kNoSlot:
      return pool.answer(response_line(JsonRpcResponse{
          std::move(req->id),
          rpc_err(-32029, "host RPC capacity is exhausted", "HOST_OVERLOADED")}));
    case Admission::kClosed:
      return false;
  }
  return false;
}

// The background loops, each on a thread of its own, cancellable at shutdown.
class BackgroundLoops {
 public:
  BackgroundLoops(const ServeWiring& wiring, const state::SharedStateHandle& state,
                  const Outgoing& out)
      : ctx_(runtime::RequestCtx::make()) {
    for (const auto& loop : wiring.background) {
      auto body = [ctx = ctx_, run = loop.run, state, out]() mutable {
        runtime::CtxScope scope(ctx);
        try {
          run(std::move(state), std::move(out));
        } catch (const runtime::Cancelled&) {
          // the normal end at shutdown
        }
      };
      auto started = runtime::spawn_thread(loop.name, std::move(body));
      if (started) {
        threads_.push_back(std::move(*started));
      } else {
        spdlog::error("background loop unavailable name={} error={}", loop.name,
                      started.error().message);
      }
    }
  }
  // Cancels the loops and waits until every one has ended.
  void stop() {
    ctx_->cancel();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  ~BackgroundLoops() { stop(); }

 private:
  std::shared_ptr<runtime::RequestCtx> ctx_;
  std::vector<std::thread> threads_;
};

class ServeLoop {
 public:
  ServeLoop(state::SharedStateHandle state, ServeWiring wiring) : state_(state) {
    requests_ = std::make_shared<Requests>();
    requests_->state = std::move(state);
    requests_->wiring = std::move(wiring);
  }

  Status run() {
    auto [out_tx, out_rx] = runtime::make_queue<std::string>();
    auto [ev_tx, ev_rx] = runtime::make_queue<ServeEvent>();
    out_ = std::move(out_tx);
    requests_->events = ev_tx;
    auto lines = std::make_shared<OutgoingReceiver>(std::move(out_rx));

    auto writer = spawn_stdout_writer(
        [lines](std::vector<std::string>& batch) {
          std::optional<std::string> first = lines->recv();
          if (!first) return false;
          batch.push_back(std::move(*first));
          while (auto more = lines->try_recv()) batch.push_back(std::move(*more));
          return true;
        },
        [events = ev_tx](std::string report) mutable {
          events.send(WriterStopped{std::move(report)});
        });
    if (!writer) return fail_text("host stdout writer unavailable: " + writer.error().message);
    writer->detach();

    // The reader admits requests itself, so the request threads exist before it starts. It is
    // never joined: it keeps the pool (closed and stopped by then) after serve() returns.
    auto pool = std::make_shared<RequestPool>(out_);
    auto reader = spawn_stdin_reader(
        [pool, shared = requests_, events = ev_tx](StdinEvent ev) mutable -> bool {
          if (auto* line = std::get_if<StdinLine>(&ev)) return admit_line(*pool, shared, *line);
          if (auto* too_long = std::get_if<StdinTooLong>(&ev))
            return pool->answer(too_long_answer(too_long->id));
          if (auto* failed = std::get_if<StdinReadFailed>(&ev))
            return events.send(std::move(*failed));
          return events.send(StdinEnded{});
        });
    if (!reader) {
      pool->stop();
      out_.reset();
      while (auto ev = ev_rx.recv()) {
        if (std::holds_alternative<WriterStopped>(*ev)) break;
      }
      return fail_text("host stdin reader unavailable: " + reader.error().message);
    }
    reader->detach();
    ev_tx.reset();  // the reader and the writer hold the senders now

    BackgroundLoops background(requests_->wiring, state_, out_);

    while (serving_) {
      std::optional<ServeEvent> ev = ev_rx.recv();
      if (!ev) break;  // both ends gone without a word: treat as end of input
      std::visit([&](auto&& e) { on_event(std::move(e)); }, std::move(*ev));
    }

    // Shutdown. Admission stops first: input that arrives from now on is not read.
    shutting_down_ = true;
    pool->close();
    background.stop();
    {
      auto st = state_->lock(nullptr);
      st->shutdown();
    }
    pool->wait_idle();
    pool->stop();
    // The reader keeps `requests_` (it never admits again); the state must not stay with it.
    requests_->state.reset();
    requests_->events.reset();
    state_.reset();
    // Abnormal ends reported while the requests drained.
    while (auto ev = ev_rx.try_recv()) std::visit([&](auto&& e) { on_event(std::move(e)); }, *ev);
    out_.reset();
    if (!writer_reported_) {
      const auto until = runtime::Clock::now() + kWriterDrainLimit;
      for (;;) {
        auto ev = ev_rx.recv_until(until, nullptr);
        if (!ev) {
          if (ev.error() == runtime::RecvError::kClosed) {
            final_error_ = "host stdout writer status unavailable";
            break;
          }
          spdlog::warn("host stdout writer did not stop after stdin closed");
          if (!final_error_) final_error_ = "host stdout writer did not stop after stdin closed";
          break;
        }
        if (std::holds_alternative<WriterStopped>(*ev)) {
          on_event(std::get<WriterStopped>(std::move(*ev)));
          break;
        }
      }
    }
    if (final_error_) return fail_text(*final_error_);
    return {};
  }

 private:
  void on_event(StdinReadFailed&& e) {
    if (shutting_down_) return;
    final_error_ = "host stdin read failed: " + e.error;
    serving_ = false;
  }
  void on_event(StdinEnded&&) { serving_ = false; }
  void on_event(WriterStopped&& e) {
    writer_reported_ = true;
    // During shutdown a clean stop is what was asked for; a failure still counts.
    if (!shutting_down_ || !e.report.empty()) final_error_ = writer_stop_error(e.report);
    serving_ = false;
  }
  void on_event(RequestFailed&& e) {
    if (shutting_down_)
      spdlog::warn("RPC request task failed during shutdown error={}", e.error);
    else
      spdlog::warn("RPC request task failed error={}", e.error);
  }

  state::SharedStateHandle state_;
  std::shared_ptr<Requests> requests_;
  Outgoing out_;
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
