#pragma once
// Messages as the command-line tools print them: one readable line per
// message (local time, type, dispatch ID, category, application, text, in
// columns, with the details indented on the lines below), or one JSON object
// per message with every field.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "codec/VtMessageJson.h"
#include "core/VantrelMessage.h"

namespace vt {

// A text as it may go to a terminal. On one line (`oneLine`), each line
// break becomes the two characters "\n" and a tab (the column separator)
// "\t"; every other control character (C0, DEL, C1) becomes a "\x" or "\u"
// escape, so that no text from a message can move the cursor, change colours
// or send commands to the terminal.
void AppendForTerminal(std::string& out, std::string_view text, bool oneLine = true);

// The readable form of messages one after another, with their columns lined
// up: local time, type (right-aligned), dispatch ID, category, application,
// then the text, two blanks apart; an empty dispatch ID, category or
// application shows as "-". A column is as wide as its longest value so far
// (at least a few characters): it widens when a longer value comes and stays
// that wide, so that the lines that follow line up again. A value longer
// than VtMaxColumnWidth characters widens the column only to that width and
// pushes the rest of its own line to the right. The details follow on the
// lines below, indented by four blanks. With `color`, the category is shown
// in its colours (24-bit terminal escapes), when it has any.
inline constexpr size_t VtMaxColumnWidth = 32;
class TVtLineFormat {
public:
    explicit TVtLineFormat(bool color = false) : FColor(color) {}
    // The lines of one message, each ending with a line break.
    std::string Lines(const TVantrelMessage& m);

private:
    enum { kType, kID, kCategory, kApp, kColumns };
    bool FColor;
    size_t FWidth[kColumns] = {3, 8, 8, 12};
};

// One message alone in that form (columns at their least width).
std::string ReadableLines(const TVantrelMessage& m, bool color = false);

// The terminal escape that switches to the category's colours, "" when the
// message has none. The background is CategoryColor unless it is white
// (no colour); the text is CategoryFontColor unless it is black (no
// colour), and black on a coloured background, as a plain window shows it.
std::string CategoryColorEscape(const TVantrelMessage& m);
inline constexpr std::string_view VtColorReset = "\x1b[0m";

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
