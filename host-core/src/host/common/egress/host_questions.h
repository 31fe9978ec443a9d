// Questions about hosts that neither list of a filtered network names, put to whoever may answer
// them (the user, through the host's permission requests). The proxy's event thread must never
// wait, so it only leaves the question here and wakes the call's own thread, which serves them
// between the other things it watches (the command's output, its end, the abort switch):
//
//   auto questions = std::make_shared<MyQuestions>(...);   // a subclass: serve()
//   decide = list_decide(allowed, denied, questions->decider());
//   // the call's poll loop: questions->wake_fd() readable -> questions->serve()
//
// A subclass's serve() takes what was asked (take()) and answers each question's Answer, now or
// at a later serve(); it may use wake() itself (a one-shot answer registered with the same
// descriptor wakes the loop when it comes). The call's loop also serves at its regular tick
// (a tenth of a second), which is when a question's own deadline is kept. An answer that comes
// after its connection ended is ignored by the proxy. A question asked after the object is gone is
// refused.
//
// Thread safety: decider()'s function and wake() from any thread; wake_fd(), take() and serve()
// on the call's thread only.
#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "common/egress/proxy.h"
#include "runtime/wake_fd.h"

namespace egress {

struct Question {
  Target target;
  Answer answer;
};

class HostQuestions : public std::enable_shared_from_this<HostQuestions> {
 public:
  explicit HostQuestions(std::shared_ptr<runtime::WakeFd> wake) : wake_(std::move(wake)) {}
  virtual ~HostQuestions() = default;
  HostQuestions(const HostQuestions&) = delete;
  HostQuestions& operator=(const HostQuestions&) = delete;

  // The Decide of hosts in neither list: queues the question and wakes the call's thread. Holds
  // the object weakly: once it is gone, a question is refused at once.
  Decide decider();

  int wake_fd() const { return wake_->fd(); }
  const std::shared_ptr<runtime::WakeFd>& waker() const { return wake_; }
  // Clears the wake-up, then serves what is waiting. May throw runtime::Cancelled.
  void serve_now() {
    wake_->clear();
    serve();
  }

 protected:
  virtual void serve() = 0;
  std::vector<Question> take();

 private:
  void put(Question q);

  std::shared_ptr<runtime::WakeFd> wake_;
  std::mutex mu_;  // guards asked_ (the proxy's thread puts, the call's thread takes)
  std::vector<Question> asked_;
};

}  // namespace egress
