// TEMPORARY: definitions owned by subsystems that have not landed yet, so that test_display
// links.  Delete each one as soon as its owner defines it in src/.

#include <cstdint>

int16_t attempts;      // xymodem (receive side)
int16_t block_counter; // xymodem
int16_t last_response; // xymodem (send side)
int32_t file_position; // zmodem
int16_t report_frames; // zmodem sender
int32_t resume_offset; // files
