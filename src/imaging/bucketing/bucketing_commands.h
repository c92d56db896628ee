// The named commands of student bucketing: manual bucket changes (unassign_photos,
// rebucket_photo), the two refresh commands (refresh_session_windows,
// refresh_engagement_metadata), camera offset statuses (list_camera_offset_statuses,
// mark_camera_used_for_engagement, skip_camera_for_engagement), calibration photos
// (read_calibration_photo_metadata, prepare_calibration_jpg) and camera offset counts and upload
// deletion (count_photos_by_camera_offset, count_students_by_camera_offset,
// count_unassigned_photos_by_camera_offset, delete_uploads_for_camera_offset).
//
// Each opens the engagement's manifest for the length of its body and closes it before it
// answers; manifest and imaging errors reach the front end as CommandError.
#pragma once

namespace lumivar::lib {
class CommandRegistry;
}  // namespace lumivar::lib

namespace lumivar::imaging::bucketing {

// Adds every bucketing command to `registry`.
void register_bucketing_commands(lib::CommandRegistry& registry);

}  // namespace lumivar::imaging::bucketing
