// Every kill point of the tree, so tests and code name them alike.
#pragma once

// Checkin mover: after a taken line went to the data file's buffer, before the
// data file is flushed.
#define KP_CHECKIN_MOVE_LINE "checkin_move_line"
// Checkin mover: the data file is flushed and synced, the temp file still exists.
#define KP_CHECKIN_MOVE_SYNCED "checkin_move_synced"
// Checkin mover: the temp file is deleted, the mover has not returned yet.
#define KP_CHECKIN_MOVE_TEMP_DELETED "checkin_move_temp_deleted"
