#include "transporters/VtTransporters.h"

#include <zlib.h>

#include <unordered_map>
#include <vector>

#include "core/VtDispatcherGlobal.h"
#include "core/VtErrors.h"
#include "core/VtIntText.h"
#include "core/VtLogTexts.h"
#include "core/VtText.h"

namespace vt {

const TVtOptionDef* TVtOptionTable::Find(std::string_view name) const {
    for (const TVtOptionTable* t = this; t != nullptr; t = t->Base)
        for (const TVtOptionDef& d : t->Own)
            if (SameTextCI(d.Name, name)) return &d;
    return nullptr;
}

const TVtOptionTable& TVtTransporter::OptionTable() const {
    static const TVtOptionTable table{};
    return table;
}

void TVtTransporter::SetDestinationDetails(const std::string& text) {
    FDestinationName = text;
    FDestinationDetails = text;
}

void TVtTransporter::Invalidate(const std::string& text) {
    FInvalidDestinationDetails = true;
    VtLog(lmError, text);
}

namespace {

// Splits an options text into items at ";" outside brackets. The first
// character of an item never counts as a bracket, but may end it.
std::vector<std::string_view> SplitOptionItems(std::string_view text) {
    std::vector<std::string_view> items;
    // A ";" is appended to the text, so a text ending in ";" gives a final
    // empty item; the appended one itself never becomes part of an item.
    size_t start = 0;
    const size_t n = text.size() + 1;  // position n is the appended ";"
    while (start < n) {
        int depth = 0;
        size_t i = start;
        for (; i < n; ++i) {
            const char c = i < text.size() ? text[i] : ';';
            if (i > start) {
                if (c == '[') ++depth;
                else if (c == ']') --depth;
            }
            if (c == ';' && depth <= 0) break;
        }
        // An unclosed "[" runs the item to the end of the text.
        const size_t end = i < n ? i : text.size();
        items.push_back(text.substr(start, end - start));
        start = i + 1;
    }
    return items;
}

std::string_view ItemName(std::string_view item) {
    const size_t eq = item.find('=');
    return eq == std::string_view::npos ? std::string_view() : item.substr(0, eq);
}

std::string_view ItemValue(std::string_view item) {
    const size_t eq = item.find('=');
    return eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
}

// The name with every character case-folded as SameTextCI folds it, so that
// two names are SameTextCI exactly when their folded forms are equal.
std::string FoldedName(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    size_t i = 0;
    while (i < name.size()) AppendUtf8(out, FoldCase(DecodeUtf8(name, i)));
    return out;
}

}  // namespace

void TVtTransporter::SetOptions(const std::string& text) {
    if (text == FOptions) return;
    const std::vector<std::string_view> items = SplitOptionItems(text);
    FOptions = text;
    // When an option is given twice, every occurrence takes the first one's
    // value. Names are keyed by their case-folded form so that a long options
    // text from a message costs linear time, not a scan per item.
    std::unordered_map<std::string, std::string_view> firstValues;
    firstValues.reserve(items.size());
    for (const std::string_view item : items) firstValues.try_emplace(FoldedName(ItemName(item)), ItemValue(item));
    const TVtOptionTable& table = OptionTable();
    for (const std::string_view item : items) {
        const std::string_view name = ItemName(item);
        const std::string_view value = firstValues.find(FoldedName(name))->second;
        const TVtOptionDef* def = table.Find(name);
        if (def == nullptr) {
            Invalidate(VtFormat(texts::UnknownOption, std::string(item), GetDestinationDetails()));
            continue;
        }
        TVtOptionValue v;
        v.Text = value;
        switch (def->Type) {
            case TVtOptionType::Integer:
                v.Int = Int32TextOr(value, 0);
                break;
            case TVtOptionType::Boolean:
                if (SameTextAscii(value, "True")) {
                    v.Bool = true;
                } else if (!SameTextAscii(value, "False")) {
                    Invalidate(VtFormat(texts::UnknownOption, std::string(item), GetDestinationDetails()));
                    continue;
                }
                break;
            case TVtOptionType::Text:
                break;
        }
        def->Set(*this, v);
    }
}

void TVtTransporter::SetOptionsRequiring(const std::string& text, std::string_view keyword, const char* missingText) {
    if (text.empty() || AsciiUpperCase(text).find(keyword) == std::string::npos) {
        Invalidate(VtFormat(missingText, GetDestinationDetails()));
        return;
    }
    TVtTransporter::SetOptions(text);
}

std::string TVtTransporter::EncodeBase64(std::string_view text) {
    // One byte per UTF-16 code unit; units above 255 cannot be carried.
    std::string bytes;
    bytes.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const char32_t cp = DecodeUtf8(text, i);
        if (cp <= 0xFF) {
            bytes.push_back(static_cast<char>(cp));
        } else {
            bytes.append(cp >= 0x10000 ? "??" : "?");
        }
    }
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t k = 0;
    const auto b = [&](size_t j) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[j])); };
    for (; k + 3 <= bytes.size(); k += 3) {
        const uint32_t v = (b(k) << 16) | (b(k + 1) << 8) | b(k + 2);
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    if (const size_t rest = bytes.size() - k; rest > 0) {
        const uint32_t v = (b(k) << 16) | (rest == 2 ? b(k + 1) << 8 : 0);
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

std::string TVtTransporter::CompressPacket(std::string_view bytes) {
    // A deflate stream takes about 256 KiB of state. Set up and freed per
    // packet, that memory goes back to the system and is faulted in again
    // every time, which costs far more than compressing a short packet. Each
    // thread keeps one stream and resets it: the output is the same.
    struct TDeflater {
        z_stream Stream{};
        int Init = deflateInit(&Stream, Z_DEFAULT_COMPRESSION);
        ~TDeflater() {
            if (Init == Z_OK) deflateEnd(&Stream);
        }
    };
    thread_local TDeflater d;
    if (d.Init != Z_OK) throw EVtDispatcherException("Compression failed (zlib error " + std::to_string(d.Init) + ")");
    if (bytes.size() > 0xFFFFFFFFu) throw EVtDispatcherException("Compression failed (packet too large)");
    z_stream& z = d.Stream;
    int rc = deflateReset(&z);
    std::string out;
    if (rc == Z_OK) {
        out.resize(deflateBound(&z, static_cast<uLong>(bytes.size())));
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
        z.avail_in = static_cast<uInt>(bytes.size());
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        rc = deflate(&z, Z_FINISH);
    }
    if (rc != Z_STREAM_END) throw EVtDispatcherException("Compression failed (zlib error " + std::to_string(rc) + ")");
    out.resize(z.total_out);
    return out;
}

}  // namespace vt
