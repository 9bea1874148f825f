/*
 * Turns messages into text that is safe to print on a terminal, and decodes viewer packets.
 * TVtLineFormat::Lines builds the column line and the indented detail lines, running each field
 * through AppendForTerminal. Column widths persist in FWidth across calls, so reusing one
 * formatter keeps a stream aligned. CategoryColorEscape wraps the category in 24-bit colour when
 * the formatter was built with colour on, which UseColor can decide. DecodeViewerPacket turns a
 * format code and payload into a message or throws EVtError.
 */
#include "client/VtMessageLines.h"

#include <algorithm>

#include "base/VtErrors.h"
#include "base/VtText.h"
#include "client/VtClientMessage.h"
#include "codec/VantrelMessageUtils.h"
#include "core/VtClock.h"

namespace vt {

void AppendForTerminal(std::string& out, std::string_view raw, bool oneLine) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    // Bytes that are not UTF-8 could be taken by a terminal for 8-bit
    // control codes; they are shown as U+FFFD instead.
    const std::string text = SanitizeUtf8(raw);
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (oneLine && (c == '\r' || c == '\n')) {
            // A CR LF pair yields a single "\n" escape, and a lone CR or LF also yields one.
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            out += "\\n";
        } else if (c == '\t') {
            out += oneLine ? "\\t" : "\t";
        } else if (c < 0x20 || c == 0x7F) {
            // C0 controls and DEL become \xHH; for example ESC (0x1B) gives "\x1B".
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            const auto c1 = static_cast<unsigned char>(text[++i]);
            out += "\\u00";
            out.push_back(kHex[c1 >> 4]);
            out.push_back(kHex[c1 & 15]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
}

namespace {

// "r;g;b" of a colour stored as 0x00BBGGRR.
std::string RgbText(int32_t bgr) {
    // For 0x00336699 this gives red 0x99=153, green 0x66=102, blue 0x33=51, so the result is
    // "153;102;51".
    const auto v = static_cast<uint32_t>(bgr);
    return std::to_string(v & 0xFF) + ";" + std::to_string((v >> 8) & 0xFF) + ";" + std::to_string((v >> 16) & 0xFF);
}

}  // namespace

std::string CategoryColorEscape(const TVantrelMessage& m) {
    // The same tests as the packet text uses to leave a colour out.
    const bool hasBack = (static_cast<uint32_t>(m.CategoryColor()) & 0xFFFFFF) != 0xFFFFFF;
    const bool hasFont = (static_cast<uint32_t>(m.CategoryFontColor()) & 0xFFFFFF) != 0;
    if (!hasBack && !hasFont) return {};
    std::string out = "\x1b[";
    if (hasBack) out += "48;2;" + RgbText(m.CategoryColor()) + ";";
    // "No font colour" is black; on a terminal's own background it would be
    // the terminal's text colour, so black is only set on a category colour.
    out += "38;2;" + RgbText(hasFont ? m.CategoryFontColor() : 0);
    out += "m";
    return out;
}

namespace {

// Characters a terminal shows for text that went through AppendForTerminal:
// one per UTF-8 sequence.
size_t ShownWidth(std::string_view text) {
    size_t n = 0;
    for (const char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

void Pad(std::string& out, size_t shown, size_t width) {
    if (shown < width) out.append(width - shown, ' ');
}

}  // namespace

std::string TVtLineFormat::Lines(const TVantrelMessage& m) {
    std::string out = FormatTimeStamp(m.TimeStamp());
    // An empty timestamp is replaced by a placeholder of the same shape, keeping the later columns
    // aligned.
    if (out.empty()) out = "0000-00-00 00:00:00.000";
    out += "  ";
    // Each column's text as shown, its width growing to the longest so far.
    const auto cell = [this](std::string_view raw, int column) {
        std::string text;
        if (raw.empty())
            text = "-";
        else
            AppendForTerminal(text, raw);
        const size_t shown = ShownWidth(text);
        // The stored width is capped, but the uncapped shown length is returned, so Pad adds
        // nothing for a longer value. For example, a 40-character ID leaves FWidth at 32 and
        // shifts the rest of its line right.
        FWidth[column] = std::max(FWidth[column], std::min(shown, VtMaxColumnWidth));
        return std::make_pair(std::move(text), shown);
    };
    const std::string type = std::to_string(m.MsgType());
    FWidth[kType] = std::max(FWidth[kType], std::min(type.size(), VtMaxColumnWidth));
    // Padding before the number right-aligns the type column.
    Pad(out, type.size(), FWidth[kType]);
    out += type;
    out += "  ";
    auto [id, idShown] = cell(m.DispatchID(), kID);
    out += id;
    Pad(out, idShown, FWidth[kID]);
    out += "  ";
    auto [category, categoryShown] = cell(m.Category(), kCategory);
    // An empty category shows as an uncoloured "-". The reset follows only when an escape was
    // written, and padding comes after the reset so the blanks stay uncoloured.
    const std::string escape = FColor && !m.Category().empty() ? CategoryColorEscape(m) : std::string();
    out += escape;
    out += category;
    if (!escape.empty()) out += VtColorReset;
    Pad(out, categoryShown, FWidth[kCategory]);
    out += "  ";
    auto [app, appShown] = cell(m.AppName(), kApp);
    out += app;
    Pad(out, appShown, FWidth[kApp]);
    out += "  ";
    // The text is the last column, so it is neither padded nor measured.
    AppendForTerminal(out, m.MsgText());
    out.push_back('\n');
    // Details below, indented, one line per line of the text.
    std::string_view d = m.Details();
    while (!d.empty()) {
        size_t end = d.find_first_of("\r\n");
        out += "    ";
        // Passing false keeps tabs literal; line breaks are already split off here.
        AppendForTerminal(out, d.substr(0, end), false);
        out.push_back('\n');
        if (end == std::string_view::npos) break;
        // CR LF counts as one break. For example, "a\n\nb" gives "a", an empty indented line, then
        // "b", while a trailing break adds no extra line.
        if (d[end] == '\r' && end + 1 < d.size() && d[end + 1] == '\n') ++end;
        d.remove_prefix(end + 1);
    }
    return out;
}

// A fresh formatter is used each time, so the columns start at their initial widths.
std::string ReadableLines(const TVantrelMessage& m, bool color) { return TVtLineFormat(color).Lines(m); }

bool UseColor(TVtColorChoice choice, std::string_view colorTerm, bool outputIsTerminal) {
    switch (choice) {
        case TVtColorChoice::Always: return true;
        case TVtColorChoice::Never: return false;
        case TVtColorChoice::Auto: break;
    }
    // Auto needs both a terminal and a COLORTERM of exactly "truecolor" or "24bit".
    return outputIsTerminal && (colorTerm == "truecolor" || colorTerm == "24bit");
}

TVantrelMessage DecodeViewerPacket(uint32_t code, std::span<const uint8_t> payload) {
    TVantrelMessage m;
    const auto* data = reinterpret_cast<const char*>(payload.data());
    switch (static_cast<int32_t>(code)) {
        case vmfUTF8Packet:
            // An empty payload gets an explicit empty view instead of one built from the span's
            // data pointer, which may be null.
            m.SetAsTransportPacket(payload.empty() ? std::string_view("", 0) : std::string_view(data, payload.size()));
            break;
        case vmfCompressedPacket:
            m.SetAsTransportPacket(DecompressPacketText(payload.data(), payload.size()));
            break;
        default: {
            char hex[16];
            static constexpr char kHex[] = "0123456789ABCDEF";
            // The code is written as eight upper-case hex digits, most significant nibble first;
            // for example, 0x12 gives "00000012".
            for (int i = 0; i < 8; ++i) hex[i] = kHex[(code >> (28 - 4 * i)) & 15];
            throw EVtError("unsupported format code 0x" + std::string(hex, 8) +
                           " (the viewer takes 0x7F000004 and 0x7F000005)");
        }
    }
    return m;
}

}  // namespace vt
