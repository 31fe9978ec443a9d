#include "common/egress/host_questions.h"

namespace egress {

Decide HostQuestions::decider() {
  return [weak = weak_from_this()](const Target& t, Answer answer) {
    auto self = weak.lock();
    if (!self)
      return answer(
          {.allow = false, .by_name = false, .why = "the command's call has ended", .denied = {}});
    self->put(Question{t, std::move(answer)});
  };
}

void HostQuestions::put(Question q) {
  {
    std::lock_guard lock(mu_);
    asked_.push_back(std::move(q));
  }
  wake_->signal();
}

std::vector<Question> HostQuestions::take() {
  std::lock_guard lock(mu_);
  return std::exchange(asked_, {});
}

}  // namespace egress
