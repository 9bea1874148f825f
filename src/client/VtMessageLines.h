#pragma once
// Messages as the command-line tools print them: one readable line per
// message (local time, type, category, application, text, separated by
// tabs, with the details indented on the lines below), or one JSON object per
// message with every field.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/VantrelMessage.h"

namespace vt {

// A text as it may go to a terminal. On one line (`oneLine`), each line
// break becomes the two characters "\n" and a tab (the column separator)
// "\t"; every other control character (C0, DEL, C1) becomes a "\x" or "\u"
// escape, so that no text from a message can move the cursor, change colours
// or send commands to the terminal.
void AppendForTerminal(std::string& out, std::string_view text, bool oneLine = true);

// The readable form, ending with a line break. With `color`, the category
// is shown in its colours (24-bit terminal escapes), when it has any.
std::string ReadableLines(const TVantrelMessage& m, bool color = false);

// The terminal escape that switches to the category's colours, "" when the
// message has none. The background is CategoryColor unless it is white
// (no colour); the text is CategoryFontColor unless it is black (no
// colour), and black on a coloured background, as a plain window shows it.
std::string CategoryColorEscape(const TVantrelMessage& m);
inline constexpr std::string_view VtColorReset = "\x1b[0m";

// A JSON string literal of the text; invalid UTF-8 becomes U+FFFD.
void AppendJsonString(std::string& out, std::string_view raw);
// Every field of the message as JSON members, without the enclosing braces:
// "MsgType":..,"MsgContent":..,"DispatchID":.., ... ,"CategoryFontColor":..
void AppendJsonMessageFields(std::string& out, const TVantrelMessage& m);
// One JSON object with every field, ending with a line break.
std::string JsonMessageLine(const TVantrelMessage& m);

// When colours are used: "always", "never", or "auto": only for a terminal
// whose COLORTERM says it shows 24-bit colour ("truecolor" or "24bit").
enum class TVtColorChoice { Auto, Always, Never };
bool UseColor(TVtColorChoice choice, std::string_view colorTerm, bool outputIsTerminal);

// Decodes a packet of the live viewer's socket: the UTF-8 transport packet
// (0x7F000004) or its compressed form (0x7F000005). Any other format code,
// a bad numeric value in the packet or corrupt compressed data is an
// EVtError whose text says why.
TVantrelMessage DecodeViewerPacket(uint32_t code, std::span<const uint8_t> payload);

}  // namespace vt
