// Scheduled-task automation: what start-up needs before the scheduled-task subsystem arrives.
#pragma once

#include "db/model.h"
#include "error.h"

namespace scheduled::automation {

// Reschedules every scheduled task from the current time. No task can be created yet, so
// there is nothing to reschedule; the table is only checked to be readable.
Status recover(db::model::Database& db);

}  // namespace scheduled::automation
