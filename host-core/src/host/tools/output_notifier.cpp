#include "tools/output_notifier.h"

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "common/messages.h"

namespace tools {

OutputNotifier::OutputNotifier(std::string session_id, std::string tool_call_id,
                               std::string command_shell_id, std::optional<rpc::Outgoing> sink,
                               NowFn now)
    : session_id_(std::move(session_id)),
      tool_call_id_(std::move(tool_call_id)),
      command_shell_id_(std::move(command_shell_id)),
      sink_(std::move(sink)),
      now_(std::move(now)),
      last_sent_(now_()) {}

void OutputNotifier::omit(std::string_view text) {
  omitted_bytes_ = saturating_add(omitted_bytes_, text.size());
  omitted_lines_ = saturating_add(omitted_lines_, piece_lines(text));
}

void OutputNotifier::push(OutputStream stream, std::string_view text) {
  if (text.empty()) return;
  if (!sink_ || sent_ >= kMaxNotificationsPerCall) {
    omit(text);
    return;
  }
  std::string& buf = buffer(stream);
  buf.append(text);
  if (buf.size() >= kNotifyFlushBytes || now_() - last_sent_ >= kNotifyFlushAge)
    flush_stream(stream);
}

void OutputNotifier::flush_stream(OutputStream stream) {
  std::string chunk = std::move(buffer(stream));
  buffer(stream).clear();
  if (chunk.empty()) return;
  if (sent_ >= kMaxNotificationsPerCall) {
    omit(chunk);
    return;
  }
  if (!sink_) return;
  send(stream, std::move(chunk));
}

void OutputNotifier::send(OutputStream stream, std::string chunk) {
  nlohmann::json params = {{"chunk", std::move(chunk)},
                           {"commandShellId", command_shell_id_},
                           {"sessionId", session_id_},
                           {"stream", stream_name(stream)},
                           {"toolCallId", tool_call_id_}};
  // A closed queue (host shutdown) drops the line; the call still counts it as sent.
  (void)sink_->send(rpc::notification_line(kToolOutputMethod, params));
  ++sent_;
  last_sent_ = now_();
}

void OutputNotifier::flush_if_due() {
  if (now_() - last_sent_ < kNotifyFlushAge) return;
  flush_stream(OutputStream::kStdout);
  flush_stream(OutputStream::kStderr);
}

void OutputNotifier::finish() {
  flush_stream(OutputStream::kStdout);
  flush_stream(OutputStream::kStderr);
  if (omitted_bytes_ > 0 && sink_) {
    send(OutputStream::kStdout,
         fmt::format("\n\n[tool output notifications truncated: omitted {} bytes and {} lines]",
                     omitted_bytes_, omitted_lines_));
  }
}

}  // namespace tools
