// The user's say over the hosts a filtered network's command reaches (`shellSandbox.network`
// "ask"): a connection to a host that neither `shellSandbox.allowedHosts` nor
// `shellSandbox.deniedHosts` names holds while the host asks the user with a `permissions.request`
// of kind "host" (host, port, session, tool call, command line), in every permission mode.
//
// Answers: "allow-once" lets the connections waiting on that request through (the next call asks
// again); "allow-session" lets every later connection of the session to that host and port
// through without asking; "allow-always" does so too and stores "host:port" in the project's
// allowed hosts (turn/host_grants.h), so new sessions of the project do not ask (a session
// without a project keeps it for the session only); "deny", any other word, an abort of the call
// and the host's shutdown refuse the connections, and later ones of the session to that host and
// port are refused without asking. Connections of one call to one host and port while its
// request is open share that request. A request unanswered after `answer_timeout`
// (turn/host_grants.h kHostAnswerTimeout) times out: it is withdrawn (no longer listed; answering
// it gives "NOT_FOUND") and its connections are refused with why "the request to reach
// <host:port> timed out: nobody answered it within <N> s", which the call's `refused` line
// repeats; the session's later connections to that host ask again. A request unanswered when the
// call ends first (its command's time-out, an abort, the request's budget) goes with the call:
// its connections are closed, and the request is no longer listed.
//
// An answer is never a pattern that names the host: a name the user allowed that lands on an
// address of this machine's own, a link-local or a private one is refused all the same
// (egress/sandbox_network.h list_decide; a literal such address is refused before anyone is
// asked), and only `shellSandbox.allowedHosts` opens one. The project's allowed hosts are the
// user's answers kept: they are answered here, never counted among the setting's patterns.
//
// Where nobody may be asked (`ask` false: plan and goal sessions, scheduled runs), a host in no
// list is refused at once with `no_ask_why`; in a scheduled run the run's record then names the
// host and how to allow it (scheduled/runs.h refusedHosts).
//
// Thread safety: the proxy's thread only queues questions (egress::HostQuestions); serving and
// answering run on the call's own thread, which takes the state lock for short steps and sends
// the notifications without it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/state.h"
#include "common/egress/host_pattern.h"
#include "common/egress/host_questions.h"
#include "common/outgoing.h"
#include "runtime/oneshot.h"
#include "turn/host_grants.h"
#include "turn/permissions.h"

namespace rpc {

struct HostAskOptions {
  std::string session_id;
  std::string tool_call_id;
  std::optional<std::string> command_shell_id;
  std::string command;
  // The session's project path (where "allow-always" is kept); none: no project.
  std::optional<std::string> project_path;
  // The project's allowed hosts (turn/host_grants.h): let through without asking.
  std::vector<std::string> project_hosts;
  bool ask = true;
  std::string no_ask_why;  // why nobody is asked, for the refusal ("a plan session does not ask")
  // A scheduled task's run going on in the session: each host refused unasked is noted on it.
  std::optional<std::string> run_id;
  // How long a request waits for its answer.
  std::chrono::milliseconds answer_timeout = permissions::kHostAnswerTimeout;
};

class HostAsker final : public egress::HostQuestions {
 public:
  // Error: no wake-up descriptor could be made.
  static Result<std::shared_ptr<HostAsker>> make(state::SharedStateHandle state, Outgoing out,
                                                 HostAskOptions options);
  HostAsker(std::shared_ptr<runtime::WakeFd> wake, state::SharedStateHandle state, Outgoing out,
            HostAskOptions options);

 protected:
  void serve() override;

 private:
  struct Open {
    std::string key;  // host:port
    std::string request_id;
    std::chrono::steady_clock::time_point deadline;
    runtime::OneShotReceiver<permissions::PermissionDecision> answer;
    std::vector<egress::Answer> waiting;
  };
  // Under the state lock: what the session's earlier answers decide, else the open request the
  // question joins, else a new request (its notification params appended to `announce`).
  void place(state::AppState& st, egress::Question q, std::vector<nlohmann::json>& announce);
  void settle(Open& open, permissions::PermissionDecision decision);
  // Withdraws the unanswered request and refuses its connections; an answer that came just
  // before is settled instead.
  void time_out(Open& open);

  state::SharedStateHandle state_;
  Outgoing out_;
  HostAskOptions options_;
  std::vector<egress::HostPattern> project_hosts_;  // of options_.project_hosts
  std::vector<Open> open_;
};

}  // namespace rpc
