// The model-system record a message may carry (`modelSystem`): the system prompt the model saw,
// recorded as a message of its own. Checked before such a message is appended.
//
// Thread safety: pure function.
#pragma once

#include "error.h"
#include "sessions/records.h"

namespace sessions::model_system {

// Passes a message without `modelSystem`. Otherwise all of these must hold, else the one error
// "Invalid model system record":
//   the role is "system" and the content empty; `version` is the integer 1; `beforeMessageId`
//   and `afterMessageId` are each missing or a non-empty string; `messageJson` is a string that
//   parses as JSON, an object (the system message) whose `role` is "system", whose `content`
//   is a string and whose `timestamp` is a number from 0 to 8.64e15; its `sections`, when
//   present and not null, map to strings or null; its `toolsAdded`, when present and not null,
//   hold objects with a non-empty string `name`, a string `description` and an object
//   `parameters`; its `toolsRemoved`, when present and not null, objects with a non-empty
//   string `name`.
Status validate(const UiMessage& message);

}  // namespace sessions::model_system
