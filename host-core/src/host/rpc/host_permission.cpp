#include "rpc/host_permission.h"

#include <fmt/core.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/egress/sandbox_network.h"
#include "scheduled/runs.h"
#include "turn/host_grants.h"

namespace rpc {

using permissions::PermissionDecision;

Result<std::shared_ptr<HostAsker>> HostAsker::make(state::SharedStateHandle state, Outgoing out,
                                                   HostAskOptions options) {
  auto wake = runtime::WakeFd::make();
  if (!wake) return fail(std::move(wake.error()));
  return std::make_shared<HostAsker>(std::make_shared<runtime::WakeFd>(std::move(*wake)),
                                     std::move(state), std::move(out), std::move(options));
}

HostAsker::HostAsker(std::shared_ptr<runtime::WakeFd> wake, state::SharedStateHandle state,
                     Outgoing out, HostAskOptions options)
    : HostQuestions(std::move(wake)),
      state_(std::move(state)),
      out_(std::move(out)),
      options_(std::move(options)),
      project_hosts_(egress::parse_host_list(nlohmann::json(options_.project_hosts))) {}

void HostAsker::place(state::AppState& st, egress::Question q,
                      std::vector<nlohmann::json>& announce) {
  const std::string key = permissions::host_port_key(q.target.host, q.target.port);
  if (auto it = st.host_grants.find(options_.session_id); it != st.host_grants.end()) {
    if (it->second.refused.contains(key))
      return q.answer({.allow = false,
                       .by_name = false,
                       .why = "the user refused " + key + " for this session",
                       .denied = {}});
    if (it->second.allowed.contains(key))
      return q.answer({.allow = true, .by_name = false, .why = "", .denied = {}});
  }
  if (egress::any_matches(project_hosts_, q.target.host, q.target.port))
    return q.answer({.allow = true, .by_name = false, .why = "", .denied = {}});
  if (!options_.ask) {
    std::string why =
        q.target.host + " is not in shellSandbox.allowedHosts, and " + options_.no_ask_why;
    if (options_.run_id) {
      const nlohmann::json entry{{"host", q.target.host},
                                 {"port", q.target.port},
                                 {"why", why},
                                 {"howToAllow", egress::how_to_allow(q.target.host)}};
      if (Status noted = scheduled::record_refused_host(st.db, *options_.run_id, entry); !noted)
        spdlog::warn("refused host not noted on the run run_id={} host={} error={}",
                     *options_.run_id, key, noted.error().message);
    }
    return q.answer({.allow = false, .by_name = false, .why = std::move(why), .denied = {}});
  }
  auto joined =
      std::find_if(open_.begin(), open_.end(), [&](const Open& o) { return o.key == key; });
  if (joined != open_.end()) {
    joined->waiting.push_back(std::move(q.answer));
    return;
  }
  std::string reason = fmt::format(
      "The command connects to {}, which neither shellSandbox.allowedHosts nor "
      "shellSandbox.deniedHosts names",
      key);
  auto created = st.permissions.create_host_request(
      options_.session_id, options_.tool_call_id, options_.command_shell_id,
      permissions::HostAsked{q.target.host, q.target.port, options_.command}, std::move(reason));
  st.pending_permissions.register_request(st.permissions, created.request.request_id,
                                          options_.session_id, options_.tool_call_id);
  created.answer.set_waker(waker());
  announce.push_back(permissions::to_json(created.request));
  Open open{key,
            created.request.request_id,
            std::chrono::steady_clock::now() + options_.answer_timeout,
            std::move(created.answer),
            {}};
  open.waiting.push_back(std::move(q.answer));
  open_.push_back(std::move(open));
}

void HostAsker::settle(Open& open, PermissionDecision decision) {
  const bool allowed = decision != PermissionDecision::Deny;
  if (decision != PermissionDecision::AllowOnce) {
    auto st = state_->lock();
    permissions::SessionHosts& hosts = st->host_grants[options_.session_id];
    (allowed ? hosts.allowed : hosts.refused).insert(open.key);
    if (decision == PermissionDecision::AllowAlways && options_.project_path) {
      if (Status kept =
              permissions::add_project_allowed_host(st->db, *options_.project_path, open.key);
          !kept)
        spdlog::warn("allowed host not kept for the project session_id={} host={} error={}",
                     options_.session_id, open.key, kept.error().message);
    }
  }
  spdlog::info("host permission answered session_id={} tool_call_id={} host={} decision={}",
               options_.session_id, options_.tool_call_id, open.key,
               permissions::to_string(decision));
  for (egress::Answer& answer : open.waiting) {
    if (allowed)
      answer({.allow = true, .by_name = false, .why = "", .denied = {}});
    else
      answer(
          {.allow = false, .by_name = false, .why = "the user refused " + open.key, .denied = {}});
  }
  open.waiting.clear();
}

void HostAsker::time_out(Open& open) {
  bool withdrawn = false;
  {
    auto st = state_->lock();
    withdrawn = st->permissions.deny(open.request_id);
    st->pending_permissions.prune(st->permissions);
  }
  if (!withdrawn) {
    // The user's answer came in between: it holds.
    if (auto got = open.answer.try_recv()) return settle(open, *got);
  }
  const std::string why =
      fmt::format("the request to reach {} timed out: nobody answered it within {:g} s", open.key,
                  std::chrono::duration<double>(options_.answer_timeout).count());
  spdlog::info("host permission timed out session_id={} tool_call_id={} host={} request_id={}",
               options_.session_id, options_.tool_call_id, open.key, open.request_id);
  for (egress::Answer& answer : open.waiting)
    answer({.allow = false, .by_name = false, .why = why, .denied = {}});
  open.waiting.clear();
}

void HostAsker::serve() {
  std::vector<egress::Question> asked = take();
  std::vector<nlohmann::json> announce;
  if (!asked.empty()) {
    auto st = state_->lock();
    for (egress::Question& q : asked) place(*st, std::move(q), announce);
  }
  for (nlohmann::json& params : announce) {
    spdlog::info("permission required session_id={} tool_call_id={} host={}:{} request_id={}",
                 options_.session_id, options_.tool_call_id, params["host"].get<std::string>(),
                 params["port"].get<int>(), params["requestId"].get<std::string>());
    send_notification(out_, "permissions.request", std::move(params));
  }
  const auto now = std::chrono::steady_clock::now();
  for (Open& open : open_) {
    auto got = open.answer.try_recv();
    if (!got && got.error() == runtime::RecvError::kEmpty) {
      if (now >= open.deadline) time_out(open);
      continue;
    }
    // A request dropped without an answer (it cannot be answered any more) refuses.
    settle(open, got ? *got : PermissionDecision::Deny);
  }
  std::erase_if(open_, [](const Open& o) { return o.waiting.empty(); });
}

}  // namespace rpc
