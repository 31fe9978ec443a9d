#include "db/time_budget.h"

namespace db {

namespace {
// Steps between two looks at the clock: a few microseconds of work, so the cut comes promptly
// and the clock costs nothing that shows.
constexpr int kStepsPerCheck = 1000;
}  // namespace

TimeBudget::TimeBudget(Connection& conn, std::chrono::milliseconds limit)
    : db_(conn.handle()), deadline_(std::chrono::steady_clock::now() + limit) {
  if (db_ != nullptr) sqlite3_progress_handler(db_, kStepsPerCheck, &TimeBudget::on_progress, this);
}

TimeBudget::~TimeBudget() {
  if (db_ != nullptr) sqlite3_progress_handler(db_, 0, nullptr, nullptr);
}

int TimeBudget::on_progress(void* self) {
  auto* budget = static_cast<TimeBudget*>(self);
  if (budget->spent_) return 1;
  if (std::chrono::steady_clock::now() < budget->deadline_) return 0;
  budget->spent_ = true;
  return 1;
}

}  // namespace db
