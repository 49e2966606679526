// TEMPORARY: definitions owned by subsystems that have not landed yet, so that test_display
// links.  Delete each one as soon as its owner defines it in src/.

#include <cstdint>

// zmodem
int32_t file_position;
int16_t report_frames;
