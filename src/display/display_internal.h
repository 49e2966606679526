// display_internal.h - drawing helpers shared by the status screen and the message lines.  Not
// for use outside src/display/.
#pragma once

#include <cstdarg>
#include <cstdint>

// The text attribute of a colour slot: its CustomBlock value without the blink bit.
uint8_t slot_attribute(int slot);

// Sets the attribute of a colour slot.
void use_slot(int slot);

// `count` blanks from (column, row) in the current attribute.
void blank_cells(int column, int row, int count);

// Text at (column, row) in the current attribute; the cursor stays after it.
void put_text_at(int column, int row, const char* text);

// At most `width` cells of text at the cursor, in the current attribute.  A control character
// shows as a blank: as a teletype move it would take the text out of its field.
void put_text_cut(const char* text, int width);
