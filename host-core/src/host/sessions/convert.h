// Translation between stored transcript records and the messages the desktop shows.
//
// A record (transcripts::MessageRecord) keeps a message as content blocks plus a metadata object;
// a `UiMessage` is flat. Blocks are JSON objects whose string `type` names their kind:
//   "text"         {text}: visible text
//   "thinking"     {text}: reasoning text
//   "hostedSearch" any keys: carried whole
//   "tool_call"    {callId, name, status, completedAt, text, args, result, durationMs, isError}:
//                  the call and outcome of a tool (messages of role "tool" only)
//   "attachment"   {kind, name, ref, mimeType, text, inlinePath, size}
// The metadata object holds, under the UiMessage key of the same name: modelSystem, command,
// skillMentions, sessionMessage, voiceOrigin, steering, status, modelId, providerId, usage,
// responseDurationMs, responseOutputTokens, error, revisionRootId, revisionCount,
// activeRevision, parentToolCallId, nestedParentToolCallId, agentName.
//
// Reading a record never fails: a block or metadata value of another JSON form than expected
// leaves its field absent (an integer must be a JSON integer within the signed 64-bit range).
// A role "tool" message shows its first tool_call block and never shows attachments or
// modelSystem; other roles never show the tool fields, not even the stored toolName.
//
// Round trip message -> record -> message gives the message back except that: a "tool" message
// loses its attachments and does not show its modelSystem (it is stored); another role loses its
// tool fields; isError false becomes absent; a hostedSearch object loses a key named "type".
//
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <string>

#include "sessions/records.h"
#include "transcripts/records.h"

namespace sessions {

// A stored record and the text the message index keeps for it (none for role "tool").
struct RecordAndText {
  transcripts::MessageRecord record;
  std::optional<std::string> index_text;
};

// The message the desktop shows for a stored record. The record is taken by value so its texts
// move into the message.
UiMessage record_to_ui(transcripts::MessageRecord record);

// The record to store for a message from the desktop, with its index text: the content for
// every role but "tool".
RecordAndText ui_to_record(const UiMessage& message);

}  // namespace sessions
