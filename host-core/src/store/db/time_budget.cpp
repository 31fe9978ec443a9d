#include "db/time_budget.h"

#include <utility>

namespace db {

namespace {
// Steps between two looks at the clock: a few microseconds of work, so the cut comes promptly
// and the clock costs nothing that shows.
constexpr int kStepsPerCheck = 1000;

void install(Connection& conn, TimeBudget* budget, int (*handler)(void*)) {
  sqlite3* db = conn.handle();
  if (db == nullptr) return;
  if (budget == nullptr) {
    sqlite3_progress_handler(db, 0, nullptr, nullptr);
  } else {
    sqlite3_progress_handler(db, kStepsPerCheck, handler, budget);
  }
}
}  // namespace

TimeBudget::TimeBudget(Connection& conn, std::chrono::milliseconds limit)
    : TimeBudget(conn, std::chrono::steady_clock::now() + limit, nullptr) {}

TimeBudget::TimeBudget(Connection& conn, std::shared_ptr<const runtime::RequestCtx> ctx)
    : TimeBudget(conn, std::nullopt, std::move(ctx)) {}

TimeBudget::TimeBudget(Connection& conn,
                       std::optional<std::chrono::steady_clock::time_point> deadline,
                       std::shared_ptr<const runtime::RequestCtx> ctx)
    : conn_(&conn), outer_(conn.time_budget()), deadline_(deadline), ctx_(std::move(ctx)) {
  conn.set_time_budget(this);
  install(conn, this, &TimeBudget::on_progress);
}

TimeBudget::~TimeBudget() {
  conn_->set_time_budget(outer_);
  install(*conn_, outer_, &TimeBudget::on_progress);
}

bool TimeBudget::cut_now() {
  if (spent_ || stopped_) return true;
  if (ctx_ && ctx_->done()) {
    stopped_ = true;
    return true;
  }
  if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) {
    spent_ = true;
    return true;
  }
  if (outer_ != nullptr && outer_->cut_now()) {
    // The outer budget's limit is its own affair; its request's end is this one's too.
    if (outer_->stopped_) stopped_ = true;
    return true;
  }
  return false;
}

int TimeBudget::on_progress(void* self) { return static_cast<TimeBudget*>(self)->cut_now() ? 1 : 0; }

}  // namespace db
