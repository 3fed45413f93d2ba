// Every kill point of the tree, so tests and code name them alike.
#pragma once

// Checkin mover: after a taken line went to the data file's buffer, before the
// data file is flushed.
#define KP_CHECKIN_MOVE_LINE "checkin_move_line"
// Checkin mover: the data file is flushed and synced, the temp file still exists.
#define KP_CHECKIN_MOVE_SYNCED "checkin_move_synced"
// Checkin mover: the temp file is deleted, the mover has not returned yet.
#define KP_CHECKIN_MOVE_TEMP_DELETED "checkin_move_temp_deleted"
// Template database write: the temp file is open, nothing written yet.
#define KP_ZEL_DB_TEMP_OPENED "zel_db_temp_opened"
// Template database write: after each piece of the blob went to the temp file.
#define KP_ZEL_DB_TEMP_PIECE "zel_db_temp_piece"
// Template database write: the temp file is complete and synced, not renamed.
#define KP_ZEL_DB_TEMP_SYNCED "zel_db_temp_synced"
// Template database write: renamed over the database, folder not yet synced.
#define KP_ZEL_DB_RENAMED "zel_db_renamed"
// First stack enrolment: after the N-th enrol step was reported to the client.
#define KP_ZEL_ENROLL_STEP "zel_enroll_step"
// First stack enrolment: the TA ended the enrolment, the database is not stored yet.
#define KP_ZEL_ENROLL_ENDED "zel_enroll_ended"
